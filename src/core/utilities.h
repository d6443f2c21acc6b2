// Small helpers shared across the program: start time and uptime, date and time
// texts, the program's folder, file and line reading, XML elements, printing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

// Start time (wall-clock second of the last set_start_time) and uptime.
time_t set_start_time();
time_t get_start_time();
uint32_t get_uptime_seconds();
// "YYYY-MM-DD hh:mm:ss" counting years, months and days of the elapsed time from 0.
const char* get_uptime_text();
const char* get_uptime_text(time_t now);

// Local date and time texts. Each function returns its own per-thread 128-byte
// buffer, overwritten by the next call of the same function on that thread.
const char* get_local_time_text();
const char* get_local_time_text(const struct tm& local);
// GBK text: 2024年06月01日 星期六 12:34:56
const char* get_osd_time_text();
const char* get_osd_time_text(const struct tm& local);
const char* get_clock_text();
const char* get_clock_text(const struct tm& local);
// GBK weekday name; 1 to 6 Monday to Saturday, anything else Sunday.
const char* weekday_name(int index);

// Minutes since local midnight; -1 while the clock shows an implausible date
// (2017 or earlier, or January to May 2018).
int get_minutes_of_day();
int get_minutes_of_day(const struct tm& local);

// The program's folder with a trailing '/', from /proc/self/exe; "" on failure.
std::string read_exe_dir();
// The cached program folder, or the working folder when it cannot be found.
std::string get_exe_path();
// The whole file (path opened as given); "" when it cannot be opened.
std::string load_text_file(const std::string& path);
// Appends every line, without its line feed and a carriage return before it.
void split_text_lines(const char* bytes, size_t length, std::vector<std::string>& lines);

// The text with its ASCII letters in lower case.
std::string ascii_lower(std::string text);

// Length of the well-formed UTF-8 character at pos (1 to 4), 0 when the bytes
// there are no such character (broken, overlong, surrogate, past the end).
size_t utf8_char_length(const std::string& text, size_t pos);
// Each of < > & ' " replaced by its entity; broken UTF-8 and the control
// characters XML cannot hold replaced by U+FFFD, so the document stays parseable.
std::string xml_escape(const std::string& value);
// <tag>escaped value</tag>\r\n
void write_xml_element(std::ostream& out, const std::string& tag, const std::string& value);
template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
void write_xml_element(std::ostream& out, const std::string& tag, T value) {
  write_xml_element(out, tag, std::to_string(value));
}

// printf through a 2048-byte buffer; returns printf's result.
int print_formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X" of six bytes.
std::string format_mac(const uint8_t mac[6]);
