#include "delivery/disk_writer.h"

#include "core/config.h"
#include "device/storage.h"
#include "media/stream_pump.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

using namespace std::chrono_literals;

constexpr auto control_period = 50ms;
constexpr auto disk_period = 3ms;
constexpr auto space_period = 3s;
constexpr auto clean_stop_limit = 5s;

// Header word 0 of the empty records the recorder queues itself: the first
// drops data up to the next end-of-file chunk (a start waits for a key frame);
// the second ends a recording (stop or overflow): nothing follows it into a
// file, and the disk goes back to read-only. The third is stream 0's end-of-file
// chunk that answers a stop, after its last whole frame.
constexpr uint32_t await_cut_marker = 1;
constexpr uint32_t last_cut_marker = 2;
constexpr uint32_t frame_end_marker = 3;

std::mutex g_instance_lock;  // serialises replacing the instance
std::shared_ptr<disk_writer> g_instance;

std::shared_ptr<disk_writer> current() { return std::atomic_load(&g_instance); }

}  // namespace

disk_writer::disk_writer(disk_writer_options options) : options_(std::move(options)), control_(*this) {
  const auto now = clock::now();
  next_control_ = now + 35ms;
  next_disk_ = now;
  next_space_ = now + 2800ms;
  if (options_.start_thread) thread_ = std::thread([this] { run(); });
}

disk_writer::~disk_writer() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// ---- the process-wide recorder

void disk_writer::push(int stream, const uint8_t* data, uint32_t length) {
  if (stream != 0) return;
  if (auto writer = current()) writer->offer(stream, data, length);
}

void disk_writer::set_record(uint32_t value) {
  if (auto writer = current()) writer->control().request_record(value);
}

void disk_writer::set_mount(uint32_t value) {
  if (auto writer = current()) {
    writer->control().request_mount(value);
    writer->wake();
  }
}

void disk_writer::on_hotplug(int inserted, int is_usb) {
  if (auto writer = current()) writer->control().add_hotplug(inserted, is_usb);
}

void disk_writer::on_hotplug_lost() {
  if (auto writer = current()) writer->control().hotplug_lost();
}

bool disk_writer::end_requested() {
  auto writer = current();
  return writer && writer->take_end_request();
}

void start_disk() {
  ensure_disk_mounted();
  std::lock_guard<std::mutex> hold(g_instance_lock);
  if (!current()) std::atomic_store(&g_instance, std::make_shared<disk_writer>());
}

void set_disk_writer(std::shared_ptr<disk_writer> writer) {
  std::shared_ptr<disk_writer> previous;
  {
    std::lock_guard<std::mutex> hold(g_instance_lock);
    previous = std::atomic_exchange(&g_instance, std::move(writer));
  }
  // The old writer's thread is joined here, outside the lock.
}

void stop_disk() { set_disk_writer(nullptr); }

bool stop_recorder_cleanly() {
  auto writer = current();
  return !writer || writer->stop_cleanly(clean_stop_limit);
}

hotplug_receiver recorder_hotplug_receiver() { return {&disk_writer::on_hotplug, &disk_writer::on_hotplug_lost}; }

// ---- the delivery side (main thread)

bool disk_writer::take_end_request() {
  // Once the recording is off (an overflow) nothing more reaches the file: no flush for it.
  if (config.recording.load() == 0) return false;
  int asked = end_asked;
  return end_request_.compare_exchange_strong(asked, end_taken);
}

void disk_writer::offer(int stream, const uint8_t* data, uint32_t length) {
  if (stream != 0) return;
  const bool has_data = data != nullptr && length > 0;
  if (int taken = end_taken; !has_data && end_request_.compare_exchange_strong(taken, end_none)) {
    // Stream 0's answer to a stop: always queued (it holds no bytes); the
    // writer ignores it unless the stop still waits for it.
    kord::shared_buffer mark;
    mark.header[0] = frame_end_marker;
    append(mark);
    return;
  }
  if (config.recording.load() == 0 || config.exist.load() == 0 || config.slow.load() == 1) return;
  if (queued_bytes() > record_queue_limit) {
    overflow("the disk cannot keep up");
    return;
  }
  kord::shared_buffer chunk;
  if (has_data) {
    // Never copied past a block that could not grow: that chunk would be a gap in the file.
    if (!chunk.reserve(length)) {
      overflow("no memory for a chunk");
      return;
    }
    std::memcpy(chunk.data(), data, length);
  }
  append(chunk);
}

void disk_writer::overflow(const char* reason) {
  // Slow before off: a start seen in between is refused, not left recording nothing.
  uint32_t was_slow = 0;
  const bool first = config.slow.compare_exchange_strong(was_slow, 1);
  config.recording = 0;
  if (!first) return;
  printf("record stop: %s (%u bytes waiting)\n", reason, static_cast<unsigned>(queued_bytes()));
  queue_end_of_file();
}

