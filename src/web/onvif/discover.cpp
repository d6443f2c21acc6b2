/*
 * Answers WS-Discovery Probe datagrams for the device. start() launches one "discover" thread.
 * That thread repeatedly waits rebind_pause, opens a UDP socket on options_.port and joins the
 * multicast group, then handles datagrams through on_probe until an error, quit_ or a cleared
 * running_ ends the loop. Each datagram is checked in order: its sender must not be one of the
 * device's own addresses, read_probe must accept it, and Types and Scopes must match. answer then
 * sends ProbeMatches replies per interface. Those replies are limited by send_budget and skipped
 * for a MessageID already answered within ten seconds. end() sets quit_ and joins the thread.
 */
#include "web/onvif/discover.h"

#include "core/config.h"
#include "core/thread_registry.h"
#include "core/utilities.h"
#include "device/network.h"
#include "web/onvif/onvif_templates.h"
#include "web/onvif/xml_reader.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <vector>

namespace {

const char* const discovery_namespace = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
const char* const probe_action = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe";
const char* const rfc3986_rule = "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986";
const char* const network_namespace = "http://www.onvif.org/ver10/network/wsdl";
const char* const device_namespace = "http://www.onvif.org/ver10/device/wsdl";
const char* const soap12_namespace = "http://www.w3.org/2003/05/soap-envelope";
const char* const group_address = "239.255.255.250";
// A MessageID that is empty or longer than this rejects the Probe.
constexpr size_t longest_message_id = 256;
constexpr int copies = 3;  // SOAP over UDP repeats each reply against loss

// Sent space-separated in every reply. A Probe's Scopes are matched against these same entries.
const char* const scopes[] = {"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/type/audio_encoder",
                              "onvif://www.onvif.org/location/city/sz", "onvif://www.onvif.org/hardware/Vantorix",
                              "onvif://www.onvif.org/name/Vantorix"};

// WS-Addressing of 2004/08 (what WS-Discovery 2005/04 uses) or 1.0.
const xml_node* addressing_child(const xml_document& doc, const xml_node& header, const char* local) {
  // Tries the 2004/08 addressing namespace first and falls back to 1.0.
  const xml_node* found = doc.child(header, "http://schemas.xmlsoap.org/ws/2004/08/addressing", local);
  return found ? found : doc.child(header, "http://www.w3.org/2005/08/addressing", local);
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// Every type the Probe names must be one the device is.
bool types_match(const xml_document& doc, const xml_node* types) {
  // A Probe without Types matches. Empty Types text yields no words and also matches.
  if (!types) return true;
  for (const std::string& qname : split_words(types->text)) {
    size_t colon = qname.find(':');
    // "tds:Device" splits into prefix "tds" and local "Device". A name without a colon has an
    // empty prefix.
    std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon);
    std::string local = colon == std::string::npos ? qname : qname.substr(colon + 1);
    std::string ns;
    bool bound = doc.resolve(*types, prefix, ns);
    // NetworkVideoTransmitter is accepted unqualified or in the network namespace. Device is
    // accepted only when its prefix resolves to the device namespace.
    bool ours = (local == "NetworkVideoTransmitter" && (!bound || ns == network_namespace)) ||
                (local == "Device" && bound && ns == device_namespace);
    if (!ours) return false;
  }
  return true;
}

bool scopes_match(const xml_node* node) {
  if (!node) return true;
  std::string rule;
  // A missing MatchBy accepts the default rule. Any MatchBy other than the rfc3986 rule rejects
  // the Probe.
  if (xml_document::attribute(*node, "MatchBy", rule) && xml_trim(rule) != rfc3986_rule) return false;
  for (const std::string& scope : split_words(node->text))
    if (!discovery_scope_matches(scope)) return false;
  return true;
}

// "scheme://authority" in lower case and the path segments.
bool split_scope(const std::string& scope, std::string& base, std::vector<std::string>& segments) {
  size_t scheme_end = scope.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return false;
  size_t path_start = scope.find('/', scheme_end + 3);
  // The scheme and authority are compared case-blind, while the segments are compared exactly.
  base = ascii_lower(scope.substr(0, path_start));
  segments.clear();
  if (path_start == std::string::npos) return true;
  std::string path = scope.substr(path_start + 1);
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    std::string segment = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (!segment.empty()) segments.push_back(segment);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return true;
}

bool valid_ipv4(const std::string& text, uint32_t& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  // Stored in host order, the same form on_probe compares the sender against.
  address = ntohl(parsed.s_addr);
  return true;
}

std::string eth0_address_now() { return get_eth0_ip(); }
std::string wifi_address_now() { return get_wifi_ip(); }
std::string wifi_ifname_now() { return config.wifi_ifname.str(); }

}  // namespace

