/*
 * Checks the plain helpers against fixed inputs: uptime and date texts, minutes of the day,
 * weekday names, line splitting, XML elements, the program folder, whole-file loading and capped
 * printing. Each time helper is called once with a given moment and once without one. With no
 * argument it reads the clock, so those cases check only the text's length. Cases sit in tables
 * and are checked in a loop, with the input printed when a check fails.
 */
#include "core/utilities.h"

#include "platform/platform.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Converts calendar numbers to struct tm offsets: the year counts from 1900 and the month from 0,
// so make_tm(2024, 6, 1, ...) gives tm_year 124 and tm_mon 5. Value-initialisation zeroes every
// field that is not set here.
struct tm make_tm(int year, int month, int day, int hour, int minute, int second, int weekday = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_wday = weekday;
  return t;
}

}  // namespace

TEST(utilities, uptime_text_counts_years_months_and_days_from_zero) {
  struct uptime_case {
    time_t elapsed;
    const char* text;
  };
  // 26 * 3600 is 93600 s, which is one day and two hours. 31 days plus 3661 s reads as one month,
  // zero days and 01:01:01. 365 days reads as one year. A moment before the start clamps to all
  // zeros.
  const uptime_case cases[] = {
      {0, "0000-00-00 00:00:00"},
      {26 * 3600, "0000-00-01 02:00:00"},
      {31 * 86400 + 3661, "0000-01-00 01:01:01"},
      {365 * 86400 + 59, "0001-00-00 00:00:59"},
      {-5, "0000-00-00 00:00:00"},
  };
  // The start time that is set is the one read back, and the uptime taken at once is at most one
  // second.
  time_t start = set_start_time();
  EXPECT_EQ(get_start_time(), start);
  EXPECT_LE(get_uptime_seconds(), 1u);
  for (const auto& c : cases) EXPECT_STREQ(get_uptime_text(start + c.elapsed), c.text) << c.elapsed;
  // Without an argument the text uses the current moment, so only its fixed width of 19 characters
  // is checked.
  EXPECT_EQ(std::string(get_uptime_text()).size(), 19u);
}

TEST(utilities, minutes_of_day_refuse_the_start_up_default_date) {
  struct minutes_case {
    struct tm local;
    int minutes;
  };
  // Dates before 2018-06-01 give -1. Otherwise the result is hour * 60 + minute: 12:34 gives 754
  // and 23:59:59 gives 1439, because seconds are dropped.
  const minutes_case cases[] = {
      {make_tm(2018, 3, 22, 12, 34, 0), -1},
      {make_tm(2018, 5, 31, 23, 59, 0), -1},
      {make_tm(2017, 12, 31, 10, 0, 0), -1},
      {make_tm(2018, 6, 1, 12, 34, 0), 754},
      {make_tm(2024, 1, 1, 0, 0, 0), 0},
      {make_tm(2019, 1, 1, 23, 59, 59), 1439},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_minutes_of_day(c.local), c.minutes) << c.local.tm_year + 1900 << "-" << c.local.tm_mon + 1;
}

TEST(utilities, time_texts_of_a_given_moment) {
  struct tm moment = make_tm(2024, 6, 1, 12, 34, 56, 6);
  EXPECT_STREQ(get_local_time_text(moment), "2024-06-01 12:34:56");
  EXPECT_STREQ(get_clock_text(moment), "12:34:56");
  // The weekday part of this text follows tm_wday, which is 6 here; the clock part matches
  // get_clock_text.
  EXPECT_STREQ(get_osd_time_text(moment),
               "2024\xc4\xea" "06\xd4\xc2" "01\xc8\xd5 \xd0\xc7\xc6\xda\xc1\xf9 12:34:56");
  EXPECT_EQ(std::string(get_local_time_text()).size(), 19u);
  EXPECT_EQ(std::string(get_clock_text()).size(), 8u);
}

