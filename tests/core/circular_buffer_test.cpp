/*
 * Tests a byte ring that keeps one slot free and the global table of per-channel rings built on
 * it. The ring tests call write, read, peek, skip and double_buffer directly. move_positions
 * forces wrap-around, and allocate_scope swaps in an allocator that fails so the error paths run.
 * The channel tests feed bytes through channel_ring_push, where a null data pointer means a cut
 * and its length argument becomes the segment duration. A segment_log installed as the HLS sink
 * records each cut segment. Channel rings are shared global state, so each channel test begins
 * with reset_channel_rings.
 */
#include "core/channel_rings.h"
#include "core/circular_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Always returns null, so every allocation made while it is installed fails.
void* failing_allocate(size_t) { return nullptr; }

// Installs the given allocate function for its own lifetime. The destructor passes nullptr even
// when an ASSERT leaves the test early, so later tests never inherit the failing allocator.
struct allocate_scope {
  explicit allocate_scope(kord::allocate_function function) { kord::set_allocate_function(function); }
  ~allocate_scope() { kord::set_allocate_function(nullptr); }
};

// Sizes the string to used(), so the read asks for exactly the stored bytes; asking for more would
// return -1 and consume nothing.
std::string read_all(circular_buffer& ring) {
  std::string out(ring.used(), '\0');
  EXPECT_EQ(ring.read(&out[0], out.size()), 0);
  return out;
}

// Leaves the ring empty with its positions at `offset`, so the next write wraps.
void move_positions(circular_buffer& ring, size_t offset) {
  // The offset must be below the capacity because one byte always stays free. For example,
  // capacity 8 and offset 5 leave both positions at 5, so a 7-byte write stores 3 bytes at the end
  // and 4 at the start.
  std::string filler(offset, 'x');
  ASSERT_EQ(ring.write(filler.data(), offset), 0);
  ASSERT_EQ(ring.skip(offset), 0);
}

// Collects cut segments; uninstalls itself at the end of the test.
struct segment_log {
  std::vector<std::pair<int, kord::shared_buffer>> segments;
  // The sink captures this, so segments land in this object for as long as it stays installed.
  segment_log() {
    set_hls_segment_sink([this](int index, const kord::shared_buffer& s) { segments.emplace_back(index, s); });
  }
  ~segment_log() { set_hls_segment_sink(nullptr); }
  std::string bytes(size_t i) const {
    // at() throws when fewer segments were cut than asked for, which fails the test rather than
    // reading past the vector.
    const kord::shared_buffer& s = segments.at(i).second;
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
  }
};

int push(int index, const std::string& bytes) {
  return channel_ring_push(index, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
}

// Passing nullptr as the data marks a cut; the tests read the duration back from header[3] of the
// emitted segment.
int cut(int index, int duration) { return channel_ring_push(index, nullptr, duration); }

}  // namespace

TEST(circular_buffer, write_needs_one_byte_to_stay_free) {
  struct write_case {
    uint32_t prefill, length;
    int result;
  };
  // Capacity 8 holds at most 7 bytes. The case {3, 5} fails because 3+5=8, and it leaves used at
  // 3. The case {3, 4} fits exactly at 7, and a zero-length write always succeeds.
  const write_case cases[] = {{0, 7, 0}, {0, 8, -1}, {7, 1, -1}, {3, 4, 0}, {3, 5, -1}, {0, 0, 0}};
  for (const auto& c : cases) {
    circular_buffer ring(8);
    std::string bytes(16, 'b');
    ASSERT_EQ(ring.write(bytes.data(), c.prefill), 0);
    EXPECT_EQ(ring.write(bytes.data(), c.length), c.result) << c.prefill << "+" << c.length;
    EXPECT_EQ(ring.used(), c.prefill + (c.result == 0 ? c.length : 0)) << c.prefill << "+" << c.length;
  }
}

