// Data blocks and their FIFO.
#include <gtest/gtest.h>

#include "vlc/block.h"

#include <cstring>

TEST(vlc_block, new_blocks_keep_aligned_room_before_and_after_their_data) {
  // Sizes 0 and 100000 show that even an empty or a large block keeps 32 bytes of room on both
  // sides, with its data on a 32-byte boundary.
  for (size_t size : {0u, 1u, 188u, 100000u}) {
    block_t* b = block_Alloc(size);
    ASSERT_TRUE(b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->p_buffer) % 32, 0u);
    EXPECT_GE(static_cast<size_t>(b->p_buffer - b->p_start), 32u);
    EXPECT_GE(b->p_start + b->i_size - (b->p_buffer + b->i_buffer), 32);
    EXPECT_EQ(b->i_buffer, size);
    block_Check(b);
    block_Release(b);
  }
  // A size this close to SIZE_MAX leaves no space for the room around it, so allocation must give
  // nullptr.
  EXPECT_EQ(block_Alloc(SIZE_MAX - 10), nullptr);
}

TEST(vlc_block, realloc_edge_cases) {
  // A positive front adds that many bytes before the data, and the result holds front + body bytes
  // (7 and 10 give 17). A negative front drops that many leading bytes, and body is the new size
  // (-4 and 6 keep "456789").
  struct row {
    ptrdiff_t front;
    size_t body;
    bool result;
    size_t size;
    bool same_block;
    const char* first;  // first bytes of the new data after the front room
  };
  const row rows[] = {
      {-11, 10, false, 0, false, nullptr},  // removing more than the data
      {-10, 10, false, 0, false, nullptr},  // nothing left
      {0, 0, false, 0, false, nullptr},
      {-4, 6, true, 6, true, "4567"},
      {7, 10, true, 17, true, nullptr},      // within the 32 bytes of room
      {0, 5, true, 5, true, "0123"},
      {0, 60, true, 60, true, "0123"},       // into the room after
      {40, 10, true, 50, false, nullptr},    // more than the room before: a copy
      {0, 5000, true, 5000, false, "0123"},  // would waste nothing but does not fit
  };
  for (const row& r : rows) {
    block_t* b = block_Alloc(10);
    memcpy(b->p_buffer, "0123456789", 10);
    b->i_pts = 11;
    b->i_dts = 22;
    b->i_flags = block_flag_type_i;
    block_t* original = b;
    block_t* out = block_Realloc(b, r.front, r.body);
    ASSERT_EQ(out != nullptr, r.result) << r.front << "," << r.body;
    if (!out) continue;
    EXPECT_EQ(out->i_buffer, r.size);
    EXPECT_EQ(out == original, r.same_block) << r.front << "," << r.body;
    if (r.first) {
      // When room is added in front, the old data starts at offset front, so the comparison starts
      // there.
      EXPECT_EQ(0, memcmp(out->p_buffer + (r.front > 0 ? r.front : 0), r.first, 4));
    }
    if (r.front > 0) {
      EXPECT_EQ(0, memcmp(out->p_buffer + r.front, "0123456789", std::min<size_t>(10, r.body)));
    }
    // Time stamps and flags must survive even when Realloc moves the data into another block.
    EXPECT_EQ(out->i_pts, 11);
    EXPECT_EQ(out->i_dts, 22);
    EXPECT_EQ(out->i_flags, block_flag_type_i);
    block_Check(out);
    block_Release(out);
  }
}

TEST(vlc_block, fifo_keeps_order_depth_and_bytes) {
  block_fifo fifo;
  EXPECT_EQ(fifo.get(), nullptr);
  block_t* chain = block_Alloc(3);
  chain->p_next = block_Alloc(5);
  // put returns the bytes it queued across the whole chain: 3 + 5 = 8. count then sees both
  // chained blocks as separate entries.
  EXPECT_EQ(fifo.put(chain), 8u);
  EXPECT_EQ(fifo.put(block_Alloc(7)), 7u);
  EXPECT_EQ(fifo.count(), 3u);
  EXPECT_EQ(fifo.size(), 15u);
  EXPECT_EQ(fifo.show()->i_buffer, 3u);
  block_t* first = fifo.get();
  EXPECT_EQ(first->i_buffer, 3u);
  // get unlinks the block it returns, so p_next is cleared even though the block was queued
  // chained to the 5-byte one.
  EXPECT_EQ(first->p_next, nullptr);
  block_Release(first);
  EXPECT_EQ(fifo.count(), 2u);
  EXPECT_EQ(fifo.size(), 12u);
  fifo.empty();
  EXPECT_EQ(fifo.count(), 0u);
  EXPECT_EQ(fifo.show(), nullptr);
  fifo.put(block_Alloc(1));  // released by the destructor
}

TEST(vlc_block, block_in_caller_memory_aborts_on_release) {
  uint8_t memory[16];
  block_t b;
  // block_Init wraps caller memory without a release callback, so releasing the block must abort
  // with this message.
  block_Init(&b, memory, sizeof memory);
  EXPECT_DEATH(block_Release(&b), "has no release callback! This is a bug!");
}
