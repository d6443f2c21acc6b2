/*
 * Checks the G.711 codec in four ways: single-sample A-law and μ-law codes at the edges,
 * byte-to-linear expansion, and round trips over all 256 codes. It also checks encode_g711_audio,
 * which resamples a group's 16-bit frame to a rate chosen from the group settings. It then encodes
 * the frame in the group's law and passes the bytes, length, timestamp and rate to the sink set
 * with set_g711_frame_sink. Lengths passed in are bytes, two per sample. The group flags and the
 * sink are global, so TearDown undoes each test's changes.
 */
#include "media/g711.h"

#include "core/config.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The length 2 is in bytes, so exactly one sample is encoded into the single output byte.
uint8_t alaw_of(int16_t sample) {
  uint8_t out = 0;
  g711_encode(&sample, 2, &out);
  return out;
}

uint8_t ulaw_of(int16_t sample) {
  uint8_t out = 0;
  g711_encode_ulaw(&sample, 2, &out);
  return out;
}

class G711 : public testing::Test {
 protected:
  void SetUp() override { g711_init(); }
  // The config and the sink are shared by every test. Clearing both keeps the next test from
  // inheriting a law, an 8 kHz choice or a callback that captures locals that no longer exist.
  void TearDown() override {
    set_g711_frame_sink(nullptr);
    for (group_config& group : config.group) group.rtsp_g711_8k = group.rtsp_g711_mu = 0;
  }
};

TEST_F(G711, EncodesTheEdgeSamplesOfBothLaws) {
  struct row {
    int16_t sample;
    uint8_t alaw, ulaw;
  } rows[] = {
      {0, 0xD5, 0xFF}, {32767, 0xAA, 0x80}, {-32768, 0x2A, 0x00}, {8, 0xD5, 0xFE}, {-8, 0x55, 0x7E},
  };
  for (const row& r : rows) {
    EXPECT_EQ(alaw_of(r.sample), r.alaw) << r.sample;
    EXPECT_EQ(ulaw_of(r.sample), r.ulaw) << r.sample;
  }
  // The lowest index shares its neighbour's code.
  EXPECT_EQ(alaw_of(-32768), alaw_of(-32764));
  EXPECT_EQ(ulaw_of(-32768), ulaw_of(-32764));
}

TEST_F(G711, ExpandsBytesToTheStandardLinearValues) {
  struct row {
    uint8_t byte;
    int16_t alaw, ulaw;
  } rows[] = {
      {0xD5, 8, 716}, {0x55, -8, -716}, {0xAA, 32256, 5372}, {0x2A, -32256, -5372}, {0xFF, 848, 0}, {0x80, 5504, 32124},
  };
  for (const row& r : rows) {
    EXPECT_EQ(alaw2linear(r.byte), r.alaw) << int(r.byte);
    EXPECT_EQ(ulaw2linear(r.byte), r.ulaw) << int(r.byte);
  }
}

TEST_F(G711, EncodingADecodedValueGivesACodeOfTheSameValue) {
  std::vector<int16_t> decoded(256);
  std::vector<uint8_t> bytes(256);
  for (int b = 0; b < 256; ++b) bytes[b] = uint8_t(b);
  // g711_decode expands as A-law, which the first assertion pins down byte by byte before the
  // round trip is checked.
  g711_decode(bytes.data(), 256, decoded.data());
  for (int b = 0; b < 256; ++b) {
    ASSERT_EQ(decoded[b], alaw2linear(uint8_t(b))) << b;
    // Values are compared, not bytes, so a round trip passes whichever code the encoder picks for
    // a value.
    EXPECT_EQ(alaw2linear(alaw_of(decoded[b])), decoded[b]) << b;
    EXPECT_EQ(ulaw2linear(ulaw_of(ulaw2linear(uint8_t(b)))), ulaw2linear(uint8_t(b))) << b;
  }
}

TEST_F(G711, DownsamplingTo8kYields170Or171BytesPerFrameAndKeepsTheRemainder) {
  // The 8 kHz flag overrides the 44100 encoder rate, so 48000 input is stepped down 6:1.
  config.group[2].rtsp_g711_8k = 1;
  set_g711_rate(2, 48000, 44100);
  std::vector<int> lengths;
  std::vector<uint32_t> seen_rates;
  set_g711_frame_sink([&](int group, const uint8_t*, int len, uint64_t, uint32_t rate) {
    EXPECT_EQ(group, 2);
    lengths.push_back(len);
    seen_rates.push_back(rate);
  });
  std::vector<int16_t> frame(1024, 100);
  int total = 0;
  // Each call returns the number of codes it produced. Three frames of 1024 samples (2048 bytes)
  // sum to 3072 / 6 = 512.
  for (int i = 0; i < 3; ++i) total += encode_g711_audio(2, frame.data(), 2048, 1000u * i);
  // One output sample per six inputs, the remainder carried into the next frame.
  EXPECT_EQ(lengths, (std::vector<int>{171, 171, 170}));
  EXPECT_EQ(total, 512);  // 3072 samples at 6:1
  for (uint32_t rate : seen_rates) EXPECT_EQ(rate, 8000u);
}

