/*
 * Runs a one-second loop on its own thread that checks every group's input, feeds the watchdog and
 * spreads slower duties over the tick counter n. stop() clears running_ under sleep_lock_ and
 * wakes the wait, so the thread leaves within the current second. Per-group audio frame counters
 * are atomics written by delivery threads and read by the timer and the status page. The file also
 * holds an ICMP echo probe with its checksum.
 */
#include "app/timer_monitor.h"

#include "core/config.h"
#include "core/thread_registry.h"
#include "core/utilities.h"
#include "delivery/muxer_manager.h"
#include "delivery/sap.h"
#include "device/board_hooks.h"
#include "device/indicators.h"
#include "device/network.h"
#include "device/ping_status.h"
#include "device/reboot.h"
#include "media/media_pipeline.h"
#include "media/nosig_picture.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

constexpr int group_count = 8;
// Relaxed atomics: only the counts matter, with no ordering against other data.
std::atomic<uint32_t> audio_frame_counts[group_count];

}  // namespace

timer_monitor& timer_monitor::instance() {
  static timer_monitor monitor;
  return monitor;
}

timer_monitor::~timer_monitor() { stop(); }

void timer_monitor::start() {
  // A second start while the thread still exists does nothing.
  if (thread_.joinable()) return;
  running_ = 1;
  thread_ = std::thread(&timer_monitor::run, this);
}

