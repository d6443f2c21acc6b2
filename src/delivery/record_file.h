// One recording file on the disk: created new (never over an earlier one),
// filled in whole TS packets through a buffer of its own, and on a failure cut
// back to its last whole packet so that what stays on the disk plays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

constexpr size_t ts_packet_size = 188;

class record_file {
 public:
  record_file() = default;
  ~record_file();
  record_file(const record_file&) = delete;
  record_file& operator=(const record_file&) = delete;

  // Creates "<dir>YYYYMMDD_HHMMSS.ts" after the local time `when`, or with "_1",
  // "_2", ... before ".ts" when that name is taken. 0, or the errno.
  int open(const std::string& dir, time_t when);
  bool is_open() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }
  // Bytes appended so far, written or still buffered.
  uint64_t size() const { return size_; }

  // 0, or the errno of a write that failed (the file stays open for abandon()).
  int append(const uint8_t* data, size_t length);
  // Writes the buffer out; 0 or the errno.
  int flush();
  // Flushes and closes; 0, or the errno. A failed flush leaves the file open
  // for abandon(); a failed close has closed it.
  int close();
  // After a failure: cuts the file back to its last whole packet and closes it.
  void abandon();

 private:
  int write_all(const uint8_t* data, size_t length);

  int fd_ = -1;
  std::string name_;
  std::vector<uint8_t> pending_;
  uint64_t size_ = 0;
};
