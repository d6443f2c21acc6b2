/*
 * Shared helpers: uptime and clock texts, the executable's directory, whole-file reading, line
 * splitting, ASCII lowercasing, UTF-8 checking with XML escaping, bounded printing and MAC
 * formatting. Each time text is built in a thread_local buffer of its own function, so the
 * returned pointer stays valid until the same thread calls that function again. Each overload
 * taking no struct tm reads local time once and returns a zero text when the conversion fails.
 * xml_escape passes only sequences that utf8_char_length accepts and puts U+FFFD for the rest, so
 * element values carry no raw markup characters.
 */
#include "core/utilities.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

constexpr size_t text_size = 128;
constexpr char zero_time_text[] = "0000-00-00 00:00:00";

// Stays 0 until set_start_time runs, so uptime is then counted from the epoch.
std::atomic<time_t> g_start_time{0};

std::mutex g_exe_dir_lock;
std::string g_exe_dir;

bool local_now(struct tm& local) {
  time_t now = time(nullptr);
  return localtime_r(&now, &local) != nullptr;
}

}  // namespace

time_t set_start_time() {
  time_t now = time(nullptr);
  g_start_time = now;
  return now;
}

time_t get_start_time() { return g_start_time; }

uint32_t get_uptime_seconds() { return static_cast<uint32_t>(time(nullptr) - g_start_time); }

const char* get_uptime_text() { return get_uptime_text(time(nullptr)); }

