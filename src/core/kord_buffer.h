// The buffer records that carry media data, TCP payloads and events between
// threads: one heap block shared by reference, never copied byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace kord {

// Allocation behind every growable block of the buffer library (buffers and
// rings). Blocks are released with free(), so a replacement must hand out memory
// free() accepts, or null to simulate exhaustion. nullptr restores malloc.
using allocate_function = void* (*)(size_t size);
void set_allocate_function(allocate_function function);
void* allocate(size_t size);

// A growable byte block; lock-free by design: the producer fills it before the
// record is shared, and holders only read it afterwards.
struct buffer {
  uint8_t* data = nullptr;
  uint32_t capacity = 0;
  uint32_t size = 0;

  buffer() = default;
  ~buffer();
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;

  // Makes the buffer hold `size` bytes, keeping the leading bytes. False (and
  // the buffer untouched) when a larger block cannot be allocated: the caller
  // must then not copy past the old capacity.
  bool reserve(uint32_t size);
};

// One block shared by every copy of the record, plus twelve header words whose
// meaning each user fixes. Cheap to copy: a reference count and 48 bytes.
struct shared_buffer {
  static constexpr size_t header_words = 12;

  std::shared_ptr<kord::buffer> buffer;
  uint32_t header[header_words] = {};

  // A new, empty block of its own; header words 0.
  shared_buffer();

  uint8_t* data() const { return buffer->data; }
  uint32_t size() const { return buffer->size; }
  bool reserve(uint32_t size) { return buffer->reserve(size); }

  // The 64-bit value in words 10 (low) and 11 (high): a frame's time stamp in
  // microseconds, or a ring segment's sequence number.
  uint64_t stamp() const { return header[10] | static_cast<uint64_t>(header[11]) << 32; }
  void set_stamp(uint64_t value) {
    header[10] = static_cast<uint32_t>(value);
    header[11] = static_cast<uint32_t>(value >> 32);
  }
};

}  // namespace kord

// First-in-first-out list of records; each operation holds the lock for itself.
class buffer_queue {
 public:
  void push(const kord::shared_buffer& record);
  // The first record, removed; false and a fresh empty record when empty.
  bool pop(kord::shared_buffer& record);
  std::pair<bool, kord::shared_buffer> pop();
  void clear();
  bool empty() const;
  size_t size() const;

 private:
  mutable std::mutex lock_;
  std::list<kord::shared_buffer> records_;
};

namespace kord {
using ::buffer_queue;
}  // namespace kord
