// The program stream headers byte for byte, and what the packetiser sends for
// access units and audio frames.
#include "mpeg_crc.h"
#include "ps_headers.h"
#include "tiny_rtpmux_ps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Records every RTP packet the packetiser hands over, whole and in the order sent; the third
// argument is ignored.
struct packet_sink : tiny_rtpmux_h264_handler_i {
  std::vector<bytes> packets;
  void on_rtp_video(void* packet, unsigned length, bool) override {
    auto* data = static_cast<uint8_t*>(packet);
    packets.emplace_back(data, data + length);
  }
  // The RTP payloads, joined: the program stream as sent.
  bytes stream() const {
    bytes joined;
    // Skips the 12-byte fixed RTP header of each packet.
    for (const auto& p : packets) joined.insert(joined.end(), p.begin() + 12, p.end());
    return joined;
  }
};

// The unit holds size bytes after its start code: the header byte, then filler from 0x40 to 0x7F,
// which has no zero byte and so can never form a start code. nal(0x67, 20) is 24 bytes with the
// four-byte code.
bytes nal(uint8_t header, size_t size, bool four_byte_code = true) {
  bytes unit = four_byte_code ? bytes {0, 0, 0, 1} : bytes {0, 0, 1};
  unit.push_back(header);
  for (size_t i = 1; i < size; ++i) unit.push_back(static_cast<uint8_t>(0x40 + i % 64));  // never 00 00 01
  return unit;
}