const char* get_uptime_text(time_t now) {
  thread_local char text[text_size];
  time_t elapsed = now - g_start_time;
  if (elapsed < 0) elapsed = 0;  // the clock went back; the supervision resets the start
  struct tm parts {};
  if (!gmtime_r(&elapsed, &parts)) {
    snprintf(text, sizeof text, "%s", zero_time_text);
    return text;
  }
  // The elapsed seconds are read as a date after the epoch with 1970, January and day 1 taken off:
  // 90061 seconds is 1970-01-02 01:01:01 and gives "0000-00-01 01:01:01"; 40 days gives
  // "0000-01-09 00:00:00", so months are calendar months.
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year - 70, parts.tm_mon,
           parts.tm_mday - 1, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

const char* get_local_time_text() {
  struct tm local {};
  if (local_now(local)) return get_local_time_text(local);
  // A buffer apart from the formatting overload's, so a failure does not overwrite a text that
  // overload returned earlier to this thread.
  thread_local char failed[text_size];
  snprintf(failed, sizeof failed, "%s", zero_time_text);
  return failed;
}

const char* get_local_time_text(const struct tm& local) {
  thread_local char text[text_size];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

const char* get_osd_time_text() {
  struct tm local {};
  if (local_now(local)) return get_osd_time_text(local);
  thread_local char failed[text_size];
  snprintf(failed, sizeof failed, "%s", zero_time_text);
  return failed;
}

// Year, month and day each followed by its GBK character (nian, yue, ri).
const char* get_osd_time_text(const struct tm& local) {
  // The weekday text comes from weekday_name with tm_wday.
  thread_local char text[text_size];
  snprintf(text, sizeof text, "%04d\xc4\xea%02d\xd4\xc2%02d\xc8\xd5 %s %02d:%02d:%02d",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, weekday_name(local.tm_wday),
           local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

const char* get_clock_text() {
  struct tm local {};
  if (local_now(local)) return get_clock_text(local);
  thread_local char failed[text_size];
  snprintf(failed, sizeof failed, "00:00:00");
  return failed;
}

const char* get_clock_text(const struct tm& local) {
  thread_local char text[text_size];
  snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

const char* weekday_name(int index) {
  // "Xingqi" followed by the day's numeral, in GBK.
  static const char* const names[] = {
      "\xd0\xc7\xc6\xda" "\xc8\xd5",  // Sunday
      "\xd0\xc7\xc6\xda" "\xd2\xbb", "\xd0\xc7\xc6\xda" "\xb6\xfe", "\xd0\xc7\xc6\xda" "\xc8\xfd",
      "\xd0\xc7\xc6\xda" "\xcb\xc4", "\xd0\xc7\xc6\xda" "\xce\xe5", "\xd0\xc7\xc6\xda" "\xc1\xf9",
  };
  // Any index outside 1..6, 0 and 7 included, gives entry 0.
  return names[index >= 1 && index <= 6 ? index : 0];
}

int get_minutes_of_day() {
  struct tm local {};
  return local_now(local) ? get_minutes_of_day(local) : -1;
}

int get_minutes_of_day(const struct tm& local) {
  int year = local.tm_year + 1900;
  // Returns -1 for any year up to 2017 and for January to May of 2018; otherwise 13:45 gives 13 *
  // 60 + 45 = 825.
  if (year <= 2017 || (year == 2018 && local.tm_mon < 5)) return -1;
  return local.tm_hour * 60 + local.tm_min;
}

std::string read_exe_dir() {
  char path[1024];
  // readlink does not null-terminate; a length that fills the buffer may be truncated, so it is
  // refused.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length < 0 || length >= static_cast<ssize_t>(sizeof path)) return "";
  std::string dir(path, static_cast<size_t>(length));
  size_t slash = dir.rfind('/');
  // The directory keeps its trailing slash: "/a/b/prog" gives "/a/b/"; a target without a slash
  // gives "".
  return slash == std::string::npos ? "" : dir.substr(0, slash + 1);
}

std::string get_exe_path() {
  {
    std::lock_guard<std::mutex> hold(g_exe_dir_lock);
    // The directory is cached once found; while it is empty, every call tries readlink again under
    // the lock.
    if (g_exe_dir.empty()) g_exe_dir = read_exe_dir();
    if (!g_exe_dir.empty()) return g_exe_dir;
  }
  puts("get_exe_path err");
  // The fallback is the working directory, without a trailing slash, or "" when getcwd fails; it
  // is not cached.
  char cwd[512];
  return getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
}

std::string load_text_file(const std::string& path) {
  std::string text;
  FILE* file = fopen(path.c_str(), "rbe");
  if (!file) return text;
  char chunk[1024];
  size_t got;
  // A short read ends the loop, at end of file or on a read error alike, so a missing, empty or
  // failing file all come back as an empty or partial string.
  do {
    got = fread(chunk, 1, sizeof chunk, file);
    text.append(chunk, got);
  } while (got == sizeof chunk);
  fclose(file);
  return text;
}

void split_text_lines(const char* bytes, size_t length, std::vector<std::string>& lines) {
  size_t start = 0;
  // Splits on line feeds and drops one carriage return before each; a trailing piece is kept only
  // when not empty, and lines are appended without clearing: "a\r\nb\n\n" adds "a", "b" and "".
  for (size_t pos = 0; pos <= length; ++pos) {
    bool at_end = pos == length;
    if (!at_end && bytes[pos] != '\n') continue;
    size_t end = pos;
    if (end > start && bytes[end - 1] == '\r') --end;
    if (!at_end || end > start) lines.emplace_back(bytes + start, end - start);
    start = pos + 1;
  }
}

// Bytes from 0x80 up are left alone, so UTF-8 text keeps its multibyte characters.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

size_t utf8_char_length(const std::string& text, size_t pos) {
  auto byte = [&](size_t at) -> unsigned { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u; };
  auto tail = [&](size_t at) { return (byte(at) & 0xC0u) == 0x80u; };
  // Returns the byte count of a well-formed character at pos, or 0 for a bad lead byte, a missing
  // or wrong continuation byte, an overlong form, a surrogate or a code point past U+10FFFF;
  // byte() reads 0 past the end, so a truncated sequence fails tail(). C3 A9 gives 2, E0 80 80
  // gives 0.
  const unsigned lead = byte(pos);
  if (pos >= text.size()) return 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return tail(pos + 1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned second = byte(pos + 1);
    // No overlong forms, no UTF-16 surrogates.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)) return 0;
    return tail(pos + 1) && tail(pos + 2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned second = byte(pos + 1);
    if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) return 0;
    return tail(pos + 1) && tail(pos + 2) && tail(pos + 3) ? 4 : 0;
  }
  return 0;
}

std::string xml_escape(const std::string& value) {
  static const char replacement[] = "\xEF\xBF\xBD";  // U+FFFD
  std::string escaped;
  escaped.reserve(value.size());
  for (size_t pos = 0; pos < value.size();) {
    const char c = value[pos];
    const size_t length = utf8_char_length(value, pos);
    // A bad byte becomes one U+FFFD and the scan moves on by one byte, resyncing at the next valid
    // lead.
    if (length == 0) {
      escaped += replacement;
      ++pos;
      continue;
    }
    // length 3 guarantees both following bytes exist, so the compare and value[pos + 2] stay in
    // range.
    if (length == 3 && static_cast<unsigned char>(c) == 0xEF && value.compare(pos + 1, 1, "\xBF") == 0 &&
        (value[pos + 2] == '\xBE' || value[pos + 2] == '\xBF')) {
      escaped += replacement;  // U+FFFE and U+FFFF are no XML characters
      pos += 3;
      continue;
    }
    if (length > 1) {
      escaped.append(value, pos, length);
      pos += length;
      continue;
    }
    switch (c) {
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '&': escaped += "&amp;"; break;
      case '\'': escaped += "&apos;"; break;
      case '"': escaped += "&quot;"; break;
      default:
        // Control characters other than tab, line feed and carriage return break XML 1.0.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
          escaped += replacement;
        else
          escaped += c;
    }
    ++pos;
  }
  return escaped;
}

void write_xml_element(std::ostream& out, const std::string& tag, const std::string& value) {
  // Only the value is escaped; the tag is written as given.
  out << '<' << tag << '>' << xml_escape(value) << "</" << tag << ">\r\n";
}

// Output longer than 2047 bytes is cut; the result is printf's count for the cut text.
int print_formatted(const char* format, ...) {
  char text[2048] = {};
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return printf("%s", text);
}

// Uppercase hex pairs joined by colons, 17 characters plus the terminator: bytes 0A 1B 2C 3D 4E 5F
// give "0A:1B:2C:3D:4E:5F".
std::string format_mac(const uint8_t mac[6]) {
  char text[18];
  snprintf(text, sizeof text, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3], mac[4],
           mac[5]);
  return text;
}
