// Where other parts report states to a front-panel display. This board has no
// display: every hook does nothing and returns its argument, except the record
// button and the recording indicator, which the platform reads and shows (a
// constant 0 and nothing on this board; a stand-in on a PC).
#pragma once

#include <ctime>

const char* board_show_ip(const char* address);
time_t board_show_time(time_t now);
int board_show_ping_status(int status);
const char* board_show_wifi_status(const char* second_line, const char* first_line);
int board_show_recording(int recording);
int board_show_publish_state(int stream);
int board_show_modem_link(int up);
int board_show_wifi_link(int up);
// Level of the record button, 0 or 1.
int board_read_record_button();