bytes join(std::initializer_list<bytes> parts) {
  bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A PES header of pes_size bytes with PTS and DTS both set to t, sized for payload bytes to
// follow.
bytes pes_header(uint8_t id, size_t payload, uint32_t t) {
  bytes out(ps_header::pes_size);
  ps_header::write_pes(out.data(), out.size(), id, payload, t, t);
  return out;
}

bytes pack_header(uint32_t t) {
  bytes out(ps_header::pack_size);
  ps_header::write_pack(out.data(), out.size(), t);
  return out;
}

// The system header followed at once by the program stream map, 18 + 24 bytes, as sent after the
// pack header of a key frame.
bytes system_and_map() {
  bytes out(ps_header::system_size + ps_header::map_size);
  ps_header::write_system(out.data(), out.size());
  ps_header::write_map(out.data() + ps_header::system_size, ps_header::map_size);
  return out;
}

TEST(ps_headers, are_byte_exact) {
  // SCR base 900000 in 90 kHz units, extension 0.
  EXPECT_EQ(pack_header(900000), (bytes {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0xDD, 0xDD, 0x04, 0x01, 0x00, 0x03, 0xFF,
                                         0xF8}));
  bytes system(ps_header::system_size);
  // Each writer returns the number of bytes it wrote.
  ASSERT_EQ(ps_header::write_system(system.data(), system.size()), 18u);
  EXPECT_EQ(system, (bytes {0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0x81, 0x86, 0xA1, 0x05, 0xE1, 0x7F, 0xE0, 0xE8, 0x00,
                            0xC0, 0xC2, 0x00}));
  bytes map(ps_header::map_size);
  ASSERT_EQ(ps_header::write_map(map.data(), map.size()), 24u);
  // The last four bytes of the map are its CRC, which is checked separately below.
  EXPECT_EQ(bytes(map.begin(), map.end() - 4), (bytes {0x00, 0x00, 0x01, 0xBC, 0x00, 0x12, 0xE0, 0xFF, 0x00, 0x00,
                                                       0x00, 0x08, 0x1B, 0xE0, 0x00, 0x00, 0x90, 0xC0, 0x00, 0x00}));
  // The MPEG CRC-32 over data that ends in its own CRC comes out as 0.
  EXPECT_EQ(mpeg_crc32(map.data(), map.size()), 0u) << "the map's CRC covers it";
  EXPECT_EQ(pes_header(0xC0, 160, 900000), (bytes {0x00, 0x00, 0x01, 0xC0, 0x00, 0xAD, 0x80, 0xC0, 0x0A, 0x31, 0x00,
                                                   0x37, 0x77, 0x41, 0x11, 0x00, 0x37, 0x77, 0x41}));
}

TEST(ps_headers, refuse_short_room_and_oversized_payloads) {
  bytes out(64);
  // Each writer refuses room one byte short of its header size and returns 0, as write_pes does
  // for a payload above max_pes_payload; exactly max_pes_payload still fits in 19 bytes.
  EXPECT_EQ(ps_header::write_pack(out.data(), 13, 0), 0u);
  EXPECT_EQ(ps_header::write_system(out.data(), 17), 0u);
  EXPECT_EQ(ps_header::write_map(out.data(), 23), 0u);
  EXPECT_EQ(ps_header::write_pes(out.data(), 18, 0xE0, 10, 0, 0), 0u);
  EXPECT_EQ(ps_header::write_pes(out.data(), 64, 0xE0, ps_header::max_pes_payload + 1, 0, 0), 0u);
  EXPECT_EQ(ps_header::write_pes(out.data(), 64, 0xE0, ps_header::max_pes_payload, 0, 0), 19u);
}

TEST(tiny_rtpmux_ps, finds_start_codes) {
  struct row {
    bytes data;
    size_t found;  // index; data size for none
  } rows[] = {
      {{0, 0, 1, 9}, 0},
      {{0, 0, 0, 1, 9}, 0},
      {{7, 0, 0, 0, 1, 9}, 1},
      {{7, 7, 7, 7, 7, 7, 7, 7, 7, 0, 0, 1}, 9},
      {{7, 7, 7, 7, 7, 7, 7, 7, 0, 1, 0, 0}, 12},
      {{0, 0}, 2},
      {{}, 0},
  };
  // ff_avc_find_startcode returns the first zero of the code, so a four-byte code is found at its
  // leading zero; with no complete code it returns the end pointer, as for the trailing 00 01 00
  // 00, the lone 00 00 and the empty range.
  for (const auto& r : rows) {
    const uint8_t* start = r.data.data();
    EXPECT_EQ(static_cast<size_t>(tiny_rtpmux_ps::ff_avc_find_startcode(start, start + r.data.size()) - start),
              r.found);
  }
}

TEST(tiny_rtpmux_ps, sends_access_units_as_pack_then_one_pes_per_nal_unit) {
  const uint32_t t = 900000;
  // With four-byte codes these units are 24, 9, 3004 and 804 bytes long, the PES payload sizes
  // expected below.
  bytes sps = nal(0x67, 20), pps = nal(0x68, 5), idr = nal(0x65, 3000), slice = nal(0x41, 800);
  bytes junk = {9, 9, 9};
  // A key frame gets pack header, system header and map before its first PES, while other units
  // get only the pack header; junk before the first start code is dropped, a three-byte code goes
  // out as four bytes, the H.265 units get no system header or map, and input without any start
  // code still returns 0 but sends nothing.
  struct row {
    const char* name;
    bytes unit;
    bytes stream;
  } rows[] = {
      {"key frame", join({sps, pps, idr}),
       join({pack_header(t), system_and_map(), pes_header(0xE0, 24, t), sps, pes_header(0xE0, 9, t), pps,
             pes_header(0xE0, 3004, t), bytes {0, 0, 0, 1}, bytes(idr.begin() + 4, idr.end())})},
      {"P frame after junk, three-byte code", join({junk, nal(0x41, 800, false)}),
       join({pack_header(t), pes_header(0xE0, 804, t), slice})},
      {"H.265 parameter sets are not recognised", join({nal(0x40, 10), nal(0x26, 10)}),
       join({pack_header(t), pes_header(0xE0, 14, t), nal(0x40, 10), pes_header(0xE0, 14, t), nal(0x26, 10)})},
      {"no start code sends nothing", junk, {}},
  };
  for (const auto& r : rows) {
    packet_sink sink;
    tiny_rtpmux_ps packetiser;
    packetiser.set_handler(&sink);
    EXPECT_EQ(packetiser.push_video_data(r.unit.data(), static_cast<int>(r.unit.size()), t), 0);
    EXPECT_EQ(sink.stream(), r.stream) << r.name;
    // Every packet has at most 1400 payload bytes behind a version-2 header, payload type 96
    // without marker, sequence numbers counting from 0 in this packetiser, the timestamp t
    // big-endian (0x000DBBA0 is 900000) and one SSRC throughout.
    for (size_t i = 0; i < sink.packets.size(); ++i) {
      const bytes& p = sink.packets[i];
      ASSERT_GT(p.size(), 12u);
      EXPECT_LE(p.size(), 12u + 1400u);
      EXPECT_EQ(p[0], 0x80);
      EXPECT_EQ(p[1], 0x60) << "payload type 96, no marker";
      EXPECT_EQ(p[2] << 8 | p[3], static_cast<int>(i)) << "consecutive sequence numbers";
      EXPECT_EQ(bytes(p.begin() + 4, p.begin() + 8), (bytes {0x00, 0x0D, 0xBB, 0xA0}));
      EXPECT_EQ(bytes(p.begin() + 8, p.begin() + 12), bytes(sink.packets[0].begin() + 8, sink.packets[0].begin() + 12));
    }
  }
}

TEST(tiny_rtpmux_ps, each_nal_unit_starts_a_packet_and_large_units_are_cut) {
  packet_sink sink;
  tiny_rtpmux_ps packetiser;
  packetiser.set_handler(&sink);
  // Each NAL unit opens a new RTP packet even when the one before had room left: the SPS packet
  // holds the 14-byte pack header, 42 bytes of system header and map, a 19-byte PES header and the
  // 24-byte SPS, and the PPS packet holds 19 + 9.
  bytes unit = join({nal(0x67, 20), nal(0x68, 5), nal(0x65, 2800)});
  packetiser.push_video_data(unit.data(), static_cast<int>(unit.size()), 0);
  // SPS with pack, system header and map; PPS; IDR of 19 + 2804 bytes in 1400-byte pieces.
  std::vector<size_t> sizes;
  for (const auto& p : sink.packets) sizes.push_back(p.size() - 12);
  // The IDR's 19 + 2804 = 2823 bytes are cut into 1400, 1400 and 23.
  EXPECT_EQ(sizes, (std::vector<size_t> {14 + 42 + 19 + 24, 19 + 9, 1400, 1400, 23}));
}

TEST(tiny_rtpmux_ps, a_nal_unit_beyond_one_pes_continues_in_further_pes_packets) {
  packet_sink sink;
  tiny_rtpmux_ps packetiser;
  packetiser.set_handler(&sink);
  // The unit is too large for one PES packet; its 200004 bytes with the start code are spread over
  // four.
  const size_t size = 200000;  // a large key frame slice
  bytes unit = nal(0x65, size);
  packetiser.push_video_data(unit.data(), static_cast<int>(unit.size()), 3600);
  bytes stream = sink.stream();
  bytes payload;
  // The stream opens with one pack header and, for this unit, no system header or map, so the PES
  // packets follow directly.
  size_t at = ps_header::pack_size;
  int pes_count = 0;
  while (at < stream.size()) {
    ASSERT_EQ(bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at) + 4),
              (bytes {0, 0, 1, 0xE0}));
    // The PES length field counts the bytes after itself, 13 of which are still header, so the
    // payload runs from at + 19 to at + 6 + length.
    size_t length = static_cast<size_t>(stream[at + 4] << 8 | stream[at + 5]);
    ASSERT_GE(length, 13u);
    payload.insert(payload.end(), stream.begin() + static_cast<long>(at + 19),
                   stream.begin() + static_cast<long>(at + 6 + length));
    at += 6 + length;
    ++pes_count;
  }
  EXPECT_EQ(at, stream.size());
  EXPECT_EQ(pes_count, 4);
  // Joined in order, the PES payloads give back the unit, start code included.
  EXPECT_EQ(payload, unit) << "every byte once, in order";
}

