/*
 * Watches kernel device events on a background thread and turns those for a whole USB disk (sda)
 * or SD card (mmcblk0, mmcblk1) under the SoC platform path into inserted/removed calls on the
 * receiver. run opens the event socket and receive_until_stopped reads datagrams in 200 ms slices,
 * classifying each. A socket error makes run open a new socket, while an overflow calls the
 * receiver's lost hook instead. The running flag is the only stop signal, and one process-wide
 * instance is created and destroyed under g_instance_lock.
 */
#include "device/usb_monitor.h"

#include "platform/uevents.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t message_bytes = 4096;
constexpr int wait_slice_ms = 200;  // how soon a cleared running flag is seen
const char add_prefix[] = "add@/devices/platform/soc/";
const char remove_prefix[] = "remove@/devices/platform/soc/";

bool starts_with(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

bool ends_with(const std::string& text, const char* suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Sleeps in 50 ms steps so a cleared flag ends the wait early; 1000 ms is at most 20 steps.
void sleep_while(const std::atomic<bool>& running, int milliseconds) {
  for (int slept = 0; slept < milliseconds && running.load(); slept += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::mutex g_instance_lock;
std::unique_ptr<usb_monitor> g_instance;

}  // namespace

hotplug_kind usb_monitor::classify(const char* datagram, size_t length) {
  if (datagram == nullptr) return hotplug_kind::none;
  // strnlen stops at the first zero byte or at length, so only the header counts and a datagram
  // without a zero is not read past its end.
  std::string header(datagram, strnlen(datagram, length));
  bool added = starts_with(header, add_prefix);
  if (!added && !starts_with(header, remove_prefix)) return hotplug_kind::none;
  // The suffix must match exactly: ".../block/sda" counts, while a partition such as
  // ".../block/sda1" gives none.
  if (ends_with(header, "/block/sda")) return added ? hotplug_kind::usb_added : hotplug_kind::usb_removed;
  if (ends_with(header, "/block/mmcblk0") || ends_with(header, "/block/mmcblk1"))
    return added ? hotplug_kind::sd_added : hotplug_kind::sd_removed;
  return hotplug_kind::none;
}

void usb_monitor::start() {
  std::lock_guard<std::mutex> hold(thread_lock_);
  // A second start while the thread exists does nothing.
  if (thread_) return;
  running_ = true;
  thread_ = std::make_unique<std::thread>([this] { run(); });
}

void usb_monitor::stop() {
  std::lock_guard<std::mutex> hold(thread_lock_);
  // The thread sees the cleared flag within one 200 ms receive slice or one 50 ms sleep step,
  // after which join returns.
  running_ = false;
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
}

void usb_monitor::run() {
  prctl(PR_SET_NAME, "usb_monitor", 0, 0, 0);
  while (running_.load()) {
    int fd = platform::uevent_open();
    if (fd < 0) {
      sleep_while(running_, 1000);
      continue;
    }
    receive_until_stopped(fd);
    close(fd);
  }
}

// Returns when the flag is cleared or the socket fails (it is opened again).
void usb_monitor::receive_until_stopped(int fd) {
  // One extra byte so the terminator at buffer[n] fits even for a full message.
  std::vector<char> buffer(message_bytes + 1);
  while (running_.load()) {
    ssize_t n = platform::uevent_receive(fd, buffer.data(), message_bytes, wait_slice_ms);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // The socket stays open after an overflow; only the receiver is told to look at the disks
      // again.
      if (errno == ENOBUFS) {
        puts("hot-plug events lost: looking at the disks again");
        if (receiver_.lost) receiver_.lost();
        continue;
      }
      printf("hot-plug socket failed: %s\n", strerror(errno));
      return;
    }
    // A cut message may have lost the very part that names the device.
    if (n == 0 || static_cast<size_t>(n) > message_bytes) continue;
    buffer[static_cast<size_t>(n)] = '\0';
    deliver(classify(buffer.data(), static_cast<size_t>(n)));
  }
}

void usb_monitor::deliver(hotplug_kind kind) {
  if (kind == hotplug_kind::none || !receiver_.event) return;
  // Example: sd_removed gives inserted 0, is_usb 0; usb_added gives 1, 1.
  int inserted = kind == hotplug_kind::usb_added || kind == hotplug_kind::sd_added;
  int is_usb = kind == hotplug_kind::usb_added || kind == hotplug_kind::usb_removed;
  receiver_.event(inserted, is_usb);
}

void start_usb_monitor(hotplug_receiver receiver) {
  std::lock_guard<std::mutex> hold(g_instance_lock);
  if (g_instance) return;
  g_instance = std::make_unique<usb_monitor>(std::move(receiver));
  g_instance->start();
}

void stop_usb_monitor() {
  std::lock_guard<std::mutex> hold(g_instance_lock);
  // Destroying the monitor runs its destructor, which stops and joins the thread while this lock
  // is held.
  g_instance.reset();
}