// After moving the positions to 5, "abcdefg" is split into "abc" at the end and "defg" at the
// start. peek must copy without consuming, and the failing 8-byte read must leave all 7 bytes in
// place.
TEST(circular_buffer, wrapped_bytes_read_back_in_order) {
  circular_buffer ring(8);
  move_positions(ring, 5);
  ASSERT_EQ(ring.write("abcdefg", 7), 0);
  char peeked[7], taken[8];
  ASSERT_EQ(ring.peek(peeked, 7), 0);
  EXPECT_EQ(ring.read(taken, 8), -1) << "more than stored";
  ASSERT_EQ(ring.read(taken, 7), 0);
  EXPECT_EQ(std::string(peeked, 7), "abcdefg");
  EXPECT_EQ(std::string(taken, 7), "abcdefg");
  EXPECT_EQ(ring.used(), 0u);
  EXPECT_EQ(ring.read(nullptr, 0), 0) << "zero bytes from an empty ring";
  EXPECT_EQ(ring.peek(nullptr, 0), 0);
}

TEST(circular_buffer, default_capacity_is_128_kib) {
  EXPECT_EQ(circular_buffer().capacity(), 131072u);
  // A zero capacity falls back to the same 131072-byte default as the default constructor.
  EXPECT_EQ(circular_buffer(0).capacity(), 131072u);
}

TEST(circular_buffer, double_buffer_keeps_wrapped_order_and_restarts_at_zero) {
  circular_buffer ring(8);
  move_positions(ring, 5);
  ASSERT_EQ(ring.write("abcdef", 6), 0);
  // Doubling copies the wrapped run "abc" + "def" into the new block in read order, so the content
  // starts at offset zero.
  ASSERT_EQ(ring.double_buffer(), 0);
  EXPECT_EQ(ring.capacity(), 16u);
  EXPECT_EQ(ring.used(), 6u);
  // With read 0 and write 6 the remaining 9 bytes fit without wrapping.
  ASSERT_EQ(ring.write("ghijklmno", 9), 0);
  EXPECT_EQ(read_all(ring), "abcdefghijklmno");
}

