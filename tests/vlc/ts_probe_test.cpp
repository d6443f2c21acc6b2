// The TS packet probe.
#include <gtest/gtest.h>

#include "vlc/ts_probe.h"

#include <cstring>
#include <vector>

namespace {

// Builds a 188-byte packet of 0xFF with sync byte 0x47, PID 0x44 and the payload-unit-start bit
// set; `control` lands in the adaptation_field_control bits of byte 3, byte 4 is the field length
// and byte 5 its flags, 0x10 being the PCR flag. With control 1 those two bytes are plain payload.
std::vector<uint8_t> packet(int control, int af_length, bool pcr_flag) {
  std::vector<uint8_t> p(188, 0xFF);
  p[0] = 0x47;
  p[1] = 0x40;
  p[2] = 0x44;
  p[3] = static_cast<uint8_t>(control << 4);
  p[4] = static_cast<uint8_t>(af_length);
  p[5] = pcr_flag ? 0x10 : 0x00;
  return p;
}

}  // namespace

// Each row counts 4 header bytes and 1 length byte: a field of 7 leaves 188 - 5 - 7 = 176 payload
// bytes. A zero-length field yields no field pointer, control 2 needs the field to fill all 183
// bytes, and lengths past 183 fail.
TEST(ts_probe, headers_and_unsafe_adaptation_fields) {
  struct row {
    int control;
    int length;
    bool ok;
    bool field;
    int payload;
  };
  const row rows[] = {
      {1, 0, true, false, 184}, {2, 183, true, true, 0},   {2, 100, false, false, 0},
      {3, 0, true, false, 183}, {3, 7, true, true, 176},   {3, 183, true, true, 0},
      {3, 184, false, false, 0}, {3, 255, false, false, 0}, {0, 0, true, false, 0},
  };
  for (const row& r : rows) {
    auto p = packet(r.control, r.length, true);
    ts_packet_info info;
    ASSERT_EQ(ts_parse_header(p.data(), info), r.ok) << r.control << "/" << r.length;
    // A rejected packet leaves info unchecked.
    if (!r.ok) continue;
    EXPECT_EQ(info.pid, 0x44);
    EXPECT_TRUE(info.payload_unit_start);
    EXPECT_EQ(info.adaptation != nullptr, r.field);
    EXPECT_EQ(info.payload_size, r.payload);
  }
  auto bad = packet(1, 0, false);
  // Only the sync byte differs from an accepted packet.
  bad[0] = 0x46;
  ts_packet_info info;
  EXPECT_FALSE(ts_parse_header(bad.data(), info));
}

TEST(ts_probe, pcr_round_trips_with_bit_32_and_reserved_bits_kept) {
  // &p[5] is the flags byte, so a length of 7 holds it plus the six PCR bytes.
  auto p = packet(3, 7, true);
  p[10] = 0x7E;  // reserved bits of byte 5 of the field
  const uint64_t base = 0x1F0F0F0F1ULL;  // bit 32 set
  ASSERT_TRUE(ts_write_pcr(&p[5], 7, base, 0x155));
  EXPECT_EQ(p[10] & 0x7E, 0x7E);
  uint64_t got_base = 0, pcr = 0;
  uint32_t extension = 0;
  ASSERT_TRUE(ts_read_pcr_parts(&p[5], 7, got_base, extension));
  EXPECT_EQ(got_base, base);
  EXPECT_EQ(extension, 0x155u);
  ASSERT_TRUE(ts_read_pcr(&p[5], 7, pcr));
  EXPECT_EQ(pcr, base * 300 + 0x155);
  EXPECT_FALSE(ts_read_pcr(&p[5], 6, pcr));  // a field too short for a PCR
  EXPECT_FALSE(ts_write_pcr(&p[5], 0, base, 0));
  EXPECT_FALSE(ts_read_pcr_parts(&p[5], 0, got_base, extension));
}

TEST(ts_probe, buffers_probe_whole_packets_and_only_the_first_pcr_sets_the_time) {
  // The first PCR time is shared state, so it is reset before the checks.
  ts_reset_first_pcr_time();
  std::vector<uint8_t> two;
  auto plain = packet(1, 0, false);
  two.insert(two.end(), plain.begin(), plain.end());
  two.insert(two.end(), plain.begin(), plain.end());
  EXPECT_EQ(ts_probe_buffer(two.data(), 376), 2u);
  // 375 bytes hold one whole packet; the partial second one is not counted.
  EXPECT_EQ(ts_probe_buffer(two.data(), 375), 1u);
  EXPECT_EQ(ts_first_pcr_time(), 0);
  // A zero-length field carries no PCR, and the time stays unset.
  auto empty_field = packet(3, 0, false);
  ts_probe_packet(empty_field.data());
  EXPECT_EQ(ts_first_pcr_time(), 0);
  auto with_pcr = packet(3, 7, true);
  ts_write_pcr(&with_pcr[5], 7, 1234, 0);
  ts_probe_packet(with_pcr.data());
  int64_t first = ts_first_pcr_time();
  EXPECT_GT(first, 0);
  // A second PCR leaves the time where the first one set it.
  ts_probe_packet(with_pcr.data());
  EXPECT_EQ(ts_first_pcr_time(), first);
}
