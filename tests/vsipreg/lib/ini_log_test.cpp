// The settings reader, the daily log and the shared map.
#include "ini_reader.h"
#include "library_log.h"
#include "sync_map.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Every test file lives under the folder named by the ENCODERD_ROOT environment variable, and
// log_file_path puts its files under the same root.
std::string root() { return std::getenv("ENCODERD_ROOT"); }

// Reads the whole file in binary mode, so the CRLF endings stay as written.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(ini_reader, loads_key_value_lines) {
  struct row {
    const char* contents;
    int result;
    const char* key;
    const char* value;  // nullptr: absent
  } rows[] = {
      {"a=b\r\n", 1, "a", "b"},
      {"a=b\n", 1, "a", "b"},
      {"a=\n", 1, "a", ""},
      {"a=first\na=second\n", 1, "a", "first"},
      {"=b\nnone\n", -1, "", nullptr},
      {"", -1, "a", nullptr},
  };
  // Each row overwrites the same file and a fresh reader loads it, so no row sees keys left from
  // the one before.
  std::string path = root() + "/test.ini";
  for (const auto& r : rows) {
    std::ofstream(path, std::ios::binary) << r.contents;
    ini_reader reader;
    // A file with no usable pair and an empty file both load as -1; a repeated key keeps its first
    // value, "first".
    EXPECT_EQ(reader.load_ini(path), r.result) << r.contents;
    std::string value;
    // get_value gives 0 and the value for a present key and -1 for an absent one; the line "=b"
    // adds nothing under the empty key.
    EXPECT_EQ(reader.get_value(r.key, value), r.value ? 0 : -1) << r.contents;
    if (r.value) {
      EXPECT_EQ(value, r.value) << r.contents;
    }
  }
  // A file that does not exist also fails with -1.
  ini_reader missing;
  EXPECT_EQ(missing.load_ini(root() + "/missing.ini"), -1);
}

TEST(ini_reader, saves_pairs_in_key_order) {
  ini_reader writer;
  writer.set_value("b", "2");
  writer.set_value("a", "1");
  writer.set_value("b", "3");
  std::string path = root() + "/saved.ini";
  ASSERT_EQ(writer.save_ini(path), 0);
  // The second set_value on "b" replaces its value with "3", and saving writes the pairs sorted by
  // key with CRLF endings, not in insertion order.
  EXPECT_EQ(read(path), "a=1\r\nb=3\r\n");
  EXPECT_EQ(writer.save_ini(root() + "/no/such/folder.ini"), -1);
}

TEST(library_log, time_texts_and_file_name) {
  std::tm t {};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024 and 03.
  EXPECT_EQ(time_text(t), "2024-03-05 07:08:09");
  EXPECT_EQ(day_text(t), "2024-03-05");
  EXPECT_EQ(log_file_path("/sdcard", "2024-03-05"), root() + "/sdcard/libsip.2024-03-05.log");
}

TEST(library_log, lines_are_appended_to_the_days_file) {
  std::string path = log_file_path("/sdcard", get_day());
  unlink(path.c_str());
  log_info("first %d", 1);
  log_info("second");
  std::string contents = read(path);
  // Each line is a 19-character time, a space, the text and CRLF, so two lines take 2 × 20 bytes
  // plus the two texts with their endings.
  ASSERT_EQ(contents.size(), 2 * 20 + std::string("first 1\r\nsecond\r\n").size()) << contents;
  EXPECT_EQ(contents.substr(19, 10), " first 1\r\n");
  EXPECT_EQ(contents.substr(contents.size() - 9), " second\r\n");
}

TEST(library_log, a_file_past_16_mib_starts_again_empty) {
  std::string path = log_file_path("/sdcard", get_day());
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << "old"; }
  // truncate grows the file to one byte past 16 MiB; the next log_info finds it too large and
  // writes the file again from empty.
  ASSERT_EQ(truncate(path.c_str(), 16 * 1024 * 1024 + 1), 0);
  log_info("fresh");
  std::string contents = read(path);
  // 20 bytes of time and space plus "fresh\r\n", which is 7 bytes.
  EXPECT_EQ(contents.size(), 20u + 7u) << "only the new line";
}

TEST(sync_map, reports_replacements_and_absent_keys) {
  sync_map<std::string, int> map;
  // insert gives 0 for a new key and 1 when it replaces the value, which then holds 2.
  EXPECT_EQ(map.insert("a", 1), 0);
  EXPECT_EQ(map.insert("a", 2), 1);
  int value = 0;
  EXPECT_EQ(map.find("a", value), 0);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(map.find_erase("a", value), 0);
  // find_erase removed the key, so a second find_erase and a plain erase both give -1.
  EXPECT_EQ(map.find_erase("a", value), -1);
  EXPECT_EQ(map.erase("a"), -1);
  map.insert("c", 3);
  map.insert("b", 2);
  std::vector<int> all = {9};
  // get_all_val appends in key order after the 9 already there and returns the vector's resulting
  // size, 3, not the two values it added.
  EXPECT_EQ(map.get_all_val(all), 3u);
  EXPECT_EQ(all, (std::vector<int> {9, 2, 3}));
}

}  // namespace
