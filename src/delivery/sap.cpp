/*
 * Announces each stream that has multicast output by sending one SAP packet per stream, a fixed
 * 24-byte header followed by SDP text, to a single destination. sap_refresh creates one
 * process-wide announcer on first use and marks its packets stale. sap_send, under the holder
 * lock, has the announcer rebuild all 16 packets under a new serial when marked, then sends every
 * non-empty one. The announcer's own lock serialises send with the test accessors, while the
 * rebuild request is only an atomic flag.
 */
#include "delivery/sap.h"

#include "core/config.h"
#include "device/network.h"
#include "platform/platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace {

// Placeholders of the origin and web address lines; receivers give them no meaning.
constexpr const char* sdp_origin_host = "encoder";
constexpr const char* sdp_web_address = "http://encoder/";
constexpr const char* sdp_payload_type = "application/sdp";
constexpr double tool_version = 1.56;

// The lazily created announcer and the lock that guards creating it and sending through it.
struct announcer_holder {
  std::mutex lock;
  std::unique_ptr<sap_announcer> announcer;
};

announcer_holder& holder() {
  // Function-local static, so it is built on first use and never torn down before callers.
  static announcer_holder one;
  return one;
}

// Dotted text of an IPv4 address, "" when the text is not exactly one.
std::string canonical_ipv4(const std::string& text) {
  in_addr address{};
  // inet_pton accepts only four dotted decimal parts, so hostnames and trailing text yield "".
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return "";
  char out[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, out, sizeof out);
  return out;
}

// Dots in the origin become underscores for the category lines, so each part of the address is
// kept in order.
void replace_dots(std::string& text) {
  for (char& c : text) {
    if (c == '.') c = '_';
  }
}

std::string media_lines(const stream_config& st) {
  std::ostringstream out;
  // rtp_multicast 0 advertises raw MPEG over UDP and 1 advertises RTP payload 33; any other value
  // leaves the description without a media line.
  if (config.rtp_multicast == 0) out << "m=video " << st.multicast_port << " udp mpeg\r\n";
  if (config.rtp_multicast == 1) out << "m=video " << st.multicast_port << " RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n";
  return out.str();
}

// Header layout: bytes 2-3 hold the low 16 bits of hash, low byte first. Bytes 4-7 hold origin in
// network order. From byte 8 comes "application/sdp" with its NUL: 15+1 bytes end exactly at byte
// 24, sap_header_size.
void put_header(uint8_t* at, uint32_t hash, const std::string& origin) {
  at[0] = 0x20;
  at[1] = 0;
  at[2] = static_cast<uint8_t>(hash);
  at[3] = static_cast<uint8_t>(hash >> 8);
  in_addr source{};
  inet_pton(AF_INET, origin.c_str(), &source);
  memcpy(at + 4, &source.s_addr, 4);
  memcpy(at + 8, sdp_payload_type, strlen(sdp_payload_type) + 1);
}

}  // namespace

std::string sap_origin_address() {
  std::string address = canonical_ipv4(get_eth0_ip());
  return address.empty() ? "0.0.0.0" : address;
}

std::string sap_sdp_text(int group, int stream, uint32_t serial, const std::string& origin) {
  // Only groups 0-7 and streams 0-1 exist; anything else counts as not announced.
  if (group < 0 || group > 7 || stream < 0 || stream > 1) return "";
  const stream_config& st = config.group[group].stream[stream];
  if (st.multicast_enable == 0) return "";
  // The address goes into the description as text: only a real IPv4 address may.
  std::string multicast = canonical_ipv4(st.multicast_ip.str());
  if (multicast.empty()) return "";
  std::string category = origin;
  replace_dots(category);
  std::ostringstream out;
  out << "v=0\r\n"
      << "o=Encoder " << serial + group * 2 + stream << " 1 IN IP4 " << sdp_origin_host << "\r\n"
      << "s=GROUP_" << group << "_STREAM_" << stream << "\r\n"
      << "u=" << sdp_web_address << "\r\n"
      << "c=IN IP4 " << multicast << "/255\r\n"
      << "t=0 0\r\n"
      << "a=tool:Encoder " << tool_version << "\r\n"
      << "a=type:broadcast\r\n"
      << "a=charset:UTF-8\r\n"
      << "a=cat:" << category << "\r\n"
      << "a=x-plgroup:" << category << "\r\n"
      << media_lines(st);
  return out.str();
}

