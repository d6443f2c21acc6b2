// The library's progress log: one time-stamped line per call, appended to a
// daily file on the SD card and printed on standard output.
#pragma once

#include <ctime>
#include <string>

// Local time as "YYYY-MM-DD hh:mm:ss" and the local date as "YYYY-MM-DD".
std::string get_time();
std::string get_day();

// The same texts for a given broken-down time.
std::string time_text(const std::tm& t);
std::string day_text(const std::tm& t);

// "/sdcard/libsip.<day>.log" style names, placed under $ENCODERD_ROOT when it
// is set (the sandbox root of a PC build), else used as they stand.
std::string log_file_path(const char* folder, const std::string& day);

void log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
