/*
 * Runs one background thread that reads input-format reports from the HDMI receiver driver over a
 * netlink socket and turns each into capture settings for a channel group. run reopens and binds
 * the socket until that works, receive_until_stopped drains it, parse_report checks and unpacks
 * each datagram, and on_format writes a changed format into the shared config and requests that
 * group's restart. start and stop share thread_lock_ and the running_ flag; wait_caught_up blocks
 * callers until the queue has first been drained.
 */
#include "media/it66021_monitor.h"

#include "core/config.h"
#include "media/stream_pump.h"
#include "platform/hdmi_reports.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t receive_buffer_size = 1040;
constexpr uint32_t reported_audio_rate = 48000;
constexpr int wait_slice_ms = 250;  // how soon a cleared running flag is seen

// Sizes that the receiver reports per field of an interlaced signal.
bool is_field_size(uint32_t width, uint32_t height) {
  return (width == 1920 && height == 540) || (width == 1280 && height == 360) || (width == 720 && height == 288) ||
         (width == 720 && height == 240);
}

// Buckets a measured rate: above 65 gives 75, 55..65 gives 60, below 36 gives 30, the rest 50;
// e.g. 25 and 30 both give 30, 59 gives 60.
uint32_t rate_class(uint32_t rate) {
  if (rate > 65) return 75;
  if (rate >= 55) return 60;
  if (rate < 36) return 30;
  return 50;
}

