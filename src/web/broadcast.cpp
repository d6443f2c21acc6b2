/*
 * Runs a UDP listener on its own thread that answers device-search records with this device's own
 * record and applies address changes that name this device. run opens and binds the socket and
 * then loops on on_datagram, which unpacks each datagram and dispatches on its command. Search
 * replies pass through a rate limit. set_address checks identity and sanity, then saves the new
 * settings under the config mutex and only then calls the reboot hook. One process-wide instance
 * is created and started once.
 */
#include "web/broadcast.h"

#include "core/config.h"
#include "core/thread_registry.h"
#include "device/netif_address.h"
#include "device/reboot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

constexpr uint32_t reply_tag_value = 301;
// The MAC follows the eleven 4-byte words at offsets 0..40, so it fills bytes 44..49.
constexpr size_t mac_offset = 44;
// Larger than a record, so an oversized datagram arrives with a length other than 184 and is
// rejected, instead of being cut to 184 bytes and accepted.
constexpr size_t receive_largest = 4096;

// Least significant byte first: 0x01020304 is written as 04 03 02 01.
void put_le32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t get_le32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// The words of a record in file order, so packing and unpacking share one list.
template <typename Record, typename Visit>
void visit_words(Record& record, Visit visit) {
  visit(0, record.command);
  visit(4, record.device_id);
  visit(8, record.reply_tag);
  visit(12, record.ip);
  visit(16, record.netmask);
  visit(20, record.gateway);
  visit(24, record.new_ip);
  visit(28, record.new_netmask);
  visit(32, record.new_gateway);
  visit(36, record.http_port);
  visit(40, record.rtsp_port);
}