TEST(circular_buffer, doubling_reports_only_above_10_mib) {
  struct double_case {
    uint32_t capacity;
    const char* output;
  };
  // The message appears only when the doubled size exceeds 10 MiB. 5 MiB doubles to exactly 10 MiB
  // and stays silent, while 8 MiB doubles to 16384 KiB and is reported.
  const double_case cases[] = {
      {4u << 20, ""},
      {5u << 20, ""},
      {8u << 20, "circular_buffer::double_buffer try malloc 16384 Kbytes\n"},
  };
  for (const auto& c : cases) {
    circular_buffer ring(c.capacity);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ring.double_buffer(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << c.capacity;
    EXPECT_EQ(ring.capacity(), 2 * c.capacity);
  }
}

TEST(circular_buffer, failed_doubling_keeps_the_ring) {
  circular_buffer ring(8);
  ASSERT_EQ(ring.write("abc", 3), 0);
  allocate_scope failing(failing_allocate);
  testing::internal::CaptureStdout();
  // A failed allocation returns -1 and keeps the old block, its capacity and its contents.
  EXPECT_EQ(ring.double_buffer(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "circular_buffer::double_buffer malloc return 0\n");
  EXPECT_EQ(ring.capacity(), 8u);
  EXPECT_EQ(read_all(ring), "abc");
}

TEST(circular_buffer, ring_without_a_block_refuses_every_operation) {
  struct construct_case {
    bool sized;
    const char* message;
  };
  const construct_case cases[] = {
      {false, "circular_buffer::circular_buffer malloc return 0\n"},
      {true, "circular_buffer::circular_buffer(size_t) malloc return 0\n"},
  };
  // Each constructor prints its own message when its allocation fails. The resulting ring refuses
  // even zero-length operations, and only clear and used still work.
  for (const auto& c : cases) {
    allocate_scope failing(failing_allocate);
    testing::internal::CaptureStdout();
    circular_buffer ring = c.sized ? circular_buffer(64) : circular_buffer();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    char byte = 0;
    EXPECT_FALSE(ring.valid());
    EXPECT_EQ(ring.write("a", 1), -1);
    EXPECT_EQ(ring.write("", 0), -1);
    EXPECT_EQ(ring.read(&byte, 0), -1);
    EXPECT_EQ(ring.peek(&byte, 0), -1);
    EXPECT_EQ(ring.skip(0), -1);
    EXPECT_EQ(ring.double_buffer(), -1);
    ring.clear();
    EXPECT_EQ(ring.used(), 0u);
  }
}

TEST(channel_rings, index_outside_the_table_maps_to_ring_0) {
  struct index_case {
    int index;
    int ring;
  };
  const index_case cases[] = {{0, 0}, {5, 5}, {15, 15}, {16, 0}, {99, 0}, {-1, 0}};
  // The table holds rings 0 to 15; any other index, negative ones included, aliases ring 0.
  for (const auto& c : cases) EXPECT_EQ(&get_channel_ring(c.index), &get_channel_ring(c.ring)) << c.index;
  EXPECT_NE(&get_channel_ring(1), &get_channel_ring(0));
  EXPECT_EQ(get_channel_ring(3).capacity(), 131072u);
}

TEST(channel_rings, cut_hands_on_all_bytes_with_duration_and_growing_sequence) {
  reset_channel_rings();
  segment_log log;
  ASSERT_EQ(push(3, "first "), 0);
  ASSERT_EQ(push(3, "second"), 0);
  // Both pushes collect into one segment. The second cut finds an empty ring and still emits an
  // empty segment, whose stamp is one higher than the first.
  ASSERT_EQ(cut(3, 5000), 0);
  ASSERT_EQ(cut(3, 4000), 0);
  ASSERT_EQ(log.segments.size(), 2u);
  EXPECT_EQ(log.segments[0].first, 3);
  EXPECT_EQ(log.bytes(0), "first second");
  EXPECT_EQ(log.segments[0].second.header[3], 5000u);
  EXPECT_EQ(log.bytes(1), "") << "an empty ring gives an empty segment";
  EXPECT_EQ(log.segments[1].second.header[3], 4000u);
  EXPECT_EQ(log.segments[1].second.stamp(), log.segments[0].second.stamp() + 1);
  EXPECT_EQ(get_channel_ring(3).used(), 0u);
}

TEST(channel_rings, resets_empty_rings_but_keep_sequence_numbers) {
  segment_log log;
  struct reset_case {
    const char* name;
    void (*reset)();
    std::vector<int> emptied, kept;
  };
  // Group 1 empties rings 2 and 3 but leaves rings 0 and 4. Group 8 matches no ring, and a full
  // reset empties all of them.
  const reset_case cases[] = {
      {"group 1", [] { reset_group_rings(1); }, {2, 3}, {0, 4}},
      {"group 8 is no group", [] { reset_group_rings(8); }, {}, {0, 1, 15}},
      {"all", [] { reset_channel_rings(); }, {0, 7, 15}, {}},
  };
  for (const auto& c : cases) {
    reset_channel_rings();
    // Each ring gets the 2 bytes "ts", so a ring that was kept reports used 2.
    for (int i = 0; i < channel_ring_count; ++i) ASSERT_EQ(push(i, "ts"), 0);
    c.reset();
    for (int i : c.emptied) EXPECT_EQ(get_channel_ring(i).used(), 0u) << c.name << " ring " << i;
    for (int i : c.kept) EXPECT_EQ(get_channel_ring(i).used(), 2u) << c.name << " ring " << i;
  }
  // The cuts before and after a full reset carry consecutive stamps, so resetting never restarts
  // the sequence.
  cut(2, 0);
  reset_channel_rings();
  cut(2, 0);
  ASSERT_EQ(log.segments.size(), 2u);
  EXPECT_EQ(log.segments[1].second.stamp(), log.segments[0].second.stamp() + 1);
}

TEST(channel_rings, callback_form_takes_the_ring_from_opaque_and_ignores_bad_indexes) {
  reset_channel_rings();
  uint8_t bytes[] = {1, 2, 3};
  // The pointer form carries the ring index as the pointer value.
  EXPECT_EQ(channel_ring_push(reinterpret_cast<void*>(intptr_t{4}), bytes, 3), 0);
  EXPECT_EQ(get_channel_ring(4).used(), 3u);
  // Unlike get_channel_ring, indexes 16 and -1 are ignored here rather than sent to ring 0, which
  // therefore stays empty.
  EXPECT_EQ(channel_ring_push(reinterpret_cast<void*>(intptr_t{16}), bytes, 3), 0);
  EXPECT_EQ(channel_ring_push(-1, bytes, 3), 0);
  EXPECT_EQ(get_channel_ring(0).used(), 0u);
  // With no sink installed the cut still returns 0 and empties the ring.
  EXPECT_EQ(cut(4, 0), 0) << "no receiver installed: the segment is dropped";
  EXPECT_EQ(get_channel_ring(4).used(), 0u);
}

TEST(channel_rings, a_write_larger_than_the_ring_doubles_it_until_it_fits) {
  reset_channel_rings();
  segment_log log;
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_EQ(push(6, "head"), 0);
  // The 4 + 300000 bytes need more than 300004 slots, because one stays free. 131072 doubles to
  // 262144 and then to 524288. The i*7 byte pattern exposes any reordering.
  ASSERT_EQ(push(6, big), 0);
  EXPECT_EQ(get_channel_ring(6).capacity(), 524288u);
  cut(6, 0);
  ASSERT_EQ(log.segments.size(), 1u);
  EXPECT_EQ(log.bytes(0), "head" + big);
}

TEST(channel_rings, a_write_that_cannot_fit_is_dropped_whole_with_one_message) {
  reset_channel_rings();
  segment_log log;
  ASSERT_EQ(push(7, "kept"), 0);
  {
    allocate_scope failing(failing_allocate);
    std::string big(200000, 'x');
    testing::internal::CaptureStdout();
    // Both 200000-byte pushes fail to double the 131072 ring. The first prints the drop line and
    // the second does not, and neither stores a partial write, so only "kept" and "more" remain.
    EXPECT_EQ(push(7, big), 0);
    EXPECT_EQ(push(7, big), 0);
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output,
              "circular_buffer::double_buffer malloc return 0\n"
              "channel_ring_push(7) segment too large, dropping 200000 bytes\n"
              "circular_buffer::double_buffer malloc return 0\n");
  }
  ASSERT_EQ(push(7, "more"), 0);
  cut(7, 0);
  ASSERT_EQ(log.segments.size(), 1u);
  EXPECT_EQ(log.bytes(0), "keptmore");
}

TEST(channel_rings, growth_stops_at_64_mib) {
  reset_channel_rings();
  segment_log log;
  std::string too_big(channel_ring_max_capacity, 'x');
  testing::internal::CaptureStdout();
  // A write of exactly channel_ring_max_capacity bytes cannot fit even at the cap, because one
  // byte must stay free; it is dropped whole and the ring stops growing at the cap.
  EXPECT_EQ(push(15, too_big), 0);
  // Earlier tests may have grown this ring already (rings stay grown), so only
  // the drop is certain.
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("channel_ring_push(15) segment too large, dropping 67108864 bytes\n"), std::string::npos)
      << out;
  EXPECT_EQ(get_channel_ring(15).capacity(), channel_ring_max_capacity);
  EXPECT_EQ(get_channel_ring(15).used(), 0u);
}

TEST(channel_rings, cuts_racing_a_writer_lose_and_tear_nothing) {
  reset_channel_rings();
  segment_log log;
  constexpr int chunks = 20000;
  // Each 188-byte chunk holds n + i, so a torn, repeated or lost chunk shows up at its own
  // position.
  std::thread writer([] {
    std::string chunk(188, '\0');
    for (int n = 0; n < chunks; ++n) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(n + i);
      push(9, chunk);
    }
  });
  // Cuts run concurrently with the pushes. The final cut after join collects whatever remains, so
  // the concatenated segments must equal the whole stream.
  for (int i = 0; i < 2000; ++i) cut(9, i);
  writer.join();
  cut(9, 0);
  std::string all;
  for (size_t i = 0; i < log.segments.size(); ++i) all += log.bytes(i);
  ASSERT_EQ(all.size(), size_t{chunks} * 188);
  for (int n = 0; n < chunks; ++n)
    for (size_t i = 0; i < 188; ++i)
      ASSERT_EQ(all[n * 188 + i], static_cast<char>(n + i)) << "chunk " << n;
}