void timer_monitor::stop() {
  {
    std::lock_guard<std::mutex> hold(sleep_lock_);
    // Cleared under the lock so the wait's predicate cannot miss it between its check and its
    // sleep.
    running_ = 0;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void timer_monitor::run() {
  set_thread_name("timer");
  kick_watchdog();
  uint32_t n = 0;
  for (;;) {
    std::unique_lock<std::mutex> hold(sleep_lock_);
    // Checked before each wait, so a stop that arrived during a tick ends the loop without another
    // second.
    if (running_.load() == 0) break;
    ++n;
    // A stop request cuts the second short.
    if (wake_.wait_for(hold, std::chrono::seconds(1), [this] { return running_.load() == 0; })) break;
    // The lock is released before the duties so stop() can take it without waiting for a whole
    // tick.
    hold.unlock();
    tick(n);
  }
  unregister_thread(0);
}

void timer_monitor::tick(uint32_t n) {
  for (int g = 0; g < group_count; ++g) watch_signal(g);
  for (int g = 0; g < group_count; ++g) restart_unstable_input(g);
  show_audio_activity();
  kick_watchdog();
  blink_access_point();
  // n starts at 1, so the five-second duties run at ticks 3, 8, 13, and the publishing check (n %
  // 120 == 28) at ticks 28, 148, 268.
  if (n % 5 == 3) five_second_duties();
  // Every 10 s (n % 10 == 8): timer_monitor::show_wifi_status, wired with the Wi-Fi client.
  if (n % 120 == 28) check_publishing();
}

void timer_monitor::five_second_duties() {
  update_cpu_usage();
  // Modem: modem_query_state / modem_query_signal and get_interface_traffic ("usb0").
  apply_network_leases();
  check_scheduled_restart();
  sap_send();
  watch_clock();
}

// A failing publisher may have met a stale resolver; while anything publishes,
// the reachability check runs.
void timer_monitor::check_publishing() {
  bool publishing = false;
  for (int g = 0; g < group_count; ++g) {
    bool reloaded = false;
    for (int s = 0; s < 2; ++s) {
      if (config.group[g].stream[s].rtmp_publish_enable == 0) continue;
      publishing = true;
      // The resolver is reloaded at most once per group, on the first publishing stream there
      // whose push status is nonzero.
      if (!reloaded && muxer_manager::instance().push_status(2 * g + s) != 0) {
        res_init();
        reloaded = true;
      }
    }
  }
  // The ping check starts whenever any stream has publishing enabled, failing or not.
  if (publishing) start_ping_check();
}

// No new frame, or frames without a reported signal: show the no-signal
// picture; frames with a signal: hide it and light the group's indicator.
void timer_monitor::watch_signal(int g) {
  group_config& grp = config.group[g];
  std::lock_guard<std::recursive_mutex> hold(group_media_mutex(g));
  uint32_t frames = 0, frame_rate = 0;
  GetViInputStat(g, frames, frame_rate);
  // A frame counter that changed since the last tick means frames arrived; the first tick compares
  // against 0.
  bool flowing = frames != last_frame_count_[g];
  if (flowing) last_frame_count_[g] = frames;
  // Hiding the no-signal picture needs both new frames and a reported signal; otherwise
  // nosig_seconds_ grows by one each tick.
  if (flowing && grp.signal_present != 0) {
    grp.nosig_shown = 0;
    DisableNoSigPic(g);
    nosig_seconds_[g] = 0;
    update_indicator(g, 1);
  } else {
    grp.nosig_shown = 1;
    EnableNoSigPic(g);
    nosig_seconds_[g] += 1;
    update_indicator(g, 0);
  }
}

// An input without frames is restarted after 3 s and then every 5 s.
void timer_monitor::restart_unstable_input(int g) {
  // watch_signal runs first in each tick, so nosig_seconds_ reaches 3, 8, 13 and restarts the
  // input then. A tick with signal resets it to 0 and stops the restarts.
  if (nosig_seconds_[g] % 5 != 3) return;
  printf("RestartVi %d\n", g);
  group_config& grp = config.group[g];
  std::lock_guard<std::recursive_mutex> hold(group_media_mutex(g));
  RestartVi(g, grp, grp.stream[0], config);
}

void timer_monitor::show_audio_activity() {
  // Only group 0's count drives indicator 8: lit when the count changed since the previous tick.
  uint32_t count = get_audio_frame_count(0);
  set_indicator8(count != last_audio_count_ ? 1 : 0);
  last_audio_count_ = count;
}

void timer_monitor::blink_access_point() {
  // The low bit of the incremented counter alternates, so in access-point mode the link light
  // toggles every second.
  if (config.wifi_ap_mode && config.wifi_dev_exist && config.wifi_enable)
    board_show_wifi_link(static_cast<int>(++ap_blink_count_ & 1));
}

// Runs every 5 s, so the restart falls within the configured minute.
void timer_monitor::check_scheduled_restart() {
  if (config.schedule_restart_enable == 0) return;
  int minute = get_minutes_of_day();
  // With checks every five seconds, the configured minute is matched about twelve times, each
  // calling reboot_system_slow.
  if (minute >= 0 && minute < 1440 && static_cast<uint32_t>(minute) == config.schedule_restart_time)
    reboot_system_slow();
}

// A clock stepped forward by more than 20 minutes, or back at all, restarts the uptime.
void timer_monitor::watch_clock() {
  // The first call takes the recorded start time as its baseline instead of the current clock.
  if (last_clock_ == 0) {
    last_clock_ = get_start_time();
    board_show_time(last_clock_);
    return;
  }
  time_t now = time(nullptr);
  // The difference is cast to unsigned, so a backward step wraps to a huge value and also resets
  // the start time, e.g. -5 becomes 4294967291 > 1200.
  if (static_cast<uint32_t>(now - last_clock_) > 1200) set_start_time();
  last_clock_ = now;
  board_show_time(now);
}

void start_timer_monitor() { timer_monitor::instance().start(); }

void stop_timer_monitor() { timer_monitor::instance().stop(); }

void kick_watchdog() {
  // fd is -2 until the first call, -1 after a failed open (never retried), else the open
  // descriptor. The mutex keeps two callers from opening it twice.
  static int fd = -2;  // -2: not opened yet
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  if (fd == -2) {
    fd = platform::open_path("/dev/watchdog", O_RDWR);
    // Descriptor 0 is treated as a failed open as well.
    if (fd == 0 || fd == -1) {
      puts("open watchdog failed.");
      fd = -1;
    }
  }
  if (fd < 0) return;
  const char zero = 0;
  if (write(fd, &zero, 1) != 1) return;  // the next second tries again
}

void count_audio_frame(int group) {
  if (group >= 0 && group < group_count) audio_frame_counts[group].fetch_add(1, std::memory_order_relaxed);
}

void clear_audio_frame_counts() {
  for (auto& count : audio_frame_counts) count = 0;
}

uint32_t get_audio_frame_count(int group) {
  return group >= 0 && group < group_count ? audio_frame_counts[group].load(std::memory_order_relaxed) : 0;
}

uint16_t icmp_checksum(const uint8_t* bytes, int length) {
  uint32_t sum = 0;
  // Sums big-endian 16-bit words; an odd trailing byte is padded with a zero low byte.
  for (int i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (length & 1) sum += static_cast<uint32_t>(bytes[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Carries are folded back into 16 bits before the one's complement, e.g. sum 0x1FFFE folds to
  // 0xFFFF and the result is 0x0000.
  return static_cast<uint16_t>(~sum);
}

namespace {

bool resolve_ipv4(const char* host, sockaddr_in& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
  // Only the first IPv4 result is used.
  std::memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  return true;
}

int await_reply(int fd, int timeout_ms) {
  auto sent = std::chrono::steady_clock::now();
  uint8_t reply[1500];
  for (;;) {
    // The socket is non-blocking. Any datagram received counts as the answer, and its contents are
    // not checked.
    if (recvfrom(fd, reply, sizeof reply, 0, nullptr, nullptr) >= 0) return 0;
    auto waited = std::chrono::steady_clock::now() - sent;
    if (std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() > timeout_ms) return -1;
    // Polls about every 10 microseconds until the time-out has passed.
    usleep(10);
  }
}

}  // namespace

int icmp_echo_probe(const char* host, int timeout_ms) {
  sockaddr_in address{};
  if (!resolve_ipv4(host, address)) return -2;
  int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
  if (fd < 0) return -3;
  uint8_t request[48] = {8, 0};  // echo request, code 0, identifier and sequence 0
  // The checksum is computed with its own field still zero, then stored big-endian in bytes 2 and
  // 3.
  uint16_t sum = icmp_checksum(request, sizeof request);
  request[2] = static_cast<uint8_t>(sum >> 8);
  request[3] = static_cast<uint8_t>(sum);
  int result = -1;
  if (sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
      static_cast<ssize_t>(sizeof request))
    result = await_reply(fd, timeout_ms);
  close(fd);
  return result;
}