TEST_F(G711, ChoosesTheOutputRateFromTheSettings) {
  struct row {
    uint32_t g711_8k, ai_rate, aenc_rate, frame_samples, expected_len, expected_rate;
  } rows[] = {
      // A fresh state holds the frame's last sample back until the next frame.
      {0, 48000, 0, 1024, 1023, 48000},  // no encoder rate: 48000 both ways
      {0, 0, 0, 960, 959, 48000},        // no input rate either
      {0, 8000, 16000, 1024, 2046, 16000},
      {1, 16000, 48000, 1024, 512, 8000},
      {0, 8000, 48000, 2048, 8192, 48000},  // capped at 8192 samples
  };
  // Traces of the rows: 8000 to 16000 doubles 1024 to 2048, less the two outputs of the held
  // sample, giving 2046. The 8 kHz row halves 1024 to 512. In the last row, 2048 × 6 = 12288 is
  // cut to 8192.
  for (const row& r : rows) {
    config.group[4].rtsp_g711_8k = r.g711_8k;
    set_g711_rate(4, r.ai_rate, r.aenc_rate);
    uint32_t rate = 0;
    int len = 0;
    set_g711_frame_sink([&](int, const uint8_t*, int l, uint64_t, uint32_t rt) {
      len = l;
      rate = rt;
    });
    std::vector<int16_t> frame(r.frame_samples, 0);
    encode_g711_audio(4, frame.data(), r.frame_samples * 2, 0);
    EXPECT_EQ(uint32_t(len), r.expected_len) << r.ai_rate << "->" << r.aenc_rate;
    EXPECT_EQ(rate, r.expected_rate) << r.ai_rate << "->" << r.aenc_rate;
  }
}

TEST_F(G711, HandsTheFrameWithTheLawTheGroupAsksFor) {
  for (uint32_t mu : {0u, 1u}) {
    config.group[1].rtsp_g711_mu = mu;
    set_g711_rate(1, 8000, 8000);
    std::vector<uint8_t> got;
    uint64_t stamp = 0;
    set_g711_frame_sink([&](int, const uint8_t* data, int len, uint64_t ts, uint32_t) {
      got.assign(data, data + len);
      stamp = ts;
    });
    std::vector<int16_t> silence(160, 0);
    // 160 silent samples give 159 codes, one held back. The first code is each law's zero code
    // from the edge table, 0xFF or 0xD5.
    EXPECT_EQ(encode_g711_audio(1, silence.data(), 320, 0x123456789ull), 159);
    ASSERT_EQ(got.size(), 159u);
    EXPECT_EQ(got[0], mu ? 0xFF : 0xD5);
    EXPECT_EQ(stamp, 0x123456789ull);
  }
}

TEST_F(G711, DropsFramesWithoutSinkOrGroup) {
  set_g711_rate(0, 8000, 8000);
  std::vector<int16_t> frame(80, 0);
  // Group 0 has no sink, since TearDown cleared it, yet the frame is still encoded and counted.
  EXPECT_EQ(encode_g711_audio(0, frame.data(), 160, 0), 79);  // encoded, nowhere to go
  // Groups 8 and -1 are out of range, and the call returns -1.
  EXPECT_EQ(encode_g711_audio(8, frame.data(), 160, 0), -1);
  EXPECT_EQ(encode_g711_audio(-1, frame.data(), 160, 0), -1);
}

TEST_F(G711, ARateStateWithoutRatesProducesNothingInsteadOfLooping) {
  struct row {
    uint32_t in_rate, out_rate;
  } rows[] = {{0, 0}, {0, 8000}, {48000, 0}};
  std::vector<int16_t> in(1024, 7), out(8192);
  for (const row& r : rows) {
    g711_rate_state state;
    state.in_rate = r.in_rate;
    // Each row has a zero rate on at least one side. The call must return with 0 samples written
    // rather than keep running.
    state.out_rate = state.acc = r.out_rate;
    EXPECT_EQ(convert_g711_rate(state, in.data(), 1024, out.data(), 8192), 0u) << r.in_rate << "/" << r.out_rate;
  }
}

}  // namespace
