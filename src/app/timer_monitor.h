// The one-second supervision thread "timer": feeds the watchdog, watches every
// group's video input (no-signal picture, input restarts, indicators) and runs
// the slow periodic duties.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <thread>

class timer_monitor {
 public:
  // The process-wide instance behind start_timer_monitor.
  static timer_monitor& instance();
  timer_monitor() = default;
  ~timer_monitor();
  timer_monitor(const timer_monitor&) = delete;
  timer_monitor& operator=(const timer_monitor&) = delete;

  // Starts the thread when it is not running; stop() ends and joins it.
  void start();
  void stop();
  bool running() const { return running_.load() != 0; }

  // The duties of tick number n (counted from 1), without the sleep.
  void tick(uint32_t n);
  // The duties of every fifth tick (n % 5 == 3).
  void five_second_duties();

 private:
  void run();
  void watch_signal(int group);
  void restart_unstable_input(int group);
  void show_audio_activity();
  void blink_access_point();
  void check_scheduled_restart();
  void watch_clock();
  void check_publishing();

  std::atomic<uint8_t> running_{0};
  std::thread thread_;
  std::mutex sleep_lock_;
  std::condition_variable wake_;
  uint32_t last_audio_count_ = 0;
  time_t last_clock_ = 0;
  uint32_t last_frame_count_[8] = {};
  uint32_t nosig_seconds_[8] = {};
  uint32_t ap_blink_count_ = 0;
};

void start_timer_monitor();
// Ends the thread (tests; the appliance never stops it).
void stop_timer_monitor();

// One zero byte to "/dev/watchdog", opened on the first call.
void kick_watchdog();

// Audio frames the delivery path handled per group, cleared every pass.
void count_audio_frame(int group);
void clear_audio_frame_counts();
uint32_t get_audio_frame_count(int group);

// ICMP echo probe (kept for diagnostics, not called): 0 answered, -1 no answer
// within the time-out, -2 host unknown, -3 no raw socket.
int icmp_echo_probe(const char* host, int timeout_ms);
uint16_t icmp_checksum(const uint8_t* bytes, int length);