void sap_build_packet(kord::shared_buffer& packet, int group, int stream, uint32_t serial, const std::string& origin) {
  // Emptied first, so a stream that stops being announced leaves a size-0 slot that send skips.
  packet = kord::shared_buffer();
  std::string sdp = sap_sdp_text(group, stream, serial, origin);
  if (sdp.empty()) return;
  uint32_t size = sap_header_size + static_cast<uint32_t>(sdp.size());
  if (!packet.reserve(size)) {
    packet = kord::shared_buffer();
    return;
  }
  // The hash differs per stream and per serial. For example, serial 100, group 3, stream 1 gives
  // 107, stored as bytes 0x6B, 0x00.
  put_header(packet.data(), serial + group * 2 + stream, origin);
  memcpy(packet.data() + sap_header_size, sdp.data(), sdp.size());
}

void sap_refresh() {
  if (config.sap_enable == 0) return;
  announcer_holder& h = holder();
  std::lock_guard<std::mutex> hold(h.lock);
  // The first refresh creates the announcer. Its rebuild flag starts true, so request_rebuild only
  // matters afterwards.
  if (!h.announcer) h.announcer = std::make_unique<sap_announcer>();
  h.announcer->request_rebuild();
}

void sap_send() {
  if (config.sap_enable == 0) return;
  announcer_holder& h = holder();
  std::lock_guard<std::mutex> hold(h.lock);
  // Sending holds the holder lock, so it cannot overlap with a refresh creating the announcer.
  if (h.announcer) h.announcer->send();
}

sap_announcer* sap_announcer::existing() {
  announcer_holder& h = holder();
  std::lock_guard<std::mutex> hold(h.lock);
  return h.announcer.get();
}

sap_announcer::sap_announcer(const char* address, uint16_t port) {
  in_addr destination{};
  // If the address does not parse, it stays 0, and send then rebuilds packets but never transmits.
  inet_pton(AF_INET, address, &destination);
  address_ = destination.s_addr;
  port_ = htons(port);
  open_socket();
}

sap_announcer::~sap_announcer() {
  if (fd_ >= 0) close(fd_);
}

void sap_announcer::open_socket() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // Bound to any local port. A failed socket or bind leaves fd_ at -1, and send skips
  // transmitting.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  int buffer_size = static_cast<int>(config.udp_sock_buf_size);
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof buffer_size);
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
  unsigned char ttl = 255;
  setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  // A multicast destination (224.0.1.0 and up) is joined; any other may be a broadcast.
  uint32_t host = ntohl(address_);
  if (host >= 0xE0000100u && host <= 0xEFFFFFFFu) {
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = address_;
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
  } else {
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
}

void sap_announcer::rebuild() {
  std::string origin = sap_origin_address();
  for (int g = 0; g < 8; ++g) {
    // Slot 2*g+s matches the index used by packet(); for example, group 5 stream 0 is slot 10.
    for (int s = 0; s < 2; ++s) sap_build_packet(packets_[2 * g + s], g, s, serial_, origin);
  }
}

void sap_announcer::send() {
  std::lock_guard<std::mutex> hold(lock_);
  // exchange clears the flag atomically, so a request arriving during this rebuild is kept for the
  // next send. All packets of a pass share the serial that was current before the increment: the
  // first pass uses 100.
  if (rebuild_.exchange(false)) {
    rebuild();
    ++serial_;
  }
  if (fd_ < 0 || address_ == 0 || port_ == 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address_;
  to.sin_port = port_;
  for (const kord::shared_buffer& packet : packets_) {
    if (packet.size() == 0) continue;
    // Non-blocking send with its result ignored: a full buffer drops that announcement until the
    // next send.
    sendto(fd_, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
  }
}

kord::shared_buffer sap_announcer::packet(int index) {
  std::lock_guard<std::mutex> hold(lock_);
  // An index outside 0-15 returns an empty buffer rather than touching the array.
  return index >= 0 && index < sap_stream_count ? packets_[index] : kord::shared_buffer();
}

uint32_t sap_announcer::serial() {
  std::lock_guard<std::mutex> hold(lock_);
  return serial_;
}

bool sap_announcer::has_socket() {
  std::lock_guard<std::mutex> hold(lock_);
  return fd_ >= 0;
}