bool read_probe(const std::string& datagram, std::string& message_id) {
  xml_document doc;
  xml_limits limits;
  // The byte limit equals on_probe's receive buffer.
  limits.max_bytes = 4096;
  limits.max_depth = 16;
  limits.max_elements = 256;
  if (!doc.parse(datagram, limits)) return false;
  const xml_node* envelope = doc.root();
  if (envelope->local != "Envelope" || envelope->ns != soap12_namespace) return false;
  const xml_node* header = doc.child(*envelope, soap12_namespace, "Header");
  const xml_node* body = doc.child(*envelope, soap12_namespace, "Body");
  if (!header || !body) return false;
  const xml_node* action = addressing_child(doc, *header, "Action");
  const xml_node* id = addressing_child(doc, *header, "MessageID");
  if (!action || !id || xml_trim(action->text) != probe_action) return false;
  std::string text = xml_trim(id->text);
  if (text.empty() || text.size() > longest_message_id) return false;
  // The Probe must be the first child of the Body.
  const xml_node* probe = doc.first_child(*body);
  if (!probe || probe->local != "Probe" || probe->ns != discovery_namespace) return false;
  if (!types_match(doc, doc.child(*probe, discovery_namespace, "Types"))) return false;
  if (!scopes_match(doc.child(*probe, discovery_namespace, "Scopes"))) return false;
  // message_id is only written when the Probe is accepted.
  message_id = text;
  return true;
}

bool discovery_scope_matches(const std::string& scope) {
  std::string base;
  std::vector<std::string> wanted;
  if (!split_scope(scope, base, wanted)) return false;
  for (const char* ours : scopes) {
    std::string our_base;
    std::vector<std::string> our_segments;
    split_scope(ours, our_base, our_segments);
    if (base != our_base || wanted.size() > our_segments.size()) continue;
    bool prefix = true;
    for (size_t i = 0; i < wanted.size() && prefix; ++i) prefix = wanted[i] == our_segments[i];
    if (prefix) return true;
  }
  return false;
}

// The eth0 and Wi-Fi endpoints differ only in the fourth group, so each interface announces a
// distinct endpoint. The last group is the lower-cased result of onvif_serial_number(mac).
std::string discovery_endpoint(const std::string& mac, bool wifi) {
  return std::string("urn:uuid:99e68065-39b6-cd88-") + (wifi ? "b89a-" : "b8ea-") +
         ascii_lower(onvif_serial_number(mac));
}

std::string probe_matches_message(const std::string& message_id, const std::string& relates_to,
                                  const std::string& endpoint, const std::string& address) {
  std::string scope_text;
  for (const char* scope : scopes) scope_text += (scope_text.empty() ? "" : " ") + std::string(scope);
  return fill_template(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><SOAP-ENV:Envelope xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\""
      " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
      " xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
      " xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\"><SOAP-ENV:Header>"
      "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
      "<wsa:MessageID>%%message_id%%</wsa:MessageID><wsa:RelatesTo>%%relates_to%%</wsa:RelatesTo>"
      "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To></SOAP-ENV:Header>"
      "<SOAP-ENV:Body><wsdd:ProbeMatches><wsdd:ProbeMatch><wsa:EndpointReference><wsa:Address>%%endpoint%%"
      "</wsa:Address></wsa:EndpointReference><wsdd:Types>tdn:NetworkVideoTransmitter</wsdd:Types>"
      "<wsdd:Scopes>%%scopes%%</wsdd:Scopes><wsdd:XAddrs>http://%%address%%/onvif/device_service</wsdd:XAddrs>"
      "<wsdd:MetadataVersion>10</wsdd:MetadataVersion></wsdd:ProbeMatch></wsdd:ProbeMatches></SOAP-ENV:Body>"
      "</SOAP-ENV:Envelope>",
      {{"message_id", message_id},
       {"relates_to", relates_to},
       {"endpoint", endpoint},
       {"scopes", scope_text},
       {"address", address}});
}

