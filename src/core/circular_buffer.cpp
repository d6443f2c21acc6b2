/*
 * Implements a lock-guarded byte ring over one block from kord::allocate. read_ and write_ are
 * offsets that wrap modulo capacity_, used_ counts stored bytes, and copy_out handles the wrap.
 * Writes either fit whole or fail. double_buffer grows the block and lays the contents out from
 * offset 0. The mutex is recursive, so read can call peek and skip, and callers can hold it across
 * several calls. A failed allocation leaves data_ null, after which writes, reads, peeks, skips
 * and doubling fail.
 */
#include "core/circular_buffer.h"

#include "core/kord_buffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Doubling above this size is worth a line on the console.
constexpr uint64_t double_report_threshold = 10485760;

using guard = std::lock_guard<std::recursive_mutex>;

}  // namespace

circular_buffer::circular_buffer() {
  allocate_block(default_capacity, "circular_buffer::circular_buffer malloc return 0");
}

circular_buffer::circular_buffer(size_t capacity) {
  // A zero capacity means the default.
  allocate_block(capacity ? capacity : default_capacity,
                 "circular_buffer::circular_buffer(size_t) malloc return 0");
}

circular_buffer::~circular_buffer() { std::free(data_); }

void circular_buffer::allocate_block(size_t capacity, const char* failure_message) {
  // Sizes above UINT32_MAX are refused because the offsets and counts are 32-bit.
  if (capacity <= UINT32_MAX) data_ = static_cast<uint8_t*>(kord::allocate(capacity));
  if (!data_) {
    puts(failure_message);
    return;
  }
  capacity_ = static_cast<uint32_t>(capacity);
}

// Copies from the read position, continuing at the start of the block.
void circular_buffer::copy_out(void* destination, size_t length) const {
  if (length == 0) return;
  // Bytes up to the end of the block first, e.g. capacity 8, read_ 6, length 5 copies 2 bytes from
  // offset 6, then 3 from offset 0.
  size_t first = capacity_ - read_;
  if (first > length) first = length;
  auto* out = static_cast<uint8_t*>(destination);
  std::memcpy(out, data_ + read_, first);
  if (length > first) std::memcpy(out + first, data_, length - first);
}

int circular_buffer::write(const void* bytes, size_t length) {
  guard hold(lock_);
  // The length must be strictly below the free space, so the ring never fills completely, e.g.
  // capacity 8 with 3 used accepts at most 4 bytes.
  if (!data_ || length >= capacity_ - used_) return -1;
  if (length == 0) return 0;
  if (!bytes) return -1;
  size_t first = capacity_ - write_;
  if (first > length) first = length;
  auto* in = static_cast<const uint8_t*>(bytes);
  std::memcpy(data_ + write_, in, first);
  if (length > first) std::memcpy(data_, in + first, length - first);
  write_ = static_cast<uint32_t>((write_ + length) % capacity_);
  used_ += static_cast<uint32_t>(length);
  return 0;
}

int circular_buffer::read(void* destination, size_t length) {
  guard hold(lock_);
  // peek then skip under one hold, so nothing is consumed when the copy fails.
  if (peek(destination, length) != 0) return -1;
  return skip(length);
}

int circular_buffer::peek(void* destination, size_t length) const {
  guard hold(lock_);
  // A zero-length peek succeeds even without a destination.
  if (!data_ || used_ < length || (length && !destination)) return -1;
  copy_out(destination, length);
  return 0;
}

int circular_buffer::skip(size_t length) {
  guard hold(lock_);
  if (!data_ || used_ < length) return -1;
  read_ = static_cast<uint32_t>((read_ + length) % capacity_);
  used_ -= static_cast<uint32_t>(length);
  return 0;
}

void circular_buffer::clear() {
  guard hold(lock_);
  // Only the offsets reset; the block keeps its size, so a grown ring stays large.
  read_ = write_ = used_ = 0;
}

int circular_buffer::double_buffer() {
  guard hold(lock_);
  if (!data_) return -1;
  // Computed in 64 bits so doubling a capacity near UINT32_MAX cannot wrap; sizes over UINT32_MAX
  // are refused below.
  uint64_t grown = 2ull * capacity_;
  if (grown > double_report_threshold)
    printf("circular_buffer::double_buffer try malloc %d Kbytes\n", static_cast<int>(grown / 1024));
  uint8_t* block = nullptr;
  if (grown <= UINT32_MAX) block = static_cast<uint8_t*>(kord::allocate(grown));
  if (!block) {
    puts("circular_buffer::double_buffer malloc return 0");
    return -1;
  }
  // The contents move to the start of the new block, e.g. capacity 8, read_ 6, used 5 becomes
  // capacity 16 with bytes 0..4, read_ 0 and write_ 5.
  copy_out(block, used_);
  std::free(data_);
  data_ = block;
  read_ = 0;
  write_ = used_;
  capacity_ = static_cast<uint32_t>(grown);
  return 0;
}

uint32_t circular_buffer::capacity() const {
  guard hold(lock_);
  return capacity_;
}

uint32_t circular_buffer::used() const {
  guard hold(lock_);
  return used_;
}

bool circular_buffer::valid() const {
  guard hold(lock_);
  return data_ != nullptr;
}