// Sleeps in 50 ms steps so a cleared flag ends the wait within one step; 1000 ms is at most 20
// steps.
void sleep_while(const std::atomic<bool>& running, int milliseconds) {
  for (int slept = 0; slept < milliseconds && running.load(); slept += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The words follow the aligned netlink header; memcpy reads them from a buffer of any alignment,
// e.g. index 3, the frame rate, sits 12 bytes past the header.
uint32_t word_at(const uint8_t* data, size_t index) {
  uint32_t word;
  std::memcpy(&word, data + NLMSG_HDRLEN + index * 4, sizeof word);
  return word;
}

}  // namespace

it66021_monitor& it66021_monitor::instance() {
  static it66021_monitor monitor;
  return monitor;
}

void it66021_monitor::start() {
  std::lock_guard<std::mutex> hold(thread_lock_);
  // A second start while the thread exists does nothing; stop resets thread_, so start works again
  // after it.
  if (thread_) return;
  running_ = true;
  thread_ = std::make_shared<std::thread>([this] { run(); });
}

void it66021_monitor::stop() {
  std::lock_guard<std::mutex> hold(thread_lock_);
  running_ = false;
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
}

bool it66021_monitor::wait_caught_up(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(caught_up_lock_);
  return caught_up_wake_.wait_for(hold, limit, [this] { return caught_up_; });
}

void it66021_monitor::set_caught_up(bool value) {
  {
    std::lock_guard<std::mutex> hold(caught_up_lock_);
    caught_up_ = value;
  }
  // Waiters are woken after the lock is dropped, and only for true, the one value they wait for.
  if (value) caught_up_wake_.notify_all();
}

void it66021_monitor::run() {
  while (running_.load()) {
    int fd = platform::hdmi_report_open();
    if (fd < 0) {
      puts("create netlink socket error");
      sleep_while(running_, 1000);
      continue;
    }
    if (platform::hdmi_report_bind(fd) != 0) {
      puts("bind netlink socket failed");
      close(fd);
      sleep_while(running_, 1000);
      continue;
    }
    socket_ = fd;
    receive_until_stopped(fd);
    socket_ = -1;
    // The next socket starts with an unread queue, so waiters must wait for a new drain.
    set_caught_up(false);
    close(fd);
  }
}

// Returns when the flag is cleared or the socket fails (it is opened again).
void it66021_monitor::receive_until_stopped(int fd) {
  std::vector<uint8_t> buffer(receive_buffer_size);
  bool caught_up = false;
  while (running_.load()) {
    pollfd waiting{fd, POLLIN, 0};
    // Until the queue is first found empty, look without waiting.
    int ready = poll(&waiting, 1, caught_up ? wait_slice_ms : 0);
    // EINTR repeats the poll; any other poll error returns so run opens a fresh socket.
    if (ready < 0 && errno != EINTR) return;
    // A zero-timeout poll that finds nothing means every report queued since bind has been
    // handled; from then on polls wait 250 ms so running_ is rechecked.
    if (ready == 0 && !caught_up) {
      caught_up = true;
      set_caught_up(true);
    }
    if (ready <= 0) continue;
    ssize_t n = platform::hdmi_report_receive(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return;
    }
    input_format_message message;
    if (parse_report(buffer.data(), static_cast<size_t>(n) <= buffer.size() ? size_t(n) : 0, message))
      on_format(message);
  }
}

bool it66021_monitor::parse_report(const uint8_t* data, size_t length, input_format_message& out) {
  if (data == nullptr || length < platform::hdmi_report_size) return false;
  nlmsghdr header;
  std::memcpy(&header, data, sizeof header);
  if (header.nlmsg_len < platform::hdmi_report_size || header.nlmsg_len > length) return false;
  // Netlink's own control messages carry no report.
  if (header.nlmsg_type == NLMSG_NOOP || header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE ||
      header.nlmsg_type == NLMSG_OVERRUN)
    return false;
  uint32_t* fields[] = {&out.group,      &out.width,    &out.height,    &out.frame_rate,
                        &out.interlaced, &out.reserved, &out.audio_rate};
  // Word i goes to the i-th entry of the table, so the table order must match the driver's word
  // order.
  for (size_t i = 0; i < platform::hdmi_report_word_count; ++i) *fields[i] = word_at(data, i);
  return true;
}

void it66021_monitor::on_format(const input_format_message& message) {
  if (message.group > 7) return;
  const int group = static_cast<int>(message.group);
  // Held to the end, so the new format, normalize_config and the restart request go in as one step
  // for other holders of this mutex.
  std::lock_guard<std::recursive_mutex> hold(config_mutex());
  group_config& grp = config.group[group];
  if (message.width == 0) {
    grp.signal_present = 0;
    return;
  }
  grp.signal_present = 1;
  uint32_t width = message.width, height = message.height;
  uint32_t interlaced = (message.interlaced != 0 || is_field_size(width, height)) ? 1 : 0;
  uint32_t rate = rate_class(message.frame_rate);
  printf("%d.v:%dx%d%s@%d a:%d\n", group, static_cast<int>(width), static_cast<int>(height), interlaced ? "i" : "p",
         static_cast<int>(rate), static_cast<int>(reported_audio_rate));
  // Frame size from field size: 1920x540 at 60 becomes 1920x1080, and unless field_to_frame is
  // set, 30 frames a second.
  if (interlaced) {
    height *= 2;
    if (config.field_to_frame == 0) rate /= 2;
  }
  if (width == 4096 && height == 2160) width = 3840;
  // Audio counts as changed only when the group's encoder input isn't 1 and its rate differs from
  // 48000.
  bool audio_changed = grp.aenc_input != 1 && grp.ai_samplerate != reported_audio_rate;
  // Repeated reports of one format find everything matching and cause no restart.
  if (!audio_changed && width == grp.vi_cap_width && height == grp.vi_cap_height && rate == grp.vi_cap_framerate &&
      interlaced == grp.vi_cap_interlaced)
    return;
  grp.ai_samplerate = reported_audio_rate;
  grp.vi_cap_interlaced = interlaced;
  grp.vi_cap_width = width;
  grp.vi_cap_height = height;
  grp.vi_cap_framerate = rate;
  normalize_config();
  SetGroupRestart(group, 1);
  printf("Request Reset Group %d\n", group);
}
