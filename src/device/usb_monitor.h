// The storage hot-plug thread: listens to the kernel's device events and tells
// the recorder when a USB disk or an SD card comes or goes. It touches no disk
// state itself; the recorder acts on the events on its own thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Where the events go (installed at start-up: the recorder).
struct hotplug_receiver {
  std::function<void(int inserted, int is_usb)> event;
  // Events were lost (the socket overflowed): the disks must be looked at afresh.
  std::function<void()> lost;
};

// What one device event means to the recorder.
enum class hotplug_kind { none, usb_added, usb_removed, sd_added, sd_removed };

class usb_monitor {
 public:
  explicit usb_monitor(hotplug_receiver receiver) : receiver_(std::move(receiver)) {}
  ~usb_monitor() { stop(); }
  usb_monitor(const usb_monitor&) = delete;
  usb_monitor& operator=(const usb_monitor&) = delete;

  // Sets the running flag and starts the thread (once); stop() clears it and joins.
  void start();
  void stop();

  // One received datagram of `length` bytes (at most the buffer size). Only
  // the event header (up to the first zero byte) counts; a datagram without a
  // zero byte is read no further than its length.
  static hotplug_kind classify(const char* datagram, size_t length);

 private:
  void run();
  void receive_until_stopped(int fd);
  void deliver(hotplug_kind kind);

  hotplug_receiver receiver_;
  std::atomic<bool> running_{false};
  std::unique_ptr<std::thread> thread_;
  std::mutex thread_lock_;
};

// Start-up: the process-wide monitor, delivering to `receiver`.
void start_usb_monitor(hotplug_receiver receiver);
// Stops and forgets it (tests; the program never stops it).
void stop_usb_monitor();
