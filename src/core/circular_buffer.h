// Byte ring with a fixed block that grows only when its owner asks it to double.
// It never becomes completely full, so read position == write position means empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

class circular_buffer {
 public:
  static constexpr uint32_t default_capacity = 131072;

  circular_buffer();
  // 0 means the default capacity.
  explicit circular_buffer(size_t capacity);
  ~circular_buffer();
  circular_buffer(const circular_buffer&) = delete;
  circular_buffer& operator=(const circular_buffer&) = delete;

  // Each returns 0, or -1 and changes nothing. A ring whose block could not be
  // allocated refuses everything.
  int write(const void* bytes, size_t length);  // needs length < capacity - used
  int read(void* destination, size_t length);   // needs used >= length
  int peek(void* destination, size_t length) const;
  int skip(size_t length);
  void clear();
  // Doubles the block, keeping the stored bytes in order at its start.
  int double_buffer();

  uint32_t capacity() const;
  uint32_t used() const;
  bool valid() const;
  // For callers that need several operations as one (the operations nest).
  std::recursive_mutex& mutex() const { return lock_; }

 private:
  void allocate_block(size_t capacity, const char* failure_message);
  void copy_out(void* destination, size_t length) const;

  uint32_t capacity_ = 0;
  uint32_t read_ = 0;
  uint32_t write_ = 0;
  uint32_t used_ = 0;
  uint8_t* data_ = nullptr;
  mutable std::recursive_mutex lock_;
};
