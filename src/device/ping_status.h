// Reachability check: while a stream publishes, how far the device reaches (a
// web host, a public DNS server, only the default gateway, or nothing), found
// with the system's ping on a short-lived thread "ping".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class ping_status {
 public:
  using hook = std::function<int(int)>;
  static ping_status& instance();

  // Pauses after a failed web host and a failed DNS server (tests shorten them),
  // and the receiver of each result (the indicator hook by default).
  explicit ping_status(std::chrono::milliseconds web_pause = std::chrono::milliseconds(200),
                       std::chrono::milliseconds dns_pause = std::chrono::milliseconds(300), hook report = nullptr);
  // Stops a running check: the thread never outlives the object.
  ~ping_status();
  ping_status(const ping_status&) = delete;
  ping_status& operator=(const ping_status&) = delete;

  // Starts a check unless one is still running or the checks were stopped.
  // True when it started one.
  bool start();
  // Ends a running check at once (a ping in progress is killed, its result is
  // not reported) and starts none after.
  void stop();
  // -1 before the first check, then 1 web, 2 DNS server, 3 gateway, 4 nothing.
  int status() const { return status_.load(); }
  int running_checks() const { return running_; }
  // True while a started check has not finished.
  bool busy() const { return thread_.joinable() && !done_.load(); }

  int ping_web_hosts();
  int ping_dns_servers();
  int ping_gateway();

 private:
  void run();
  // The pause after a failed target; false when the checks are being stopped.
  bool pause(std::chrono::milliseconds length);

  std::chrono::milliseconds web_pause_;
  std::chrono::milliseconds dns_pause_;
  hook report_;
  std::atomic<int> status_{-1};
  int running_ = 0;
  std::atomic<bool> done_{true};
  std::atomic<bool> stopping_{false};
  std::mutex pause_lock_;
  std::condition_variable pause_wake_;
  std::mutex control_lock_;  // start against stop
  std::thread thread_;
};

// "ping <host> -4 -c 2 -W 2"; 0 when it answered (-1 for a host that is not a
// host name or IPv4 address, or when *cancel became true meanwhile).
int ping_host(const std::string& host, const std::atomic<bool>* cancel = nullptr);

void start_ping_check();
// At shut-down: ends a running check and joins its thread.
void stop_ping_check();
int get_ping_status();
