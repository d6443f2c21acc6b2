/*
 * Tests kord::buffer's exact growth and its failure behaviour through an allocation function that
 * can be swapped, the stamp layout in a shared_buffer's header, and buffer_queue's order and
 * shared ownership. A counting allocator checks how many blocks a sequence of reserves takes, and
 * a failing one checks that a refused growth leaves the buffer unchanged. Queue tests watch a
 * block through a weak_ptr to see when its last holder lets go.
 */
#include "core/kord_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Reset at the start of every case, so it counts only that case's allocations.
int g_allocations = 0;

void* counting_allocate(size_t size) {
  ++g_allocations;
  return std::malloc(size);
}

void* failing_allocate(size_t) { return nullptr; }

// Installs an allocation function for one test and restores malloc after it.
struct allocate_scope {
  explicit allocate_scope(kord::allocate_function function) { kord::set_allocate_function(function); }
  // Passing nullptr restores the default allocation, even when an assertion leaves the test early.
  ~allocate_scope() { kord::set_allocate_function(nullptr); }
};

}  // namespace

TEST(kord_buffer, reserve_grows_exactly_and_never_shrinks_the_block) {
  struct reserve_case {
    const char* name;
    std::vector<uint32_t> steps;  // the first step's bytes are filled with a pattern
    uint32_t capacity;
    uint32_t size;
    int allocations;
    uint32_t kept;  // leading pattern bytes still there
  };
  // Each reserve sets size to its step. Capacity only grows, to exactly the step that exceeds it:
  // 10240 then 100 keeps a 10240-byte block with size 100 and one allocation.
  const reserve_case cases[] = {
      {"zero on a new buffer stays null", {0}, 0, 0, 0, 0},
      {"shrink and regrow keeps block and bytes", {10, 4, 10}, 10, 10, 1, 10},
      {"growth copies the old bytes", {4, 16}, 16, 16, 2, 4},
      {"receive block stays large", {10240, 100}, 10240, 100, 1, 100},
  };
  allocate_scope counting(counting_allocate);
  for (const auto& c : cases) {
    g_allocations = 0;
    kord::buffer b;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      ASSERT_TRUE(b.reserve(c.steps[i])) << c.name;
      if (i == 0)
        for (uint32_t k = 0; k < b.size; ++k) b.data[k] = static_cast<uint8_t>(k + 1);
    }
    EXPECT_EQ(b.capacity, c.capacity) << c.name;
    EXPECT_EQ(b.size, c.size) << c.name;
    EXPECT_EQ(g_allocations, c.allocations) << c.name;
    // A capacity of zero must mean no block at all.
    EXPECT_EQ(b.data == nullptr, c.capacity == 0) << c.name;
    for (uint32_t k = 0; k < c.kept; ++k) ASSERT_EQ(b.data[k], static_cast<uint8_t>(k + 1)) << c.name;
  }
}

TEST(kord_buffer, failed_reserve_reports_and_leaves_the_buffer_as_it_was) {
  kord::buffer b;
  ASSERT_TRUE(b.reserve(8));
  std::memcpy(b.data, "abcdefgh", 8);
  uint8_t* block = b.data;
  // Installed after the first reserve, so only the growth to 100 bytes fails.
  allocate_scope failing(failing_allocate);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(b.reserve(100));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "buffer::reserve malloc return 0\n");
  EXPECT_EQ(b.data, block);
  EXPECT_EQ(b.capacity, 8u);
  EXPECT_EQ(b.size, 8u);
  EXPECT_EQ(std::memcmp(b.data, "abcdefgh", 8), 0);
  // Shrinking uses the block already held, so it works even when allocation fails.
  EXPECT_TRUE(b.reserve(3)) << "shrinking needs no allocation";
}

TEST(kord_buffer, new_record_is_empty_and_stamp_spans_words_10_and_11) {
  kord::shared_buffer record;
  ASSERT_TRUE(record.buffer);
  EXPECT_EQ(record.data(), nullptr);
  EXPECT_EQ(record.size(), 0u);
  for (uint32_t word : record.header) EXPECT_EQ(word, 0u);
  record.set_stamp(0x123456789abcdef0ull);
  // The 64-bit stamp is stored with its low word in header[10] and its high word in header[11].
  EXPECT_EQ(record.header[10], 0x9abcdef0u);
  EXPECT_EQ(record.header[11], 0x12345678u);
  EXPECT_EQ(record.stamp(), 0x123456789abcdef0ull);
}

TEST(buffer_queue, pop_on_empty_queue_returns_false_with_a_fresh_record) {
  buffer_queue queue;
  kord::shared_buffer record;
  record.header[0] = 7;
  // A failed pop still overwrites the record with a fresh, empty one, which clears the 7.
  EXPECT_FALSE(queue.pop(record));
  EXPECT_EQ(record.header[0], 0u);
  EXPECT_EQ(record.size(), 0u);
  auto popped = queue.pop();
  EXPECT_FALSE(popped.first);
  EXPECT_TRUE(popped.second.buffer);
  EXPECT_TRUE(queue.empty());
}

TEST(buffer_queue, pops_in_push_order_and_clear_drops_everything) {
  buffer_queue queue;
  for (uint32_t i = 0; i < 3; ++i) {
    kord::shared_buffer record;
    record.header[9] = i;
    queue.push(record);
  }
  EXPECT_EQ(queue.size(), 3u);
  for (uint32_t i = 0; i < 2; ++i) {
    auto popped = queue.pop();
    ASSERT_TRUE(popped.first);
    EXPECT_EQ(popped.second.header[9], i);
  }
  queue.clear();
  EXPECT_TRUE(queue.empty());
}

TEST(buffer_queue, record_on_two_queues_shares_one_block_until_both_are_dropped) {
  buffer_queue first, second;
  std::weak_ptr<kord::buffer> watch;
  {
    kord::shared_buffer record;
    ASSERT_TRUE(record.reserve(4));
    std::memcpy(record.data(), "ts!!", 4);
    watch = record.buffer;
    first.push(record);
    second.push(record);
  }
  kord::shared_buffer a, b;
  ASSERT_TRUE(first.pop(a));
  // The two holders are `a` and the copy still waiting in the second queue.
  EXPECT_EQ(watch.use_count(), 2);
  a = kord::shared_buffer();
  EXPECT_FALSE(watch.expired());
  ASSERT_TRUE(second.pop(b));
  EXPECT_EQ(std::memcmp(b.data(), "ts!!", 4), 0);
  b = kord::shared_buffer();
  // The block is freed only when both queues' copies have been dropped.
  EXPECT_TRUE(watch.expired());
}