TEST(tiny_rtpmux_ps, an_audio_frame_is_one_pes_without_pack_header) {
  packet_sink sink;
  tiny_rtpmux_ps packetiser;
  packetiser.set_handler(&sink);
  bytes frame(160, 0xD5);
  // An audio frame is written without any pack header.
  packetiser.push_audio_data(frame.data(), 160, 900000);
  ASSERT_EQ(sink.packets.size(), 1u);
  ASSERT_EQ(sink.packets[0].size(), 12u + 19u + 160u);
  EXPECT_EQ(bytes(sink.packets[0].begin() + 12, sink.packets[0].begin() + 31), pes_header(0xC0, 160, 900000));
  // The PES length field is 19 - 6 + 160 = 173.
  EXPECT_EQ(sink.packets[0][12 + 4] << 8 | sink.packets[0][12 + 5], 173);
}

TEST(tiny_rtpmux_ps, the_sequence_number_wraps_after_65536_packets) {
  packet_sink sink;
  tiny_rtpmux_ps packetiser;
  packetiser.set_handler(&sink);
  uint8_t byte = 0;
  // Each call sends one RTP packet with a one-byte payload and uses one sequence number; after
  // 65536 of them, numbered 0 to 65535, the counter is back at 0.
  for (int i = 0; i < 65536; ++i) packetiser.rtp_send_data(&byte, 1, 0, false);
  EXPECT_EQ(packetiser.sequence(), 0);
  EXPECT_EQ(sink.packets.back()[2] << 8 | sink.packets.back()[3], 65535);
}

TEST(tiny_rtpmux_ps, without_a_sink_nothing_is_counted) {
  tiny_rtpmux_ps packetiser;
  uint8_t byte = 0;
  // With no handler set, the send fails with -1 and uses no sequence number.
  EXPECT_EQ(packetiser.rtp_send_data(&byte, 1, 0, false), -1);
  EXPECT_EQ(packetiser.sequence(), 0);
}

TEST(tiny_rtpmux_ps, packetisers_have_their_own_ssrc) {
  tiny_rtpmux_ps first, second;
  // Two packetisers made one after the other still get different SSRCs.
  EXPECT_NE(first.ssrc(), second.ssrc());
}

}  // namespace
