// Watches the HDMI receivers' input-format reports and makes each channel
// group's capture settings follow the signal that really arrives: the new
// format is written into the group's settings (not saved) and a restart of that
// group alone is requested.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// The seven words the receiver driver sends after the netlink header.
struct input_format_message {
  uint32_t group = 0;  // 0..7
  uint32_t width = 0;  // 0: no signal
  uint32_t height = 0;
  uint32_t frame_rate = 0;
  uint32_t interlaced = 0;
  uint32_t reserved = 0;
  uint32_t audio_rate = 0;
};

class it66021_monitor {
 public:
  static it66021_monitor& instance();
  ~it66021_monitor() { stop(); }
  it66021_monitor(const it66021_monitor&) = delete;
  it66021_monitor& operator=(const it66021_monitor&) = delete;

  // Sets the running flag and starts the thread (once).
  void start();
  // Clears the flag and joins the thread (tests; the program never stops it).
  void stop();
  // Waits until the socket is bound and every report queued on it so far is
  // handled, at most `limit`; false when that did not happen in time.
  bool wait_caught_up(std::chrono::milliseconds limit);
  // The receive loop: (re)opens the socket every second until it is bound,
  // then hands every well-formed report to on_format.
  void run();
  void on_format(const input_format_message& message);

  // One received datagram as a report: the full length and a netlink header
  // whose length covers the seven words. False for anything else.
  static bool parse_report(const uint8_t* data, size_t length, input_format_message& out);

 private:
  it66021_monitor() = default;
  void receive_until_stopped(int fd);

  void set_caught_up(bool value);

  std::atomic<bool> running_{false};
  bool caught_up_ = false;  // under caught_up_lock_
  std::mutex caught_up_lock_;
  std::condition_variable caught_up_wake_;
  std::atomic<int> socket_{-1};
  std::shared_ptr<std::thread> thread_;
  std::mutex thread_lock_;
};
