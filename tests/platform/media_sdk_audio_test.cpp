// The media SDK stand-in's audio: each AENC channel carries its group's tone as
// 16-bit mono PCM at the device's rate and frame size, silence without signal.
#include <gtest/gtest.h>

#include "platform/media_sdk/hi_mpi.h"
#include "platform/media_sdk/media_sim.h"
#include "platform/media_sdk_rig.h"

#include <cstring>
#include <vector>

namespace {

class MediaSdkAudio : public testing::Test {
 protected:
  // Resetting before and after each test keeps channels and inputs from leaking between tests.
  // start_system must succeed before any AI or AENC call.
  void SetUp() override {
    media_sim::reset();
    ASSERT_EQ(rig::start_system(), 0);
  }
  void TearDown() override { media_sim::reset(); }
};

// AI devices 0 and 1, channels 4..7 each feeding AENC 4d + j, as the program does.
void start_audio(uint32_t rate, uint32_t samples) {
  // The tests vary only the sample rate and the samples per frame; the 16-bit width gives 2 bytes
  // per sample.
  aio_attr attr{rate, audio_bit_width_16, 1, 0, 1, 30, samples, 8, 8};
  aenc_chn_attr aenc{payload_lpcm, samples, 30, nullptr};
  for (int dev = 0; dev < 2; ++dev) {
    ASSERT_EQ(HI_MPI_AI_SetPubAttr(dev, &attr), 0);
    ASSERT_EQ(HI_MPI_AI_Enable(dev), 0);
    for (int j = 0; j < 4; ++j) {
      ASSERT_EQ(HI_MPI_AI_EnableChn(dev, 4 + j), 0);
      ASSERT_EQ(HI_MPI_AENC_CreateChn(4 * dev + j, &aenc), 0);
      // AI device d, channel 4+j, feeds AENC 4d+j; for example, device 1, channel 6 feeds AENC 6.
      mpp_chn ai = rig::chn(mod_ai, dev, 4 + j), enc = rig::chn(mod_aenc, 0, 4 * dev + j);
      ASSERT_EQ(HI_MPI_SYS_Bind(&ai, &enc), 0);
    }
  }
}

struct pcm_frame {
  std::vector<int16_t> samples;
  uint64_t time_stamp = 0;
};

// The helper waits up to 1000 ms for the channel's fd, then takes a frame without blocking. It
// copies the frame and releases it, returning false on any failure.
bool get_pcm(int chn, pcm_frame& out) {
  int fd = HI_MPI_AENC_GetFd(chn);
  if (fd < 0 || !rig::readable(fd, 1000)) return false;
  audio_stream s{};
  if (HI_MPI_AENC_GetStream(chn, &s, 0) != 0) return false;
  // len counts bytes, so it holds len/2 16-bit samples.
  out.samples.resize(s.len / 2);
  std::memcpy(out.samples.data(), s.data, s.len);
  out.time_stamp = s.time_stamp;
  return HI_MPI_AENC_ReleaseStream(chn, &s) == 0;
}

double frequency(const std::vector<int16_t>& s, uint32_t rate) {
  int crossings = 0;
  // Each tone period crosses zero twice, so crossings/2 cycles span size/rate seconds. For 600 Hz
  // over 1024 samples at 48000 Hz, that is about 12.5 × 48000 / 1024 ≈ 586 Hz, inside the 8%
  // margin.
  for (size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  return crossings / 2.0 * rate / double(s.size());
}

TEST_F(MediaSdkAudio, EachEncoderChannelCarriesItsGroupsTone) {
  // Every group has signal except group 2. The rows show AENC k carrying group k xor 1, so AENC 3
  // takes silent group 2.
  for (int g = 0; g < 8; ++g) media_sim::set_input(g, {g != 2, 1920, 1080, 30, false});
  start_audio(48000, 1024);
  struct row {
    int aenc;
    double hz;  // 300 x (group + 1); 0: the group has no signal
  } rows[] = {{0, 600}, {1, 300}, {2, 1200}, {3, 0}, {4, 1800}, {5, 1500}, {6, 2400}, {7, 2100}};
  for (const auto& r : rows) {
    pcm_frame a, b;
    ASSERT_TRUE(get_pcm(r.aenc, a) && get_pcm(r.aenc, b)) << r.aenc;
    ASSERT_EQ(a.samples.size(), 1024u);
    // Consecutive frames are one frame apart: 1024 / 48000 s ≈ 21333 µs, within 500 µs.
    EXPECT_NEAR(double(b.time_stamp - a.time_stamp), 1024 * 1e6 / 48000, 500) << r.aenc;
    if (r.hz == 0) {
      EXPECT_EQ(a.samples, std::vector<int16_t>(1024, 0)) << r.aenc;
    } else {
      EXPECT_NEAR(frequency(a.samples, 48000), r.hz, r.hz * 0.08) << r.aenc;
    }
  }
  audio_stream none{};
  // Channel 9 was never created, so GetStream reports it as nonexistent. Creating it with payload
  // type 19 is refused as not supported.
  EXPECT_EQ(HI_MPI_AENC_GetStream(9, &none, 0), sdk_error(sdk_mod_aenc, sdk_err_unexist));
  aenc_chn_attr g711{19, 1024, 30, nullptr};
  EXPECT_EQ(HI_MPI_AENC_CreateChn(9, &g711), sdk_error(sdk_mod_aenc, sdk_err_not_support));
}

TEST_F(MediaSdkAudio, FramesFollowTheDeviceRateAndAreReleasedInOrder) {
  // At 16000 Hz the frame follows the 960-sample setting, and AENC 1 still carries group 0's 300
  // Hz tone.
  start_audio(16000, 960);
  pcm_frame f;
  ASSERT_TRUE(get_pcm(1, f));
  EXPECT_EQ(f.samples.size(), 960u);
  EXPECT_NEAR(frequency(f.samples, 16000), 300, 30);
  int fd = HI_MPI_AENC_GetFd(1);
  ASSERT_TRUE(rig::readable(fd, 1000));
  audio_stream a{}, b{};
  ASSERT_EQ(HI_MPI_AENC_GetStream(1, &a, 200), 0);
  ASSERT_EQ(HI_MPI_AENC_GetStream(1, &b, 200), 0);
  // Two frames are held at once. Releasing the later one first fails, so frames must be released
  // in the order taken.
  EXPECT_NE(HI_MPI_AENC_ReleaseStream(1, &b), 0);
  EXPECT_EQ(HI_MPI_AENC_ReleaseStream(1, &a), 0);
  EXPECT_EQ(HI_MPI_AENC_ReleaseStream(1, &b), 0);
}

}  // namespace
