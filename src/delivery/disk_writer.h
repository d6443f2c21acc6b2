// The TS recorder of stream 0. The TS fan-out offers every chunk here; while
// recording, stream 0's chunks queue up and the "disk.writer" thread writes
// them into files on the disk at "/tmp/disk/", a new file after every
// end-of-file chunk (a chunk without data). Every other action on the disk
// (mounting, remounts, starting and stopping, hot-plug events, the record
// button) runs on that same thread through record_control, so none of them
// ever races a file write.
#pragma once

#include "core/kord_buffer.h"
#include "delivery/record_control.h"
#include "delivery/record_file.h"
#include "device/usb_monitor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Queued bytes up to which a chunk is still taken (10 MiB).
constexpr uint32_t record_queue_limit = 10485760;
// FAT keeps files below 4 GiB: a file ends before it would pass this size.
constexpr uint64_t record_file_limit = 0xFFFFFFFFull;

struct disk_writer_options {
  uint64_t file_limit = record_file_limit;
  // Tests drive a writer without a thread through run_pending().
  bool start_thread = true;
  // Full restart of the media pipeline (when stream 0's TS output must come on).
  std::function<void()> restart_streams;
  // How long a stop waits for stream 0's TS output to hand over its last whole
  // frame; a stream that writes nothing meanwhile ends where its chunks end.
  std::chrono::milliseconds end_wait{1000};
};

class disk_writer {
 public:
  explicit disk_writer(disk_writer_options options = {});
  // Stops the thread and closes an open file (no remount: see stop_cleanly).
  ~disk_writer();
  disk_writer(const disk_writer&) = delete;
  disk_writer& operator=(const disk_writer&) = delete;

  // The process-wide recorder (nothing happens before start_disk):
  // one TS chunk of a stream; a null `data` is an end-of-file chunk.
  static void push(int stream, const uint8_t* data, uint32_t length);
  // The user's choice from the web interface ("file_record", "mount_disk"):
  // 1 or 0, carried out on the writer thread within about 50 ms.
  static void set_record(uint32_t value);
  static void set_mount(uint32_t value);
  // A device event of the hot-plug thread, and its report of lost events.
  static void on_hotplug(int inserted, int is_usb);
  static void on_hotplug_lost();
  // Asked by stream 0's TS output at each write; true once per stop, and only
  // while recording: the output then flushes its muxer and sends its
  // end-of-file chunk at once, so the file ends on a whole frame.
  static bool end_requested();

  // This instance's side of the calls above.
  void offer(int stream, const uint8_t* data, uint32_t length);
  record_control& control() { return control_; }

  // Ends recording for a reboot or shutdown: writes what is queued, closes the
  // file, syncs and remounts the disk read-only; no recording starts after it.
  // False when the writer did not finish within the time given.
  bool stop_cleanly(std::chrono::milliseconds limit);
  bool halted() const { return halted_.load(); }
  // A clean stop was asked for or is done: no recording starts any more.
  bool halting() const;

  // Threadless writers (tests): writes every queued chunk, then runs every
  // duty once, in their order.
  void run_pending();

  uint32_t queued_bytes() const;
  // The most ever queued, for the benchmark.
  uint32_t peak_queued_bytes() const { return peak_bytes_.load(); }
  uint64_t chunks_written() const { return chunks_written_.load(); }

  // Used by record_control on the writer thread.
  // Ends the recording after the last whole frame (see end_requested).
  void end_recording();
  // A stop still waiting for its last frame.
  bool ending() const { return ending_; }
  // A start while a stop waits: true when the start is taken care of. Before
  // stream 0 took the stop, the stop is taken back and the file goes on; after
  // it, the file ends at stream 0's end-of-file chunk and the start follows
  // there. After an overflow the start goes ahead as from idle.
  bool take_back_end();
  // The end-of-file chunk that ends a recording where the queued chunks end.
  void queue_end_of_file();
  // Drops data until the next end-of-file chunk (a start waits for a key frame).
  void await_first_cut();
  // The disk is going: closes the file now (whole packets only) and forgets
  // what is queued; recording stops.
  void abandon_recording(const char* reason);
  void restart_streams();
  void wake();

 private:
  using clock = std::chrono::steady_clock;

  void run();
  bool take(kord::shared_buffer& chunk, bool wait);
  void append(const kord::shared_buffer& chunk);
  void write_chunk(const kord::shared_buffer& chunk);
  void end_of_file(uint32_t marker);
  bool open_file();
  void file_failed(int error, const char* what);
  void run_due_duties(clock::time_point now, bool all);
  clock::time_point next_wake(clock::time_point now) const;
  void halt();
  void overflow(const char* reason);
  void check_end_wait(clock::time_point now);
  void drop_queue();
  bool take_end_request();
  void forget_end();

  disk_writer_options options_;
  record_control control_;

  mutable std::mutex mutex_;  // queue, byte count, wake-up and halt state
  std::condition_variable wake_;
  std::deque<kord::shared_buffer> queue_;
  uint32_t queued_bytes_ = 0;
  bool woken_ = false;
  bool halt_requested_ = false;
  std::condition_variable halted_signal_;
  std::atomic<uint32_t> peak_bytes_{0};
  std::atomic<uint64_t> chunks_written_{0};

  // A stop's request to stream 0's TS output: asked by end_recording, taken by
  // the output (end_requested), back to none with its end-of-file chunk.
  enum : int { end_none, end_asked, end_taken };
  std::atomic<int> end_request_{end_none};

  // Writer thread only.
  record_file file_;
  bool new_file_ = false;         // the next data chunk opens a file
  bool ended_ = true;             // no file opens until the next start
  bool ending_ = false;           // a stop waits for its last whole frame
  bool start_after_end_ = false;  // a start came after stream 0 took the stop
  clock::time_point next_control_, next_disk_, next_space_, end_deadline_;

  std::atomic<bool> halted_{false};
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Start-up: mounts a present disk, then creates the process-wide recorder and
// starts its thread.
void start_disk();
// Ends and forgets the process-wide recorder (tests).
void stop_disk();
// Makes `writer` the process-wide recorder (tests; null forgets it).
void set_disk_writer(std::shared_ptr<disk_writer> writer);
// The process-wide recorder's clean stop (reboot, shutdown); true when none runs.
bool stop_recorder_cleanly();
// Where the hot-plug thread sends its events: the process-wide recorder.
hotplug_receiver recorder_hotplug_receiver();
