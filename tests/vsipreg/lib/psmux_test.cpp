// The general program-stream multiplexer: its streams, headers and the
// gathering of a key frame.
#include "Gb28181PsMux.h"
#include "mpeg_crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// An H.264 unit with a four-byte start code, then its header byte and 0x55 filler, size bytes
// after the code.
bytes nal(uint8_t header, size_t size) {
  bytes unit = {0, 0, 0, 1, header};
  for (size_t i = 1; i < size; ++i) unit.push_back(0x55);
  return unit;
}

// Index of the first match at or after from, or data.size() when there is none.
size_t find(const bytes& data, const bytes& pattern, size_t from = 0) {
  for (size_t i = from; i + pattern.size() <= data.size(); ++i) {
    if (std::equal(pattern.begin(), pattern.end(), data.begin() + static_cast<long>(i))) return i;
  }
  return data.size();
}

TEST(psmux, a_third_stream_is_listed_but_null) {
  Gb28181PsMux mux;
  EXPECT_EQ(mux.AddStream(PSMUX_ST_VIDEO_H264), 0);
  EXPECT_EQ(mux.AddStream(PSMUX_ST_PS_AUDIO_G711A), 1);
  // AddStream returns the new stream's index, even for a third stream.
  EXPECT_EQ(mux.AddStream(PSMUX_ST_PS_AUDIO_G711A), 2);
  bytes frame(160, 0xD5), out(1024);
  int length = 0;
  // Muxing on index 2 gives 1, while the audio stream at index 1 gives 0 and a PES alone, without
  // pack header.
  EXPECT_EQ(mux.MuxAudioFrame(frame.data(), 160, 0, 2, out.data(), &length, 1024), 1);
  EXPECT_EQ(mux.MuxAudioFrame(frame.data(), 160, 0, 1, out.data(), &length, 1024), 0);
  EXPECT_EQ(length, 14 + 160) << "PTS-only header";
}

TEST(psmux, stream_ids_follow_the_type) {
  PsMux* mux = psmux_new();
  struct row {
    PsMuxStreamType type;
    uint8_t id, sub_id;
  } rows[] = {{PSMUX_ST_VIDEO_H264, 0xE0, 0}, {PSMUX_ST_PS_AUDIO_AC3, 0xBD, 0x80}};
  for (const auto& r : rows) {
    // The H.264 stream gets id 0xE0 with no extension, and AC3 the private stream 0xBD with sub-id
    // 0x80.
    PsMuxStream* stream = psmux_create_stream(mux, r.type);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->stream_id, r.id);
    EXPECT_EQ(stream->stream_id_ext, r.sub_id);
  }
  // A mux holds two streams at most, so a third create gives nullptr, as does psmux_stream_new for
  // an unknown type.
  EXPECT_EQ(psmux_create_stream(mux, PSMUX_ST_VIDEO_H264), nullptr) << "two streams at most";
  EXPECT_EQ(psmux_stream_new(mux, static_cast<PsMuxStreamType>(0x42)), nullptr);
  psmux_free(mux);
}

TEST(psmux, key_frame_units_gather_until_the_picture_completes_them) {
  Gb28181PsMux mux;
  mux.AddStream(PSMUX_ST_VIDEO_H264);
  mux.AddStream(PSMUX_ST_PS_AUDIO_G711A);
  bytes sps = nal(0x67, 10), pps = nal(0x68, 4), idr = nal(0x65, 500), out(4096);
  struct row {
    const bytes* unit;
    int result;
  } rows[] = {{&sps, 3}, {&pps, 3}, {&idr, 0}};
  int length = 0;
  for (const auto& r : rows) {
    EXPECT_EQ(mux.MuxH264SingleFrame(r.unit->data(), static_cast<int>(r.unit->size()), 90000, 90000, 0, out.data(),
                                     &length, 4096),
              r.result);
  }
  out.resize(static_cast<size_t>(length));
  // Pack header with program_mux_rate 1024, system header with the doubled rate bound 2048, then the map.
  EXPECT_EQ(bytes(out.begin(), out.begin() + 4), (bytes {0, 0, 1, 0xBA}));
  EXPECT_EQ(bytes(out.begin() + 10, out.begin() + 13), (bytes {0x00, 0x10, 0x03}));
  EXPECT_EQ(bytes(out.begin() + 14, out.begin() + 18), (bytes {0, 0, 1, 0xBB}));
  EXPECT_EQ(bytes(out.begin() + 20, out.begin() + 23), (bytes {0x80, 0x10, 0x01}));
  // The map's length field counts the bytes after it, so the map covers 6 + that many bytes, its
  // CRC included.
  size_t map = find(out, {0, 0, 1, 0xBC});
  ASSERT_LT(map, out.size());
  size_t map_length = 6 + static_cast<size_t>(out[map + 4] << 8 | out[map + 5]);
  EXPECT_EQ(mpeg_crc32(out.data() + map, map_length), 0u) << "the map carries its CRC";
  size_t at = map + map_length;
  // SPS, PPS and IDR must come after the map in that order, each search starting where the
  // previous unit was found.
  for (const bytes* unit : {&sps, &pps, &idr}) {
    size_t found = find(out, *unit, at);
    EXPECT_LT(found, out.size());
    at = found;
  }
}

TEST(psmux, a_whole_key_frame_is_split_and_muxed_in_one_call) {
  Gb28181PsMux mux;
  mux.AddStream(PSMUX_ST_VIDEO_H264);
  bytes frame = nal(0x67, 10), rest = nal(0x68, 4), idr = nal(0x65, 300), out(4096);
  frame.insert(frame.end(), rest.begin(), rest.end());
  frame.insert(frame.end(), idr.begin(), idr.end());
  int length = 0;
  // The frame is split at its start codes and muxed in one call; the headers make the output
  // longer than the input.
  EXPECT_EQ(mux.MuxH264SpsPpsIFrame(frame.data(), static_cast<int>(frame.size()), 0, 0, 0, out.data(), &length, 4096),
            0);
  EXPECT_GT(length, static_cast<int>(frame.size()));
  // Output room of 100 bytes cannot hold the muxed key frame, and the call returns 2.
  EXPECT_EQ(mux.MuxH264SpsPpsIFrame(frame.data(), static_cast<int>(frame.size()), 0, 0, 0, out.data(), &length, 100),
            2)
      << "a key frame that does not fit is refused";
}

TEST(psmux, nal_kinds) {
  struct row {
    uint8_t header;
    NalKind h264, h265;
  } rows[] = {{0x65, NAL_IDR, NAL_UNKNOWN}, {0x67, NAL_SPS, NAL_UNKNOWN}, {0x40, NAL_UNKNOWN, NAL_VPS},
              {0x42, NAL_UNKNOWN, NAL_SPS}, {0x26, NAL_SEI, NAL_IDR}, {0x06, NAL_SEI, NAL_SLICE}};
  // The same header byte is read differently for each codec, so 0x26 is SEI in H.264 but IDR in
  // H.265.
  for (const auto& r : rows) {
    EXPECT_EQ(Gb28181PsMux::getH264NALtype(r.header), r.h264) << int(r.header);
    EXPECT_EQ(Gb28181PsMux::getH265NALtype(r.header), r.h265) << int(r.header);
  }
}

}  // namespace
