// Device search and address setting on UDP port 34462: a search (100) is
// answered with the device's record (101) to the sender and to the LAN
// broadcast address; a set-address request (102) that names this device by
// identifier, address, netmask and MAC stores sane new values and reboots.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

constexpr size_t device_search_record_size = 184;
constexpr uint16_t device_search_port = 34462;

enum device_search_command : uint32_t { search_request = 100, search_reply = 101, set_address_request = 102 };

// One record; addresses as host-order values of their dotted texts.
struct device_search_record {
  uint32_t command = 0;
  uint32_t device_id = 0;
  uint32_t reply_tag = 0;
  uint32_t ip = 0;
  uint32_t netmask = 0;
  uint32_t gateway = 0;
  uint32_t new_ip = 0;
  uint32_t new_netmask = 0;
  uint32_t new_gateway = 0;
  uint32_t http_port = 0;
  uint32_t rtsp_port = 0;
  uint8_t mac[6] = {};
};

// Little-endian words at their offsets, MAC at 44, zeros from 50 on.
void pack_search_record(const device_search_record& record, uint8_t out[device_search_record_size]);
// False unless exactly 184 bytes.
bool unpack_search_record(const uint8_t* data, size_t length, device_search_record& record);

// The reply of this device, from the settings.
device_search_record own_search_record();
// "%hhX:..." of the MAC text; bytes that do not parse count as 0.
void parse_mac_bytes(const std::string& text, uint8_t mac[6]);

// Whether a device could live at these values: a unicast address outside
// 0/8, 127/8 and 224/4, a contiguous mask of prefix 8..30, the address neither
// the subnet's network nor its broadcast address, and a gateway (0 for none)
// inside the subnet, not the address itself. False with the reason.
bool address_settings_sane(uint32_t ip, uint32_t netmask, uint32_t gateway, std::string& reason);

// At most `per_second` replies in any one-second window.
class reply_rate_limit {
 public:
  explicit reply_rate_limit(unsigned per_second = 10) : per_second_(per_second) {}
  bool allow(std::chrono::steady_clock::time_point now);

 private:
  unsigned per_second_;
  unsigned used_ = 0;
  std::chrono::steady_clock::time_point window_{};
};

struct broadcast_options {
  uint16_t port = device_search_port;          // 0: any (tests)
  uint32_t reply_broadcast = 0xffffffffu;      // second reply address, host order
  std::function<void()> reboot;                // reboot_system when empty
};

class broadcast {
 public:
  explicit broadcast(broadcast_options options = broadcast_options());
  ~broadcast();
  broadcast(const broadcast&) = delete;
  broadcast& operator=(const broadcast&) = delete;

  void start();
  void stop();
  // The bound port once the socket is open (0 before).
  uint16_t bound_port() const { return bound_port_.load(); }

  // Handles command 102; true when the change was saved (and the reboot asked).
  bool set_address(const device_search_record& record, const std::string& sender);

 private:
  void run();
  bool on_datagram(int fd);
  void send_search_reply(int fd, uint32_t address, uint16_t port);

  broadcast_options options_;
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> bound_port_{0};
  reply_rate_limit replies_;
  std::thread thread_;
};

// Starts the one "broadcast" thread of the process.
void start_broadcast();
// Ends that thread before the process exits.
void stop_broadcast();
