/*
 * Runs one reachability check at a time on its own thread: run tries the web hosts, then the DNS
 * servers, then the default gateway, stops at the first that answers, and stores and reports 1, 2,
 * 3 or 4. start joins a finished thread before it launches the next. stop sets stopping_, wakes
 * any pause and joins, and after that start refuses. Every ping is given &stopping_, so a stop
 * cuts a running ping short.
 */
#include "device/ping_status.h"

#include "core/thread_registry.h"
#include "device/board_hooks.h"
#include "device/net_validate.h"
#include "device/network.h"
#include "platform/platform.h"

#include <netinet/in.h>
#include <resolv.h>

#include <cstdio>

namespace {

const char* const web_hosts[] = {"www.baidu.com", "www.qq.com",    "www.taobao.com",
                                 "www.bing.com",  "www.apple.com", "www.microsoft.com"};
const char* const dns_servers[] = {"8.8.8.8", "8.8.4.4", "61.139.2.69", "114.114.114.114"};

// Two echoes two seconds apart at most: well within this limit.
constexpr int ping_limit_ms = 10000;

}  // namespace

int ping_host(const std::string& host, const std::atomic<bool>* cancel) {
  // Only a valid IPv4 address or host name reaches the ping command line.
  if (!is_valid_ipv4(host) && !is_valid_hostname(host)) {
    printf("ping: \"%s\" is not a host name or address\n", host.c_str());
    return -1;
  }
  return platform::run_argv({"ping", host, "-4", "-c", "2", "-W", "2"}, ping_limit_ms, cancel) == 0 ? 0 : -1;
}

ping_status& ping_status::instance() {
  static ping_status one;
  return one;
}

ping_status::ping_status(std::chrono::milliseconds web_pause, std::chrono::milliseconds dns_pause, hook report)
    : web_pause_(web_pause), dns_pause_(dns_pause), report_(std::move(report)) {
  if (!report_) report_ = board_show_ping_status;
}

ping_status::~ping_status() { stop(); }

bool ping_status::start() {
  std::lock_guard<std::mutex> hold(control_lock_);
  // Nothing here clears stopping_, so once stopped, no check starts again.
  if (stopping_.load()) return false;
  if (thread_.joinable()) {
    // A thread that is just finishing gets one millisecond to set done_ before the start is
    // refused.
    if (!done_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!done_.load()) return false;
    thread_.join();
    --running_;
    printf("ping done %d\n", running_);
  }
  ++running_;
  done_ = false;
  thread_ = std::thread(&ping_status::run, this);
  return true;
}

void ping_status::stop() {
  {
    std::lock_guard<std::mutex> hold(pause_lock_);
    // This is set under pause_lock_, so a pause that has just tested stopping_ cannot miss the
    // wake-up below.
    stopping_ = true;
  }
  pause_wake_.notify_all();
  std::lock_guard<std::mutex> hold(control_lock_);
  if (thread_.joinable()) thread_.join();
}

bool ping_status::pause(std::chrono::milliseconds length) {
  std::unique_lock<std::mutex> hold(pause_lock_);
  return !pause_wake_.wait_for(hold, length, [this] { return stopping_.load(); });
}

void ping_status::run() {
  set_thread_name("ping");
  int result = 4;
  if (ping_web_hosts() == 0)
    result = 1;
  else if (ping_dns_servers() == 0)
    result = 2;
  else if (ping_gateway() == 0)
    result = 3;
  // A stopped check keeps the previous status and calls no hook.
  if (!stopping_.load()) {
    status_ = result;
    printf("ping status %d\n", result);
    report_(result);
  }
  unregister_thread(0);
  // This is set last, so start joins only a thread that has already unregistered.
  done_ = true;
}

int ping_status::ping_web_hosts() {
  for (const char* host : web_hosts) {
    if (stopping_.load()) break;
    if (ping_host(host, &stopping_) == 0) return 0;
    // Re-reads the resolver configuration, so the next host uses a resolver file that was
    // rewritten meanwhile.
    res_init();
    if (!pause(web_pause_)) break;
  }
  return -1;
}

int ping_status::ping_dns_servers() {
  for (const char* server : dns_servers) {
    if (stopping_.load()) break;
    if (ping_host(server, &stopping_) == 0) return 0;
    if (!pause(dns_pause_)) break;
  }
  return -1;
}

int ping_status::ping_gateway() {
  std::string gateway = get_default_gateway();
  if (gateway.empty() || stopping_.load()) return -1;
  return ping_host(gateway, &stopping_) == 0 ? 0 : -1;
}

void start_ping_check() { ping_status::instance().start(); }

void stop_ping_check() { ping_status::instance().stop(); }

int get_ping_status() { return ping_status::instance().status(); }
