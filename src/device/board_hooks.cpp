/*
 * Each display hook hands its argument back unchanged; only the recording state and the record
 * button go to the platform's indicator and button functions.
 */
#include "device/board_hooks.h"

#include "platform/storage.h"

const char* board_show_ip(const char* address) { return address; }

time_t board_show_time(time_t now) { return now; }

int board_show_ping_status(int status) { return status; }

const char* board_show_wifi_status(const char* second_line, const char*) { return second_line; }

int board_show_recording(int recording) {
  // Any nonzero value lights the indicator.
  platform::show_recording_indicator(recording != 0);
  return recording;
}

int board_show_publish_state(int stream) { return stream; }

int board_show_modem_link(int up) { return up; }

int board_show_wifi_link(int up) { return up; }

int board_read_record_button() { return platform::record_button_level(); }