std::string address_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Closes the descriptor when it leaves scope, so every continue in run, and every reopen, closes
// the previous socket.
class socket_holder {
 public:
  explicit socket_holder(int fd) : fd_(fd) {}
  ~socket_holder() {
    if (fd_ >= 0) ::close(fd_);
  }
  socket_holder(const socket_holder&) = delete;
  socket_holder& operator=(const socket_holder&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void pack_search_record(const device_search_record& record, uint8_t out[device_search_record_size]) {
  // Zeroing first leaves bytes 50..183 as zeros.
  std::memset(out, 0, device_search_record_size);
  visit_words(record, [out](size_t offset, uint32_t value) { put_le32(out + offset, value); });
  std::memcpy(out + mac_offset, record.mac, sizeof record.mac);
}

bool unpack_search_record(const uint8_t* data, size_t length, device_search_record& record) {
  if (data == nullptr || length != device_search_record_size) return false;
  visit_words(record, [data](size_t offset, uint32_t& value) { value = get_le32(data + offset); });
  std::memcpy(record.mac, data + mac_offset, sizeof record.mac);
  return true;
}

void parse_mac_bytes(const std::string& text, uint8_t mac[6]) {
  unsigned char bytes[6] = {};
  // Bytes start at 0 and sscanf stops at the first field that fails, so that field and all later
  // ones stay 0.
  sscanf(text.c_str(), "%hhX:%hhX:%hhX:%hhX:%hhX:%hhX", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
         &bytes[5]);
  std::memcpy(mac, bytes, sizeof bytes);
}

device_search_record own_search_record() {
  device_search_record record;
  record.command = search_reply;
  record.device_id = config.device_id;
  record.reply_tag = reply_tag_value;
  // The new_* fields stay 0 in a reply.
  record.ip = parse_ipv4(config.ip.str());
  record.netmask = parse_ipv4(config.netmask.str());
  record.gateway = parse_ipv4(config.gateway.str());
  record.http_port = config.http_port;
  record.rtsp_port = config.rtsp_port;
  parse_mac_bytes(config.mac.str(), record.mac);
  return record;
}

bool address_settings_sane(uint32_t ip, uint32_t netmask, uint32_t gateway, std::string& reason) {
  uint32_t first = ip >> 24;
  // Rejects first octets 0, 127 and 224 to 255.
  if (first == 0 || first == 127 || first >= 224) {
    reason = "address " + format_ipv4(ip) + " is no unicast host address";
    return false;
  }
  uint32_t host_bits = ~netmask;
  if ((host_bits & (host_bits + 1)) != 0) {
    reason = "netmask " + format_ipv4(netmask) + " is not contiguous";
    return false;
  }
  int prefix = __builtin_popcount(netmask);
  if (prefix < 8 || prefix > 30) {
    reason = "netmask " + format_ipv4(netmask) + " outside /8../30";
    return false;
  }
  uint32_t network = ip & netmask;
  uint32_t last = network | host_bits;
  if (ip == network || ip == last) {
    reason = "address " + format_ipv4(ip) + " is the subnet's network or broadcast address";
    return false;
  }
  // A gateway of 0 skips every gateway check.
  if (gateway != 0 && ((gateway & netmask) != network || gateway == network || gateway == last || gateway == ip)) {
    reason = "gateway " + format_ipv4(gateway) + " unusable in " + format_ipv4(network) + "/" + std::to_string(prefix);
    return false;
  }
  return true;
}

bool reply_rate_limit::allow(std::chrono::steady_clock::time_point now) {
  // Uses fixed windows that restart once a second has passed since the last restart. With
  // per_second 10, ten calls at t=0 pass, an eleventh at 0.5 s is refused, and one at 1.0 s starts
  // a new window.
  if (used_ == 0 || now - window_ >= std::chrono::seconds(1)) {
    window_ = now;
    used_ = 0;
  }
  if (used_ >= per_second_) return false;
  ++used_;
  return true;
}

broadcast::broadcast(broadcast_options options) : options_(std::move(options)) {
  if (!options_.reboot) options_.reboot = &reboot_system;
}

broadcast::~broadcast() { stop(); }

void broadcast::start() {
  // A second start while the thread runs does nothing. After stop has joined the thread, start
  // creates a new one.
  if (running_.exchange(true)) return;
  thread_ = std::thread(&broadcast::run, this);
}

void broadcast::stop() {
  // The 200 ms receive timeout and the 100 ms sleep steps bound how long the join waits.
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void broadcast::run() {
  set_thread_name("broadcast");
  bool first = true;
  while (running_) {
    // A failed socket or bind, or a receive error, is retried a second later.
    for (int i = 0; !first && i < 10 && running_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Only the first open skips the one-second delay.
    first = false;
    socket_holder fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) continue;
    int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(options_.port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) continue;
    setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    timeval wake{0, 200 * 1000};  // so a stop is seen
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    socklen_t length = sizeof local;
    // With port 0 the kernel chooses a port, and bound_port reports it.
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0) bound_port_ = ntohs(local.sin_port);
    // The loop ends only on a real receive error. The socket then closes and is reopened after the
    // delay.
    while (running_ && on_datagram(fd.get())) {
    }
    // Reports 0 while no socket is open.
    bound_port_ = 0;
  }
  unregister_thread(0);
}

bool broadcast::on_datagram(int fd) {
  uint8_t data[receive_largest];
  sockaddr_in sender{};
  socklen_t sender_length = sizeof sender;
  ssize_t n = ::recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
  // Timeouts and interrupts keep the socket. Any other error returns false and drops it.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  device_search_record record;
  if (!unpack_search_record(data, static_cast<size_t>(n), record)) return true;  // empty or of another size
  // Any other command, including replies (101), is ignored, so replies this device broadcasts do
  // not trigger further replies.
  if (record.command == search_request) {
    if (replies_.allow(std::chrono::steady_clock::now()))
      send_search_reply(fd, ntohl(sender.sin_addr.s_addr), ntohs(sender.sin_port));
  } else if (record.command == set_address_request) {
    set_address(record, address_text(sender));
  }
  return true;
}

void broadcast::send_search_reply(int fd, uint32_t address, uint16_t port) {
  uint8_t out[device_search_record_size];
  pack_search_record(own_search_record(), out);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // The same record goes to the sender's address and to reply_broadcast, both at the sender's
  // port. Send results are not checked.
  for (uint32_t target : {address, options_.reply_broadcast}) {
    to.sin_addr.s_addr = htonl(target);
    ::sendto(fd, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

bool broadcast::set_address(const device_search_record& record, const std::string& sender) {
  device_search_record own = own_search_record();
  // The request must carry the device's current identifier, address, netmask and MAC. Otherwise it
  // is ignored.
  if (record.device_id != own.device_id || record.ip != own.ip || record.netmask != own.netmask ||
      std::memcmp(record.mac, own.mac, sizeof own.mac) != 0)
    return false;
  const std::string ip = format_ipv4(record.new_ip);
  const std::string netmask = format_ipv4(record.new_netmask);
  const std::string gateway = format_ipv4(record.new_gateway);
  // A request that changes nothing is refused, so repeating it does not reboot the device.
  if (ip == config.ip.str() && netmask == config.netmask.str() && gateway == config.gateway.str()) return false;
  std::string reason;
  if (!address_settings_sane(record.new_ip, record.new_netmask, record.new_gateway, reason)) {
    printf("address change from %s refused: %s\n", sender.c_str(), reason.c_str());
    return false;
  }
  printf("new ip:%s mask:%s gw:%s\n", ip.c_str(), netmask.c_str(), gateway.c_str());
  printf("address change requested by %s\n", sender.c_str());
  {
    // The recursive mutex covers both the edit and the save. The old values are restored if saving
    // fails, so the settings in memory match what was stored.
    std::lock_guard<std::recursive_mutex> hold(config_mutex());
    const std::string old_ip = config.ip.str(), old_netmask = config.netmask.str(), old_gateway = config.gateway.str();
    config.ip = ip;
    config.netmask = netmask;
    config.gateway = gateway;
    if (!save_config()) {
      config.ip = old_ip;
      config.netmask = old_netmask;
      config.gateway = old_gateway;
      puts("address change not saved, no reboot");
      return false;
    }
  }
  // Runs after the lock is released, and only once the save has succeeded.
  options_.reboot();
  return true;
}

namespace {
std::once_flag g_broadcast_once;
std::unique_ptr<broadcast> g_broadcast;
}  // namespace

void start_broadcast() {
  // Only the first call creates and starts the instance. After stop_broadcast, further calls do
  // nothing.
  std::call_once(g_broadcast_once, [] {
    g_broadcast = std::make_unique<broadcast>();
    g_broadcast->start();
  });
}

void stop_broadcast() {
  // Before any start the pointer is null and nothing happens.
  if (g_broadcast) g_broadcast->stop();
}