TEST(utilities, weekday_names_are_gbk_with_sunday_for_anything_else) {
  // Every weekday name starts with this prefix. Indices 1 to 6 get their own suffix, and 0, 7 and
  // -1 all get the suffix of 0.
  const std::string xingqi = "\xd0\xc7\xc6\xda";
  struct weekday_case {
    int index;
    const char* day;
  };
  const weekday_case cases[] = {
      {1, "\xd2\xbb"}, {2, "\xb6\xfe"}, {3, "\xc8\xfd"}, {4, "\xcb\xc4"}, {5, "\xce\xe5"},
      {6, "\xc1\xf9"}, {0, "\xc8\xd5"}, {7, "\xc8\xd5"}, {-1, "\xc8\xd5"},
  };
  for (const auto& c : cases) EXPECT_EQ(weekday_name(c.index), xingqi + c.day) << c.index;
}

TEST(utilities, split_text_lines_drops_line_ends_only) {
  struct split_case {
    std::string text;
    std::vector<std::string> lines;
  };
  // CRLF and LF both end a line and an empty line between them is kept. A CR inside a line stays,
  // while a CR at the very end is dropped. A final line end adds no empty line, and empty input
  // adds nothing.
  const split_case cases[] = {
      {"a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"x\ry\n", {"x\ry"}},
      {"tail\r", {"tail"}},
      {"\n", {""}},
      {"", {}},
      {"one\r\n", {"one"}},
  };
  for (const auto& c : cases) {
    // The vector starts with "kept", which shows that lines are appended and the vector is not
    // cleared.
    std::vector<std::string> lines{"kept"};
    split_text_lines(c.text.data(), c.text.size(), lines);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines, expected) << testing::PrintToString(c.text);
  }
}

TEST(utilities, xml_elements_escape_each_special_character_once) {
  struct escape_case {
    std::string value;
    std::string escaped;
  };
  // "&lt;" becomes "&amp;lt;": an existing entity gets its ampersand escaped again and is not
  // passed through.
  const escape_case cases[] = {
      {"a<b", "a&lt;b"},         {"x > y", "x &gt; y"}, {"R&D", "R&amp;D"},
      {"'q\"", "&apos;q&quot;"}, {"&lt;", "&amp;lt;"},  {"plain", "plain"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    write_xml_element(out, "v", c.value);
    EXPECT_EQ(out.str(), "<v>" + c.escaped + "</v>\r\n") << c.value;
  }
  std::ostringstream number;
  // The integer form writes the signed decimal. Every element ends in CRLF.
  write_xml_element(number, "tid", -42);
  EXPECT_EQ(number.str(), "<tid>-42</tid>\r\n");
}

TEST(utilities, program_folder_ends_with_a_slash) {
  // The folder must be absolute with a trailing slash, and get_exe_path returns the same string.
  std::string dir = read_exe_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(get_exe_path(), dir);
}

TEST(utilities, load_text_file_reads_whole_binary_files) {
  struct file_case {
    size_t size;
  };
  // The bytes i % 251 include zeros, so the load must not stop at a NUL. The sizes include 0 and
  // values around 1024 and 2048.
  const file_case cases[] = {{0}, {1}, {1024}, {2048}, {3001}};
  for (const auto& c : cases) {
    std::string contents(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) contents[i] = static_cast<char>(i % 251);
    sandbox::write("/tmp/load_text_file.bin", contents);
    EXPECT_EQ(load_text_file(platform::map_path("/tmp/load_text_file.bin")), contents) << c.size;
  }
  sandbox::remove("/tmp/load_text_file.bin");
  // Once the file is removed, loading it gives an empty string.
  EXPECT_EQ(load_text_file(platform::map_path("/tmp/load_text_file.bin")), "");
}

TEST(utilities, print_formatted_prints_at_most_2047_characters) {
  testing::internal::CaptureStdout();
  // "port=554\n" is 9 characters, and the return value is the count printed.
  EXPECT_EQ(print_formatted("%s=%d\n", "port", 554), 9);
  // A 3000-character result is cut to 2047, as the captured output confirms.
  EXPECT_EQ(print_formatted("%s", std::string(3000, 'z').c_str()), 2047);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "port=554\n" + std::string(2047, 'z'));
}
