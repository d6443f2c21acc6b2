// Data blocks of the TS multiplexer: one allocation holding a header and the
// storage, with room kept before and after the data so that headers can be put
// in front without copying; chains of them, and a FIFO without a lock (used by
// its owner's thread alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr uint32_t block_flag_discontinuity = 0x01;
constexpr uint32_t block_flag_type_i = 0x02;  // key frame
constexpr uint32_t block_flag_header = 0x20;  // first packet of a table repetition
constexpr uint32_t block_flag_no_keyframe = 0x80;  // remainder of a split block
constexpr uint32_t block_flag_clock = 0x200;  // carries a PCR

// Bytes of room kept before and after the data of a new block.
constexpr size_t block_padding = 32;

struct block_t {
  block_t* p_next = nullptr;
  uint8_t* p_buffer = nullptr;
  size_t i_buffer = 0;
  uint8_t* p_start = nullptr;
  size_t i_size = 0;
  uint32_t i_flags = 0;
  int64_t i_pts = 0;  // µs; 0 = absent
  int64_t i_dts = 0;
  int64_t i_length = 0;
  void (*pf_release)(block_t*) = nullptr;
};

// A block of n bytes, or null when memory is short or n is absurd.
block_t* block_Alloc(size_t size);
// Sets up a block over caller-owned memory; its release aborts (a bug).
void block_Init(block_t* block, void* buffer, size_t size);
void block_Release(block_t* block);
void block_ChainRelease(block_t* chain);
// The old data with `front` bytes added before it (negative: removed) and cut
// or extended to `body` bytes; in place when it fits, else a copy. Null (the
// block released) when the result would be empty or memory is short.
block_t* block_Realloc(block_t* block, ptrdiff_t front, size_t body);
// Asserts the block's invariants.
void block_Check(const block_t* block);
void block_generic_Release(block_t* block);
// A new block with the same bytes, times and flags.
block_t* block_Duplicate(const block_t* block);
// Appends `tail` to the chain at *head.
void block_ChainAppend(block_t** head, block_t* tail);
size_t block_ChainCount(const block_t* chain);

// Owns a chain and releases it.
struct block_chain_release {
  void operator()(block_t* chain) const { block_ChainRelease(chain); }
};
using block_ptr = std::unique_ptr<block_t, block_chain_release>;

class block_fifo {
 public:
  block_fifo() = default;
  ~block_fifo() { empty(); }
  block_fifo(const block_fifo&) = delete;
  block_fifo& operator=(const block_fifo&) = delete;

  // Appends a whole chain; returns the bytes added.
  size_t put(block_t* chain);
  block_t* get();
  block_t* show() const { return first_; }
  void empty();
  size_t count() const { return depth_; }
  size_t size() const { return bytes_; }

 private:
  block_t* first_ = nullptr;
  block_t** last_ = &first_;
  size_t depth_ = 0;
  size_t bytes_ = 0;
};
