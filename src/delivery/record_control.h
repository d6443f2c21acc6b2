// The recorder's control block: takes requests from other threads (record on
// or off, mount or unmount, hot-plug events) and carries them out, with the
// record button and the recording indicator, in duties that the writer thread
// runs between chunks, timed by the clock:
//   control (about every 50 ms): record request, record button, indicator;
//   disk (about every 3 ms, while anything waits): mount request, one hot-plug event;
//   space (about every 3 s): free space (a low disk stops a recording), a vanished device.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

class disk_writer;

// Hot-plug events kept at most; more than that and the disks are looked at afresh.
constexpr size_t hotplug_event_limit = 16;

class record_control {
 public:
  explicit record_control(disk_writer& writer) : writer_(writer) {}
  record_control(const record_control&) = delete;
  record_control& operator=(const record_control&) = delete;

  // Any thread. One word per request, so the value and its flag never part.
  void request_record(uint32_t value) { pending_record_.store(value ? 1 : 0); }
  void request_mount(uint32_t value) { pending_mount_.store(value ? 1 : 0); }
  void add_hotplug(int inserted, int is_usb);
  void hotplug_lost();
  bool disk_work_waiting() const;

  // The writer thread.
  void control_duty();
  void disk_duty();
  void space_duty();
  // Starts or stops recording to match `record`.
  void apply_record_setting();

 private:
  struct hotplug_event {
    int inserted;
    int is_usb;
  };

  void start_recording();
  bool refuse_start();
  void poll_record_button();
  void on_removal(int is_usb);
  void rescan_disks();

  disk_writer& writer_;
  std::atomic<int32_t> pending_record_{-1};  // -1 none, else the value
  std::atomic<int32_t> pending_mount_{-1};
  int button_history_[3] = {0, 0, 0};  // oldest first

  mutable std::mutex hotplug_lock_;
  std::deque<hotplug_event> hotplug_events_;
  bool rescan_ = false;  // events were lost
};
