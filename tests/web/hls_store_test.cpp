/*
 * Tests hls_store, which lists its newest segments in an HLS playlist, keeps segments that left
 * that list findable by number for a while, and sheds segments when a memory probe reports little
 * free memory. The fixture sets the window to three through the global config and points the probe
 * at available_kb, so a test lowers free memory just by assigning it.
 */
#include "core/config.h"
#include "web/hls_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Builds a segment record with the bytes as payload, the duration in milliseconds in header slot 3
// and the segment number as its stamp.
kord::shared_buffer segment(uint64_t number, uint32_t duration_ms, const std::string& bytes = "ts") {
  kord::shared_buffer record;
  record.reserve(static_cast<uint32_t>(bytes.size()));
  memcpy(record.data(), bytes.data(), bytes.size());
  record.header[3] = duration_ms;
  record.set_stamp(number);
  return record;
}

class hls_store_test : public testing::Test {
 protected:
  void SetUp() override {
    set_config_defaults();
    config.hls_buffer_number = 3;
    config.hls_splitter_time = 2;
    hls_store::set_memory_probe([this] { return available_kb; });
  }
  void TearDown() override {
    // The probe is static and captures this fixture, so it is cleared before the fixture goes
    // away.
    hls_store::set_memory_probe(nullptr);
    set_config_defaults();
  }
  // Free memory in KB reported to the store; 1u << 20 is 1 GiB, enough that nothing is shed.
  uint32_t available_kb = 1u << 20;
};

TEST_F(hls_store_test, playlist_lists_the_newest_and_the_sequence_counts_departures) {
  hls_store store(4);
  EXPECT_EQ(store.playlist(), "");
  struct row {
    int added;     // segments 0..added-1 in the store
    int sequence;  // media sequence shown
    const char* first_listed;
  } rows[] = {{1, 100, "4_0.ts"}, {2, 100, "4_0.ts"}, {3, 100, "4_0.ts"}, {4, 101, "4_1.ts"}, {7, 104, "4_4.ts"}};
  int added = 0;
  for (const row& r : rows) {
    while (added < r.added) store.add_segment(segment(static_cast<uint64_t>(added++), 2999));
    std::string list = store.playlist();
    EXPECT_NE(list.find("#EXT-X-MEDIA-SEQUENCE:" + std::to_string(r.sequence) + "\n"), std::string::npos) << list;
    EXPECT_NE(list.find("#EXT-X-TARGETDURATION:3\n#EXTINF:2,\n" + std::string(r.first_listed) + "\n"),
              std::string::npos)
        << list;
    EXPECT_EQ(store.live_count(), static_cast<size_t>(std::min(r.added, 3)));
  }
  EXPECT_EQ(store.playlist().rfind("#EXTM3U\n", 0), 0u);
}

TEST_F(hls_store_test, retired_segments_are_served_until_pushed_out) {
  hls_store store(0);
  for (uint64_t n = 0; n < 7; ++n) store.add_segment(segment(n, 1000));
  kord::shared_buffer found;
  struct row {
    uint64_t number;
    bool present;
  } rows[] = {{0, false}, {1, true}, {3, true}, {4, true}, {6, true}, {7, false}};
  for (const row& r : rows) EXPECT_EQ(store.find(r.number, found), r.present) << r.number;
  EXPECT_EQ(store.retired_count(), 3u);
}

TEST_F(hls_store_test, low_memory_drops_retired_then_live_segments) {
  hls_store store(0);
  for (uint64_t n = 0; n < 5; ++n) store.add_segment(segment(n, 1000));
  EXPECT_EQ(store.retired_count(), 2u);
  available_kb = 70 * 1024;
  store.add_segment(segment(5, 1000));
  EXPECT_EQ(store.retired_count(), 0u);
  EXPECT_EQ(store.live_count(), 3u);
  int sequence = store.media_sequence();
  available_kb = 40 * 1024;
  store.add_segment(segment(6, 1000));  // the segment it retires goes at once; the live ones stay
  EXPECT_EQ(store.retired_count(), 0u);
  EXPECT_EQ(store.live_count(), 3u);
  EXPECT_EQ(store.media_sequence(), sequence + 1);

  hls_store starved(1);  // nothing retired to give back: the oldest live segment goes
  starved.add_segment(segment(0, 1000));
  starved.add_segment(segment(1, 1000));
  EXPECT_EQ(starved.live_count(), 0u);
  // Each of its two additions was shed at once, so the sequence moved twice from 100.
  EXPECT_EQ(starved.media_sequence(), 102);
  kord::shared_buffer found;
  EXPECT_FALSE(starved.find(1, found));
}

}  // namespace