std::string new_message_id() {
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // A short read continues the loop. An error or a zero return stops it, and std::random_device
    // then refills every byte.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    std::random_device device;
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(device());
  }
  // Sets the version nibble to 4 and the variant bits to binary 10, as RFC 4122 requires for
  // random UUIDs.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  // The 9-character prefix plus 36 UUID characters and the terminator fit in 48 bytes.
  char text[48];
  snprintf(text, sizeof text, "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
           bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
           bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// Sliding one-second window: send times older than one second are dropped, and while limit_ sends
// remain within the window each further send is refused.
bool send_budget::take(std::chrono::steady_clock::time_point now) {
  while (!sent_.empty() && now - sent_.front() >= std::chrono::seconds(1)) sent_.pop_front();
  if (sent_.size() >= limit_) return false;
  sent_.push_back(now);
  return true;
}

bool recent_message_ids::seen(const std::string& id, std::chrono::steady_clock::time_point now) {
  while (!order_.empty() && now - order_.front().first >= std::chrono::seconds(10)) {
    auto found = ids_.find(order_.front().second);
    // An id added again has a newer time in ids_. Its older queue entry must not erase it, so an
    // entry is erased only when both times agree.
    if (found != ids_.end() && found->second == order_.front().first) ids_.erase(found);
    order_.pop_front();
  }
  return ids_.count(id) != 0;
}

void recent_message_ids::add(const std::string& id, std::chrono::steady_clock::time_point now) {
  // Answers are capped at 20 a second, so 10 s hold at most about 200 ids.
  constexpr size_t most = 1024;
  // Once 1024 entries are queued, the oldest is dropped to make room.
  if (order_.size() >= most) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
  ids_[id] = now;
  order_.emplace_back(now, id);
}

discover::discover(discover_options options) : options_(std::move(options)) {
  // Any lookup left empty in the options falls back to the live interface queries.
  if (!options_.eth0_address) options_.eth0_address = &eth0_address_now;
  if (!options_.wifi_address) options_.wifi_address = &wifi_address_now;
  if (!options_.wifi_ifname) options_.wifi_ifname = &wifi_ifname_now;
}

discover::~discover() { end(); }

void discover::end() {
  // quit_ ends both pause and the receive loop within about a second. A second call finds nothing
  // to join.
  quit_ = true;
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

discover& discover::instance() {
  // Lives until the process ends: the thread runs as long as the device does.
  static discover* const one = new discover(discover_options());
  return *one;
}

void discover::start() {
  bool expected = false;
  // Only the first call creates the thread. Calls after end() do not restart it.
  if (!started_.compare_exchange_strong(expected, true)) return;
  thread_ = std::thread(&discover::run, this);
}

bool discover::pause() {
  auto until = std::chrono::steady_clock::now() + options_.rebind_pause;
  // Sleeps in 20 ms steps so quit_ is noticed quickly. Returns false once quitting.
  while (!quit_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !quit_;
}

void discover::run() {
  set_thread_name("discover");
  std::string mac = config.mac.str();
  eth0_endpoint_ = discovery_endpoint(mac, false);
  wifi_endpoint_ = discovery_endpoint(mac, true);
  // The pause comes before every open, the first one included, so a failed open is retried only
  // after another pause.
  while (pause()) {
    int fd = open_socket();
    if (fd < 0) continue;
    running_ = true;
    while (!quit_ && running_ && on_probe(fd)) {
    }
    running_ = false;
    ::close(fd);
  }
}

int discover::open_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(options_.port));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  // Buffer sizes are set only when a positive size is configured.
  int buffer = static_cast<int>(config.udp_sock_buf_size);
  if (buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  unsigned char ttl = static_cast<unsigned char>(config.udp_ttl);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  join_group(fd);
  return fd;
}

// On eth0, and on Wi-Fi while it has an address; the default route's
// interface when neither can be named.
void discover::join_group(int fd) {
  bool named = false;
  auto join = [&](const std::string& ifname, const std::string& address) {
    ip_mreqn request{};
    inet_pton(AF_INET, group_address, &request.imr_multiaddr);
    inet_pton(AF_INET, address.c_str(), &request.imr_address);
    // An empty or unknown interface name gives index 0 and skips that join. named records that at
    // least one index was found, whether or not the join succeeded.
    request.imr_ifindex = ifname.empty() ? 0 : static_cast<int>(if_nametoindex(ifname.c_str()));
    if (request.imr_ifindex == 0) return;
    named = true;
    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
  };
  join(options_.eth0_ifname, options_.eth0_address());
  std::string wifi = options_.wifi_address();
  if (wifi != "0.0.0.0") join(options_.wifi_ifname(), wifi);
  if (!named) {
    ip_mreqn request{};
    inet_pton(AF_INET, group_address, &request.imr_multiaddr);
    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
  }
}

bool discover::on_probe(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The one-second timeout lets run notice quit_ or a cleared running_.
  int ready = poll(&p, 1, 1000);
  // Returning false ends the receive loop, and run closes the socket and opens a new one after a
  // pause.
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char buffer[4096];
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // With MSG_TRUNC, n is the full datagram length even when it exceeds the buffer, which is how
  // oversized datagrams are caught.
  ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&peer), &length);
  if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  // An empty datagram is no error, and one longer than the buffer no request.
  if (n == 0 || static_cast<size_t>(n) > sizeof buffer) return true;
  uint32_t from = ntohl(peer.sin_addr.s_addr);
  uint32_t own = 0;
  // Datagrams from either of the device's own addresses are ignored.
  if ((valid_ipv4(options_.eth0_address(), own) && own == from) ||
      (valid_ipv4(options_.wifi_address(), own) && own == from))
    return true;
  std::string message_id;
  if (!read_probe(std::string(buffer, static_cast<size_t>(n)), message_id)) return true;
  answer(fd, message_id, from, ntohs(peer.sin_port));
  return true;
}

