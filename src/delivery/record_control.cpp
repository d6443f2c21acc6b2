#include "delivery/record_control.h"

#include "core/config.h"
#include "delivery/disk_writer.h"
#include "device/board_hooks.h"
#include "device/storage.h"

#include <cstdio>

namespace {

constexpr uint32_t mjpeg_codec = 1002;

}  // namespace

void record_control::add_hotplug(int inserted, int is_usb) {
  {
    std::lock_guard<std::mutex> hold(hotplug_lock_);
    if (hotplug_events_.size() < hotplug_event_limit) {
      hotplug_events_.push_back({inserted, is_usb});
    } else {
      // Too many to keep: what matters is which disks are there now.
      hotplug_events_.clear();
      rescan_ = true;
    }
  }
  writer_.wake();
}

void record_control::hotplug_lost() {
  {
    std::lock_guard<std::mutex> hold(hotplug_lock_);
    hotplug_events_.clear();
    rescan_ = true;
  }
  writer_.wake();
}

bool record_control::disk_work_waiting() const {
  if (pending_mount_.load() >= 0) return true;
  std::lock_guard<std::mutex> hold(hotplug_lock_);
  return rescan_ || !hotplug_events_.empty();
}

void record_control::control_duty() {
  int32_t wanted = pending_record_.exchange(-1);
  if (wanted >= 0) {
    config.record = static_cast<uint32_t>(wanted);
    if (wanted) config.slow = 0;
    apply_record_setting();
  }
  poll_record_button();
  board_show_recording(config.recording.load() != 0);
}

// A press is a 1 between two 0s among the last three distinct levels.
void record_control::poll_record_button() {
  int level = board_read_record_button();
  if (level == button_history_[2]) return;
  button_history_[0] = button_history_[1];
  button_history_[1] = button_history_[2];
  button_history_[2] = level;
  if (button_history_[0] != 0 || button_history_[1] != 1 || button_history_[2] != 0) return;
  printf("record_button %d\n", 0);
  config.record = config.record.load() ? 0 : 1;
  apply_record_setting();
}

void record_control::disk_duty() {
  int32_t mount = pending_mount_.exchange(-1);
  if (mount == 1) ensure_disk_mounted();
  // While recording an unmount request is dropped.
  if (mount == 0 && config.recording.load() == 0) umount_disk();

  hotplug_event event{};
  bool have = false, rescan = false;
  {
    std::lock_guard<std::mutex> hold(hotplug_lock_);
    std::swap(rescan, rescan_);
    if (!rescan && !hotplug_events_.empty()) {
      event = hotplug_events_.front();
      hotplug_events_.pop_front();
      have = true;
    }
  }
  if (rescan) {
    rescan_disks();
  } else if (have && event.inserted) {
    printf("insert %d\n", event.is_usb);
    ensure_disk_mounted();
  } else if (have) {
    printf("remove %d\n", event.is_usb);
    // Only the kind that is mounted (or was last) matters.
    if (static_cast<uint32_t>(event.is_usb) == config.is_usb.load()) on_removal(event.is_usb);
  }
}

// The mounted disk went: its file is closed whole before the unmount, which an
// open file would make fail; then any other present disk is mounted.
void record_control::on_removal(int is_usb) {
  writer_.abandon_recording(is_usb ? "the USB disk was removed" : "the SD card was removed");
  if (config.disk_mount.load() != 0) umount_disk();
  request_record(0);
  ensure_disk_mounted();
}

// After lost events: a mounted disk whose device went is handled as removed,
// and a disk that came while none was mounted gets mounted.
void record_control::rescan_disks() {
  if (config.disk_mount.load() != 0 && disk_device_gone()) {
    on_removal(static_cast<int>(config.is_usb.load()));
  } else if (config.disk_mount.load() == 0) {
    ensure_disk_mounted();
  }
}

// The free space is measured while idle too: the status shows it, and `full`
// follows it both ways there (space freed on the disk clears it).
void record_control::space_duty() {
  if (config.disk_mount.load() != 0) {
    if (config.recording.load() == 0) {
      update_disk_space();
    } else if (check_disk_space() != 0) {
      puts("record stop: less than 300 MiB free on the disk");
      request_record(0);
    }
  }
  if (config.disk_mount.load() != 0 && disk_device_gone()) {
    on_removal(static_cast<int>(config.is_usb.load()));
  } else {
    check_disk_removed();
  }
}

void record_control::apply_record_setting() {
  const bool wanted = config.record.load() != 0;
  const bool active = config.recording.load() != 0 && !writer_.ending();
  if (wanted && !active) {
    start_recording();
  } else if (!wanted && active) {
    writer_.end_recording();
  }
}

// Starts that could only show recording with nothing ever written.
bool record_control::refuse_start() {
  if (writer_.halting()) {
    puts("record refused: the recorder has been shut down");
    return true;
  }
  if (config.group[0].stream[0].venc_codec == mjpeg_codec) {
    puts("record refused: stream 0 is MJPEG, which has no TS output to record");
    return true;
  }
  return false;
}

void record_control::start_recording() {
  if (refuse_start()) return;
  if (writer_.take_back_end()) return;  // a stop still waits: one file, or the start follows its end
  bool restart = false;
  {
    std::lock_guard<std::recursive_mutex> hold(config_mutex());
    stream_config& main_stream = config.group[0].stream[0];
    if (main_stream.http_ts_enable == 0) {
      main_stream.http_ts_enable = 1;  // in memory only: the recorder needs stream 0's TS output
      restart = true;
    }
  }
  if (restart) writer_.restart_streams();
  ensure_disk_mounted();
  printf("goto_recording %d %d %d %d\n", static_cast<int>(config.exist.load()), static_cast<int>(config.unformat.load()),
         static_cast<int>(config.full.load()), static_cast<int>(config.slow.load()));
  bool ready = config.exist.load() && !config.unformat.load() && !config.full.load() && !config.slow.load();
  if (ready && disk_remount_rw() != 0) {
    printf("record refused: %s cannot be made writable\n", disk_mount_dir);
    ready = false;
  }
  if (!ready) {
    if (config.disk_mount.load() != 0) disk_remount_ro();
    return;
  }
  config.last_split_time = 0;
  writer_.await_first_cut();
  config.recording = 1;
}
