// Control of the PC's media SDK stand-in: the simulated inputs and the faults a
// test can inject. Also reachable from outside the process through a control
// socket (see start_control_socket).
#pragma once

#include <cstdint>
#include <string>

namespace media_sim {

struct input_format {
  bool signal = true;
  uint32_t width = 1920;
  uint32_t height = 1080;
  uint32_t frame_rate = 30;
  bool interlaced = false;
};

// The signal arriving at a group's input (0..7). A lock on a signal and every
// change after it are reported as the HDMI receiver would (hdmi_reports.h).
void set_input(int group, const input_format& format);
input_format get_input(int group);
void set_signal(int group, bool present);
// What a receiver tells a monitor that subscribes: the current report of every
// input it is locked on (called when the monitor's socket opens).
void report_locked_inputs();

// A stalled encoder channel produces nothing until released.
void stall_encoder(int venc_chn, bool stalled);

// The next `count` calls of the SDK function named (e.g. "HI_MPI_VENC_GetStream")
// return `code` instead of doing their work.
void fail_call(const std::string& function, int32_t code, int count = 1);
void clear_failures();

// Observations for tests.
uint64_t frames_encoded(int venc_chn);
uint64_t frames_dropped(int venc_chn);
bool user_picture_enabled(int group);
bool venc_channel_exists(int venc_chn);

// Text commands, one per line, on a Unix stream socket at the given path:
//   input <group> <width> <height> <rate> <p|i>   signal <group> on|off
//   stall <chn> on|off   fail <function> <code> [count]   clear
// and those of the disk stand-in (platform/host/disk_stand_in.h).
// Each command is answered "ok" or "error: <reason>".
bool start_control_socket(const std::string& path);
// Closes the control socket and removes its file.
void stop_control_socket();

// Back to the power-on state (tests).
void reset();

}  // namespace media_sim
