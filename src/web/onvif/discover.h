// WS-Discovery: makes the device findable on UDP port 3702 (group
// 239.255.255.250). It answers only real Probes for what the device is (an
// ONVIF NetworkVideoTransmitter or Device, with matching scopes), with a
// ProbeMatches per interface address that relates to the Probe's MessageID
// verbatim, sent three times, at most 20 datagrams a second, never twice to
// one MessageID within 10 s, never to our own addresses. Runs on its own
// thread "discover"; stop_discover makes it reopen its socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>

// The MessageID of a Probe this device answers; false for anything else.
bool read_probe(const std::string& datagram, std::string& message_id);
// True when the probe scope matches one of ours by the RFC 3986 rule.
bool discovery_scope_matches(const std::string& scope);
// "urn:uuid:99e68065-39b6-cd88-b8ea-" (b89a- for Wi-Fi) + the MAC, its first ':'
// removed, in lower case.
std::string discovery_endpoint(const std::string& mac, bool wifi);
// One ProbeMatches message.
std::string probe_matches_message(const std::string& message_id, const std::string& relates_to,
                                  const std::string& endpoint, const std::string& address);
// "urn:uuid:" and a random (version 4) UUID.
std::string new_message_id();

// At most `limit` sends in any window of one second.
class send_budget {
 public:
  explicit send_budget(size_t limit = 20) : limit_(limit) {}
  bool take(std::chrono::steady_clock::time_point now);

 private:
  size_t limit_;
  std::deque<std::chrono::steady_clock::time_point> sent_;
};

// MessageIDs answered in the last 10 seconds (bounded).
class recent_message_ids {
 public:
  bool seen(const std::string& id, std::chrono::steady_clock::time_point now);
  void add(const std::string& id, std::chrono::steady_clock::time_point now);

 private:
  std::map<std::string, std::chrono::steady_clock::time_point> ids_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_;
};

struct discover_options {
  int port = 3702;
  std::string eth0_ifname = "eth0";
  std::function<std::string()> eth0_address;  // dotted IPv4 text
  std::function<std::string()> wifi_address;  // "0.0.0.0" when there is none
  std::function<std::string()> wifi_ifname;
  std::chrono::milliseconds rebind_pause{1000};
};

class discover {
 public:
  explicit discover(discover_options options);
  ~discover();
  discover(const discover&) = delete;
  discover& operator=(const discover&) = delete;

  // Starts the thread once; a second call starts nothing.
  void start();
  // Asks the thread to close its socket and open a new one.
  void stop() { running_ = false; }
  // Ends the thread and waits for it (the process's clean exit).
  void end();
  bool serving() const { return running_; }
  uint64_t datagrams_sent() const { return sent_count_; }

  static discover& instance();

 private:
  void run();
  int open_socket();
  void join_group(int fd);
  // Waits up to 1 s for one datagram and answers it; false when the socket failed.
  bool on_probe(int fd);
  void answer(int fd, const std::string& message_id, uint32_t peer, uint16_t port);
  bool pause();

  discover_options options_;
  std::string eth0_endpoint_, wifi_endpoint_;
  std::atomic<bool> running_{false};
  std::atomic<bool> quit_{false};
  std::atomic<bool> started_{false};
  std::atomic<uint64_t> sent_count_{0};
  send_budget budget_;
  recent_message_ids recent_;
  std::thread thread_;
};

void start_discover();
void stop_discover();
// Ends the discovery thread before the process exits.
void end_discover();