void disk_writer::append(const kord::shared_buffer& chunk) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    queue_.push_back(chunk);
    queued_bytes_ += chunk.size();
    if (queued_bytes_ > peak_bytes_.load()) peak_bytes_ = queued_bytes_;
  }
  wake_.notify_one();
}

uint32_t disk_writer::queued_bytes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return queued_bytes_;
}

void disk_writer::wake() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    woken_ = true;
  }
  wake_.notify_one();
}

// ---- the writer thread

void disk_writer::run() {
  prctl(PR_SET_NAME, "disk.writer", 0, 0, 0);
  while (running_.load()) {
    kord::shared_buffer chunk;
    bool have = take(chunk, true);
    bool halt_now;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      halt_now = halt_requested_;
    }
    if (have) write_chunk(chunk);
    if (halt_now && !halted_.load()) {
      if (config.recording.load() != 0 && !ending_) end_recording();
      if (!ending_) halt();
    }
    run_due_duties(clock::now(), false);
  }
}

disk_writer::clock::time_point disk_writer::next_wake(clock::time_point now) const {
  clock::time_point next = std::min(next_control_, next_space_);
  if (control_.disk_work_waiting()) next = std::min(next, std::max(now, next_disk_));
  if (ending_) next = std::min(next, end_deadline_);
  return next;
}

// The next chunk; with `wait`, sleeps until one comes, a request wakes the
// thread or a duty falls due.
bool disk_writer::take(kord::shared_buffer& chunk, bool wait) {
  std::unique_lock<std::mutex> hold(mutex_);
  // A clean stop waits for the last frame of a recording like any other stop.
  auto halt_due = [this] { return halt_requested_ && !ending_; };
  if (wait && queue_.empty() && !woken_ && !halt_due() && running_.load()) {
    wake_.wait_until(hold, next_wake(clock::now()),
                     [&] { return !queue_.empty() || woken_ || halt_due() || !running_.load(); });
  }
  woken_ = false;
  if (queue_.empty()) return false;
  chunk = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= chunk.size();
  return true;
}

void disk_writer::run_due_duties(clock::time_point now, bool all) {
  if (all || now >= next_control_) {
    control_.control_duty();
    next_control_ = now + control_period;
  }
  check_end_wait(now);
  if ((all || now >= next_disk_) && control_.disk_work_waiting()) {
    control_.disk_duty();
    next_disk_ = now + disk_period;
  }
  if (all || now >= next_space_) {
    control_.space_duty();
    next_space_ = now + space_period;
  }
}

void disk_writer::run_pending() {
  kord::shared_buffer chunk;
  while (take(chunk, false)) write_chunk(chunk);
  bool halt_now;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    halt_now = halt_requested_;
  }
  if (halt_now) halt();
  run_due_duties(clock::now(), true);
}

void disk_writer::write_chunk(const kord::shared_buffer& chunk) {
  if (chunk.size() == 0) {
    end_of_file(chunk.header[0]);
    return;
  }
  if (new_file_) {
    new_file_ = false;
    if (!open_file()) return;
  }
  if (!file_.is_open()) return;
  if (file_.size() + chunk.size() > options_.file_limit) {
    // The file system's size limit: the next file takes over at this chunk.
    if (int error = file_.close()) return file_failed(error, "close");
    if (!open_file()) return;
  }
  if (int error = file_.append(chunk.data(), chunk.size())) return file_failed(error, "write");
  chunks_written_.fetch_add(1);
}

bool disk_writer::open_file() {
  if (int error = file_.open(disk_mount_dir, time(nullptr))) {
    file_failed(error, "open");
    return false;
  }
  printf("begin record %s\n", file_.name().c_str());
  return true;
}

void disk_writer::end_of_file(uint32_t marker) {
  if (marker == frame_end_marker) {
    // Stream 0's answer to a stop that no longer waits (its wait ran out, an
    // overflow ended the recording): it is no key frame, nothing ends or opens here.
    if (!ending_) return;
    // The stop's answer: the file ends after the last whole frame.
    config.recording = 0;
    marker = last_cut_marker;
  }
  if (file_.is_open()) {
    if (int error = file_.close()) return file_failed(error, "close");
    puts("close record file");
  }
  if (marker == await_cut_marker) ended_ = false;
  if (marker == last_cut_marker) ended_ = true;
  // Marks queued behind the end of a recording (or a failure) open nothing.
  new_file_ = marker != await_cut_marker && marker != last_cut_marker && !ended_;
  if (marker != last_cut_marker) return;
  // The recording is over, whatever ended it: the recorder is ready for a start,
  // and one that came while the stop waited for this end goes ahead now.
  forget_end();
  if (std::exchange(start_after_end_, false) && config.record.load() != 0) control_.apply_record_setting();
  if (config.recording.load() == 0 && config.disk_mount.load() != 0) disk_remount_ro();
}

