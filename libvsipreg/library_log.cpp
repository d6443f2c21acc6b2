/*
 * Appends each log line to a per-day file in the first of two card folders that opens, truncating
 * the file once it passes 16 MiB, and also prints the line to standard output. Every call opens
 * and closes the file, so no descriptor is held between calls.
 */
#include "library_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr off_t log_size_limit = 16 * 1024 * 1024;
constexpr const char* card_folders[] = {"/sdcard", "/storage/sdcard0"};

bool local_now(std::tm& out) {
  std::time_t now = std::time(nullptr);
  return localtime_r(&now, &out) != nullptr;
}

// The first of the two card folders that takes the file; -1 when neither does.
int open_log(const std::string& day, int extra_flags) {
  for (const char* folder : card_folders) {
    int fd = ::open(log_file_path(folder, day).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0644);
    if (fd >= 0) return fd;
  }
  return -1;
}

void append_line(const std::string& day, const std::string& line) {
  int fd = open_log(day, O_APPEND);
  struct stat st {};
  // Past the limit the file is reopened with O_TRUNC and without O_APPEND, so it restarts empty
  // and this line becomes its first.
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > log_size_limit) {
    ::close(fd);
    fd = open_log(day, O_TRUNC);
  }
  if (fd < 0) return;
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;  // a lost file line still has its printed copy
  ::close(fd);
}

}  // namespace

std::string time_text(const std::tm& t) {
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string day_text(const std::tm& t) {
  char text[32];
  snprintf(text, sizeof text, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return text;
}

std::string get_time() {
  std::tm t {};
  // When localtime_r fails, the time text falls back to a date alone.
  return local_now(t) ? time_text(t) : "1900-01-01";
}

std::string get_day() {
  std::tm t {};
  return local_now(t) ? day_text(t) : "1900-01-01";
}

std::string log_file_path(const char* folder, const std::string& day) {
  std::string path = std::string(folder) + "/libsip." + day + ".log";
  const char* root = std::getenv("ENCODERD_ROOT");
  // For example, ENCODERD_ROOT=/tmp/root puts the file at "/tmp/root/sdcard/libsip.<day>.log"; an
  // empty value counts as unset.
  return root && *root ? root + path : path;
}

void log_info(const char* format, ...) {
  std::string day = get_day();
  // vsnprintf cuts the message at 2047 characters and always terminates it.
  char message[2048] = {};
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::string line = get_time() + " " + message + "\r\n";
  append_line(day, line);
  printf("%s", line.c_str());
  fflush(stdout);
}