void discover::answer(int fd, const std::string& message_id, uint32_t peer, uint16_t port) {
  auto now = std::chrono::steady_clock::now();
  // A MessageID answered within the last ten seconds gets no second answer.
  if (recent_.seen(message_id, now)) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(peer);
  bool answered = false;
  auto reply = [&](const std::string& address, const std::string& endpoint) {
    uint32_t value = 0;
    // An interface without a valid, non-zero address gets no reply.
    if (!valid_ipv4(address, value) || value == 0) return;
    // Each interface's reply carries its own new MessageID, with RelatesTo naming the Probe.
    std::string message = probe_matches_message(new_message_id(), message_id, endpoint, address);
    for (int i = 0; i < copies; ++i) {
      // Each copy spends one send from the budget. Once the budget is spent, this interface's
      // remaining copies are skipped.
      if (!budget_.take(std::chrono::steady_clock::now())) return;
      if (sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) {
        ++sent_count_;
        answered = true;
      }
    }
  };
  reply(options_.eth0_address(), eth0_endpoint_);
  std::string wifi = options_.wifi_address();
  if (wifi != "0.0.0.0") reply(wifi, wifi_endpoint_);
  // Only recorded when some copy went out, so a repeated Probe that the budget blocked can still
  // be answered.
  if (answered) recent_.add(message_id, now);
}

// These wrappers act on the single instance, which lives until the process ends.
void start_discover() { discover::instance().start(); }

void stop_discover() { discover::instance().stop(); }

void end_discover() { discover::instance().end(); }
