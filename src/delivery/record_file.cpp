/*
 * Writes one recording file through a 64 KiB buffer: open() creates a new name from the local
 * time, append() gathers small pieces and sends large ones straight to the disk, and close() or
 * abandon() ends the file. Every write to the descriptor goes through write_all(). After a
 * failure, abandon() trims any partial packet off the end.
 */
#include "delivery/record_file.h"

#include "platform/platform.h"
#include "platform/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// A recording passes 2 GiB long before its 4 GiB limit: a 32-bit off_t would
// end it with EFBIG there.
static_assert(sizeof(off_t) >= 8, "record_file needs 64-bit file offsets (_FILE_OFFSET_BITS=64)");

namespace {

// Few, large writes: a USB stick or SD card is far faster that way.
constexpr size_t buffer_bytes = 64 * 1024;
constexpr int max_name_suffix = 999;

// Fixed-width, zero-padded fields, so the names sort in time order.
std::string time_name(time_t when) {
  struct tm local {};
  localtime_r(&when, &local);
  char text[32];
  snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace

record_file::~record_file() {
  if (fd_ >= 0 && close() != 0) abandon();
}

int record_file::open(const std::string& dir, time_t when) {
  // A file still open is closed first; if its flush fails, it is cut back to whole packets
  // instead.
  if (fd_ >= 0 && close() != 0) abandon();
  const std::string base = dir + time_name(when);
  // Suffix 0 adds nothing, then "_1" up to "_999", so at most 1000 files can share one second.
  // O_EXCL makes a taken name fail with EEXIST instead of being overwritten, and any other error
  // ends the search.
  for (int suffix = 0; suffix <= max_name_suffix; ++suffix) {
    std::string name = base + (suffix ? "_" + std::to_string(suffix) : std::string()) + ".ts";
    int fd = platform::open_path(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return errno;
    fd_ = fd;
    name_ = name;
    size_ = 0;
    pending_.clear();
    pending_.reserve(buffer_bytes);
    return 0;
  }
  return EEXIST;
}

int record_file::write_all(const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = platform::write_file(fd_, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

int record_file::append(const uint8_t* data, size_t length) {
  if (fd_ < 0) return EBADF;
  size_ += length;
  // Example: 60000 bytes pending plus 10000 more make 70000, past 65536, so the 60000 are written
  // and the 10000 buffered. A piece of 65536 bytes or more goes to write_all() right after the
  // flush.
  if (pending_.size() + length < buffer_bytes) {
    pending_.insert(pending_.end(), data, data + length);
    return 0;
  }
  int error = flush();
  if (error) return error;
  if (length >= buffer_bytes) return write_all(data, length);
  pending_.insert(pending_.end(), data, data + length);
  return 0;
}

int record_file::flush() {
  if (fd_ < 0) return EBADF;
  int error = write_all(pending_.data(), pending_.size());
  pending_.clear();
  return error;
}

int record_file::close() {
  if (fd_ < 0) return 0;
  // On a failed flush the descriptor stays open, so abandon() can still trim and close it.
  if (int error = flush()) return error;
  int result = ::close(fd_);
  fd_ = -1;
  return result == 0 ? 0 : errno;
}

void record_file::abandon() {
  if (fd_ < 0) return;
  pending_.clear();
  struct stat st {};
  // Example: a 1000-byte file holds five 188-byte packets (940 bytes) and 60 more bytes; it is cut
  // to 940.
  if (fstat(fd_, &st) == 0 && st.st_size % static_cast<off_t>(ts_packet_size) != 0) {
    if (ftruncate(fd_, st.st_size - st.st_size % static_cast<off_t>(ts_packet_size)) != 0)
      printf("cannot cut %s back to whole packets\n", name_.c_str());
  }
  ::close(fd_);
  fd_ = -1;
}