// A file that cannot be written stops the recording; what is on the disk
// stays playable, and the user sees the recording end.
void disk_writer::file_failed(int error, const char* what) {
  printf("record %s of %s failed: %s; recording stopped\n", what,
         file_.name().empty() ? disk_mount_dir : file_.name().c_str(), strerror(error));
  file_.abandon();
  // Nothing more until a new start: what is queued, split marks too, is dropped.
  config.recording = 0;
  config.record = 0;
  drop_queue();
  if (error == ENOSPC) config.full = 1;
  if (error == EIO || error == ENODEV) check_disk_removed();
  if (config.disk_mount.load() != 0) disk_remount_ro();
}

void disk_writer::end_recording() {
  if (ending_) return;
  ending_ = true;
  end_deadline_ = clock::now() + options_.end_wait;
  // A request still taken (its end-of-file chunk on the way) answers this stop too.
  int none = end_none;
  end_request_.compare_exchange_strong(none, end_asked);
  check_end_wait(clock::now());
}

bool disk_writer::take_back_end() {
  if (!ending_) return false;
  if (config.recording.load() == 0) {
    forget_end();  // an overflow: its end is queued, a new start goes behind it
    return false;
  }
  int asked = end_asked;
  if (end_request_.compare_exchange_strong(asked, end_none)) {
    ending_ = false;  // stream 0 has not ended a frame for it: one file
    return true;
  }
  start_after_end_ = true;
  return true;
}

// The stop waits no more; an end-of-file chunk already taken comes and changes nothing.
void disk_writer::forget_end() {
  ending_ = false;
  int asked = end_asked;
  end_request_.compare_exchange_strong(asked, end_none);
}

// Stream 0's TS output wrote nothing since the stop: the file ends where the
// queued chunks do.
void disk_writer::check_end_wait(clock::time_point now) {
  if (!ending_ || now < end_deadline_) return;
  const bool was_recording = config.recording.exchange(0) != 0;  // no chunk gets in after the end
  // Stream 0's end-of-file chunk is queued: it ends the recording.
  if (end_request_.load() == end_none) return;
  forget_end();
  if (!was_recording) return;  // an overflow ended it already; its end is queued
  if (options_.end_wait.count() > 0) puts("record stop: stream 0 wrote no frame, the file ends at its last chunk");
  queue_end_of_file();
}

// Everything queued, and a stop waiting for its last frame, is forgotten;
// nothing opens a file until the next start.
void disk_writer::drop_queue() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    queue_.clear();
    queued_bytes_ = 0;
  }
  new_file_ = false;
  ended_ = true;
  start_after_end_ = false;
  forget_end();
}

void disk_writer::queue_end_of_file() {
  kord::shared_buffer marker;
  marker.header[0] = last_cut_marker;
  append(marker);
}

void disk_writer::await_first_cut() {
  kord::shared_buffer marker;
  marker.header[0] = await_cut_marker;
  append(marker);
}

void disk_writer::abandon_recording(const char* reason) {
  config.recording = 0;
  drop_queue();
  if (file_.is_open()) {
    printf("record stop: %s; closing %s\n", reason, file_.name().c_str());
    if (file_.close() != 0) file_.abandon();
  }
}

void disk_writer::restart_streams() {
  if (options_.restart_streams) {
    options_.restart_streams();
  } else {
    puts("record: stream 0's TS output switched on, restarting the streams");
    RestartStreams();
  }
}

// ---- the clean stop

bool disk_writer::stop_cleanly(std::chrono::milliseconds limit) {
  if (halted_.load()) return true;
  if (!thread_.joinable()) {
    halt();
    return true;
  }
  std::unique_lock<std::mutex> hold(mutex_);
  halt_requested_ = true;
  wake_.notify_one();
  return halted_signal_.wait_for(hold, limit, [this] { return halted_.load(); });
}

bool disk_writer::halting() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return halt_requested_ || halted_.load();
}

void disk_writer::halt() {
  config.recording = 0;
  start_after_end_ = false;  // no start after the last end
  kord::shared_buffer chunk;
  while (take(chunk, false)) write_chunk(chunk);  // what was queued for the file
  if (file_.is_open()) {
    if (int error = file_.close()) {
      printf("record close of %s failed: %s\n", file_.name().c_str(), strerror(error));
      file_.abandon();
    }
    puts("close record file");
  }
  new_file_ = false;
  ended_ = true;
  forget_end();
  if (config.disk_mount.load() != 0) disk_remount_ro();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    halt_requested_ = false;
    halted_ = true;
  }
  halted_signal_.notify_all();
}
