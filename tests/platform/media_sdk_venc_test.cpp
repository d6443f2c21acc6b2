// The media SDK stand-in's encoders: real streams of the configured codec,
// size and GOP, split into packs like the chip's, with the test card or the
// no-signal picture, overlays composited, and the SDK's queue semantics.
#include <gtest/gtest.h>

#include "platform/media_sdk/bitstream.h"
#include "platform/media_sdk/h264_skip.h"
#include "platform/media_sdk/hi_mpi.h"
#include "platform/media_sdk/media_sim.h"
#include "platform/media_sdk/test_card.h"
#include "platform/media_sdk/venc_engine.h"
#include "platform/media_sdk_decode.h"
#include "platform/media_sdk_rig.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

namespace {

// Each test starts with system init and group 0 running a 320x180, 60 fps progressive input, with
// no encoder; tests add their own.
class MediaSdkVenc : public testing::Test {
 protected:
  void SetUp() override {
    media_sim::reset();
    media_sim::set_input(0, {true, 320, 180, 60, false});
    ASSERT_EQ(rig::start_system(), 0);
    ASSERT_EQ(rig::start_group(0, 320, 180), 0);
  }
  void TearDown() override { media_sim::reset(); }

  // Both frame rates are 60, the bitrate is 800 kbps, and the CBR mode is chosen to match the
  // codec.
  static rig::encoder_spec spec(uint32_t type, uint32_t w, uint32_t h, uint32_t gop = 10) {
    rig::encoder_spec s;
    s.type = type;
    s.width = w;
    s.height = h;
    s.fps = s.src_fps = 60;
    s.gop = gop;
    s.kbps = 800;
    s.rc_mode = type == payload_h264 ? venc_rc_h264_cbr : type == payload_h265 ? venc_rc_h265_cbr : venc_rc_mjpeg_cbr;
    return s;
  }

  // Takes everything queued so far.
  static void drain(int chn) {
    rig::frame f;
    // A wait of 0 stops as soon as the descriptor is not readable, discarding every frame queued
    // at that moment.
    while (rig::get_frame(chn, f, 0)) {
    }
  }
};

// Accepts a 3- or 4-byte start code. It reads up to four bytes from offset, so the caller must
// leave that many.
bool starts_with_start_code(const rig::frame& f, size_t offset) {
  const uint8_t* p = f.data.data() + offset;
  return (p[0] == 0 && p[1] == 0 && p[2] == 1) || (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

// The NAL types of a frame's packs, checked against its start codes.
std::vector<uint32_t> pack_types(const rig::frame& f, uint32_t type) {
  std::vector<uint32_t> types;
  size_t offset = 0;
  // Packs lie back to back in f.data because get_frame joins them, so offset advances by each
  // pack's len. Every pack must have offset 0, and only the last may have frame_end.
  for (size_t i = 0; i < f.packs.size(); ++i) {
    const venc_pack& p = f.packs[i];
    EXPECT_EQ(p.offset, 0u);
    EXPECT_EQ(p.frame_end, i + 1 == f.packs.size() ? 1 : 0);
    if (type == payload_h264 || type == payload_h265) {
      EXPECT_TRUE(starts_with_start_code(f, offset)) << "pack " << i;
      // The NAL header follows the start code. H.264 keeps the type in the low 5 bits of its
      // header byte; H.265 keeps it in bits 1 to 6 of its first header byte.
      size_t header = offset + (f.data[offset + 2] == 1 ? 3 : 4);
      uint32_t nal = type == payload_h264 ? f.data[header] & 0x1F : (f.data[header] >> 1) & 0x3F;
      EXPECT_EQ(p.nalu_type, nal);
    }
    types.push_back(p.nalu_type);
    offset += p.len;
  }
  return types;
}

// Key frames carry their parameter sets before the IDR slice; other frames are
// slices only. A CBR stream's filler data may follow the slice.
void expect_pack_layout(std::vector<uint32_t> types, uint32_t type, bool key) {
  // Filler data is NAL type 12 in H.264 and 38 in H.265. It is dropped only when it follows
  // another pack, so a lone filler pack still fails the layout checks.
  uint32_t filler = type == payload_h264 ? 12u : 38u;
  if (types.size() > 1 && types.back() == filler) types.pop_back();
  // H.264 key frames are SPS (7), PPS (8), ..., IDR slice (5). H.265 key frames are VPS (32), SPS
  // (33), PPS (34), ..., IDR (19 or 20). Other frames are one slice of type 1. JPEG frames are one
  // pack.
  if (type == payload_h264 && key) {
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], 7u);
    EXPECT_EQ(types[1], 8u);
    EXPECT_EQ(types.back(), 5u);
  } else if (type == payload_h265 && key) {
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types[0], 32u);
    EXPECT_EQ(types[1], 33u);
    EXPECT_EQ(types[2], 34u);
    EXPECT_TRUE(types.back() == 19u || types.back() == 20u);
  } else if (type == payload_h264 || type == payload_h265) {
    EXPECT_EQ(types, std::vector<uint32_t>{1u});
  } else {
    EXPECT_EQ(types.size(), 1u);
  }
}

// A JPEG's Huffman tables are the standard ones (annex K): RTP (RFC 2435)
// carries no others, and libavformat sends nothing of a picture with its own.
void expect_standard_huffman_tables(const std::vector<uint8_t>& jpeg) {
  static const std::map<int, std::vector<uint8_t>> standard = {
      {0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
      {0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
      {0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d}},
      {0x11, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}},
  };
  // Every table found must match, and the maps are compared whole, so an extra or a missing table
  // also fails.
  std::map<int, std::vector<uint8_t>> found;  // class and id: the code counts by length
  for (size_t i = 0; i + 4 <= jpeg.size(); ++i) {
    if (jpeg[i] != 0xFF || jpeg[i + 1] != 0xC4) continue;
    // The segment length is big-endian and counts its own two bytes, so the segment ends at i + 2
    // + length, clamped to the data.
    size_t end = std::min(jpeg.size(), i + 2 + (size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]));
    // Each table is a class/id byte, 16 code counts, then as many symbol bytes as the counts add
    // up to. Parsing stops when fewer than 17 bytes are left.
    for (size_t at = i + 4; at + 17 <= end;) {
      std::vector<uint8_t> counts(jpeg.begin() + long(at) + 1, jpeg.begin() + long(at) + 17);
      found[jpeg[at]] = counts;
      at += 17;
      for (uint8_t n : counts) at += n;
    }
    // With the loop's ++i, scanning resumes just past the segment.
    i = end - 1;
  }
  EXPECT_EQ(found, standard);
}

TEST_F(MediaSdkVenc, EncodesEachCodecAtItsSizeWithItsGopInSdkPacks) {
  struct row {
    uint32_t type;
    uint32_t width, height;
    const char* codec;
  } rows[] = {
      {payload_h264, 320, 180, "h264"},
      {payload_h265, 320, 180, "hevc"},
      {payload_mjpeg, 320, 180, "mjpeg"},
      {payload_jpeg, 160, 90, "mjpeg"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.codec);
    // Encoder 0 on group 0's VPSS channel 0; it is destroyed at the end of each row so the next
    // row can reuse the number.
    ASSERT_EQ(rig::start_encoder(0, 0, spec(r.type, r.width, r.height)), 0);
    rig::decoder dec(r.type);
    uint64_t last_pts = 0;
    // With a GOP of 10, 21 frames cover key frames at 0, 10 and 20.
    for (int i = 0; i < 21; ++i) {
      rig::frame f;
      ASSERT_TRUE(rig::get_frame(0, f)) << "frame " << i;
      rig::picture pic;
      ASSERT_TRUE(dec.decode(f.data, pic)) << "frame " << i;
      EXPECT_EQ(pic.width, int(r.width));
      EXPECT_EQ(pic.height, int(r.height));
      // Every MJPEG or JPEG frame is a key frame.
      bool gop_start = r.type == payload_mjpeg || r.type == payload_jpeg || i % 10 == 0;
      EXPECT_EQ(pic.key, gop_start) << "frame " << i;
      expect_pack_layout(pack_types(f, r.type), r.type, gop_start);
      if (r.type == payload_mjpeg || r.type == payload_jpeg) expect_standard_huffman_tables(f.data);
      // Timestamps must rise strictly from frame to frame.
      EXPECT_GT(f.pts, last_pts);
      last_pts = f.pts;
    }
    EXPECT_STREQ(dec.codec_name(), r.codec);
    ASSERT_EQ(HI_MPI_VENC_StopRecvPic(0), 0);
    ASSERT_EQ(HI_MPI_VENC_DestroyChn(0), 0);
    EXPECT_FALSE(media_sim::venc_channel_exists(0));
  }
}

TEST_F(MediaSdkVenc, ShowsTheGroupsTestCardOrTheNoSignalPictureAndStaysDecodable) {
  struct row {
    uint32_t type, profile;
  } rows[] = {{payload_h264, 0}, {payload_h264, 2}, {payload_h265, 0}, {payload_mjpeg, 0}};
  for (const auto& r : rows) {
    uint32_t type = r.type;
    SCOPED_TRACE(testing::Message() << type << " profile " << r.profile);
    // Each row rebuilds everything on group 3. Encoder spec es goes to VPSS channel 1, which
    // start_encoder numbers 2 * 3 + 1 = 7.
    media_sim::reset();
    ASSERT_EQ(rig::start_system(), 0);
    media_sim::set_input(3, {true, 320, 180, 60, false});
    ASSERT_EQ(rig::start_group(3, 320, 180), 0);
    rig::encoder_spec es = spec(type, 320, 180);
    es.profile = r.profile;
    ASSERT_EQ(rig::start_encoder(3, 1, es), 0);
    rig::decoder dec(type);
    rig::frame f;
    rig::picture pic;
    ASSERT_TRUE(rig::get_frame(7, f) && dec.decode(f.data, pic));
    // The card's band under the bars tells the group.
    EXPECT_NEAR(pic.mean_luma(10, 117, 310, 139), sdk_sim::test_card_group_level(3), 6);

    ASSERT_NE(rig::set_user_picture(3, 200, 128, 128), vb_invalid_handle);
    int still = 0;
    // Counts frames whose mean luma is within 3 of the user picture's 200, stopping at 25 or after
    // 120 frames. Once one such frame is seen, any later frame that differs fails the else branch.
    for (int i = 0; i < 120 && still < 25; ++i) {  // past what was queued, across GOP boundaries
      ASSERT_TRUE(rig::get_frame(7, f)) << i;
      ASSERT_TRUE(dec.decode(f.data, pic)) << "frame " << i;
      if (std::abs(pic.mean_luma(0, 0, 320, 180) - 200) < 3) {
        ++still;
      } else {
        EXPECT_EQ(still, 0) << "the no-signal picture left at frame " << i;
      }
    }
    EXPECT_EQ(still, 25);
  }
}

TEST_F(MediaSdkVenc, VpssCropSelectsThePartOfThePictureThatIsEncoded) {
  struct row {
    vpss_crop_info crop;
    // Enable 0 leaves the full picture. The other rows crop the right half, then a 160x90 area
    // from x = 80, each scaled back to 320x180.
    double left_bar_luma;  // the bars of group 0 run white, yellow, cyan, green, magenta, ...
  } rows[] = {
      {{0, vpss_crop_absolute, {0, 0, 0, 0}}, 180},
      {{1, vpss_crop_absolute, {160, 0, 160, 180}}, 84},
      {{1, vpss_crop_absolute, {80, 0, 160, 90}}, 131},
  };
  ASSERT_EQ(rig::start_encoder(0, 0, spec(payload_h264, 320, 180)), 0);
  rig::decoder dec(payload_h264);
  for (const auto& r : rows) {
    ASSERT_EQ(HI_MPI_VPSS_SetGrpCrop(0, &r.crop), 0);
    rig::picture pic;
    // Fifteen frames get past those encoded before the crop change.
    for (int i = 0; i < 15; ++i) {  // past what was queued before the change
      rig::frame f;
      ASSERT_TRUE(rig::get_frame(0, f));
      ASSERT_TRUE(dec.decode(f.data, pic));
    }
    EXPECT_NEAR(pic.mean_luma(4, 40, 30, 100), r.left_bar_luma, 6) << r.crop.rect.x;
  }
}

TEST_F(MediaSdkVenc, BitrateChangeIsAppliedWithoutRestartingTheStream) {
  // A GOP of 1000 schedules no key frame among the roughly 80 frames measured, so any IDR slice
  // (type 5) means the encoder was reopened.
  rig::encoder_spec s = spec(payload_h264, 320, 180, 1000);
  s.kbps = 50;
  ASSERT_EQ(rig::start_encoder(0, 0, s), 0);
  auto average = [](int count, bool& any_key) {
    size_t bytes = 0;
    rig::frame f;
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(rig::get_frame(0, f));
      bytes += f.data.size();
      for (const auto& p : f.packs) any_key = any_key || p.nalu_type == 5;
    }
    return double(bytes) / count;
  };
  bool key = false;
  // The first 10 frames, which include the opening key frame, are only discarded.
  average(10, key);
  key = false;
  double before = average(30, key);
  venc_chn_attr attr{};
  ASSERT_EQ(HI_MPI_VENC_GetChnAttr(0, &attr), 0);
  attr.rc.bitrate = 2000;
  ASSERT_EQ(HI_MPI_VENC_SetChnAttr(0, &attr), 0);
  double after = average(40, key);
  EXPECT_FALSE(key) << "the encoder was restarted";
  EXPECT_GT(after, 2 * before);

  attr.rc.dst_frame_rate = 20;  // a rate change reopens the encoder with a key frame
  ASSERT_EQ(HI_MPI_VENC_SetChnAttr(0, &attr), 0);
  // Drops frames queued at the old rate before timing begins.
  drain(0);
  // Frames are stamped at the new period; one missed by a late thread leaves a
  // whole period more.
  rig::frame a, b;
  ASSERT_TRUE(rig::get_frame(0, a));
  uint64_t shortest = UINT64_MAX;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(rig::get_frame(0, b));
    uint64_t step = b.pts - a.pts;
    // At 20 fps a period is 50000 pts units. Each step must lie within 1000 of a multiple: a step
    // of 100400 leaves 400 and passes, and it counts as a missed frame.
    EXPECT_NEAR(double(step % 50000 < 25000 ? step % 50000 : 50000 - step % 50000), 0, 1000) << step;
    shortest = std::min(shortest, step);
    a = b;
  }
  // At least one step must be exactly one period.
  EXPECT_EQ(shortest, 50000u);
}

TEST_F(MediaSdkVenc, DescriptorIsReadableExactlyWhileFramesAreQueued) {
  ASSERT_EQ(rig::start_encoder(0, 0, spec(payload_h264, 320, 180)), 0);
  int fd = HI_MPI_VENC_GetFd(0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(rig::readable(fd, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // After about 100 ms at 60 fps, stopping reception leaves several frames queued and no new ones
  // arriving.
  ASSERT_EQ(HI_MPI_VENC_StopRecvPic(0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  venc_chn_stat stat{};
  ASSERT_EQ(HI_MPI_VENC_Query(0, &stat), 0);
  ASSERT_GE(stat.left_stream_frames, 3u);

  // Too little room for the packs: refused, the frame stays.
  std::vector<venc_pack> packs(16);
  // Space for one pack fewer than Query reported is refused with illegal_param, and the frame
  // stays queued.
  venc_stream small{packs.data(), stat.cur_packs - 1, 0};
  EXPECT_EQ(HI_MPI_VENC_GetStream(0, &small, 0), sdk_error(sdk_mod_venc, sdk_err_illegal_param));
  // Frames go back in the order they were taken.
  venc_stream first{packs.data(), 8, 0}, second{packs.data() + 8, 8, 0};
  ASSERT_EQ(HI_MPI_VENC_GetStream(0, &first, 0), 0);
  ASSERT_EQ(HI_MPI_VENC_GetStream(0, &second, 0), 0);
  // Releases must come in the order the frames were taken: second before first is refused.
  EXPECT_NE(HI_MPI_VENC_ReleaseStream(0, &second), 0);
  EXPECT_EQ(HI_MPI_VENC_ReleaseStream(0, &first), 0);
  EXPECT_EQ(HI_MPI_VENC_ReleaseStream(0, &second), 0);

  // Two frames have already been taken, so left_stream_frames - 2 remain, and the descriptor must
  // be readable before each one.
  for (uint32_t left = stat.left_stream_frames - 2; left > 0; --left) {
    EXPECT_TRUE(rig::readable(fd)) << left << " frames queued";
    rig::frame f;
    ASSERT_TRUE(rig::get_frame(0, f, 0));
  }
  // Once the queue is empty, the descriptor is not readable, Query shows no packs, and GetStream
  // reports buf_empty.
  EXPECT_FALSE(rig::readable(fd));
  ASSERT_EQ(HI_MPI_VENC_Query(0, &stat), 0);
  EXPECT_EQ(stat.cur_packs, 0u);
  venc_stream none{packs.data(), 16, 0};
  EXPECT_EQ(HI_MPI_VENC_GetStream(0, &none, 0), sdk_error(sdk_mod_venc, sdk_err_buf_empty));
}

TEST_F(MediaSdkVenc, QueueIsBoundedAndDropsAreCounted) {
  ASSERT_EQ(rig::start_encoder(0, 0, spec(payload_h264, 320, 180)), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to 10 s, with no reader, until the first drop is counted.
  while (media_sim::frames_dropped(0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nobody reading
  venc_chn_stat stat{};
  ASSERT_EQ(HI_MPI_VENC_Query(0, &stat), 0);
  // The queue holds 30 frames. frames_encoded stays at 30 while drops rise, so frames past the
  // limit are counted only as dropped.
  EXPECT_EQ(stat.left_stream_frames, 30u);
  EXPECT_GT(media_sim::frames_dropped(0), 0u);
  EXPECT_EQ(media_sim::frames_encoded(0), 30u);
}

TEST_F(MediaSdkVenc, ProducesNothingWhileThePictureCannotReachIt) {
  struct row {
    const char* what;
    // Captureless lambdas convert to these function pointers.
    void (*block)();
    void (*unblock)();
  } rows[] = {
      {"no signal", [] { media_sim::set_signal(0, false); }, [] { media_sim::set_signal(0, true); }},
      {"stalled", [] { media_sim::stall_encoder(0, true); }, [] { media_sim::stall_encoder(0, false); }},
      {"VI channel disabled", [] { HI_MPI_VI_DisableChn(0); }, [] { HI_MPI_VI_EnableChn(0); }},
      {"not receiving", [] { HI_MPI_VENC_StopRecvPic(0); }, [] { HI_MPI_VENC_StartRecvPic(0); }},
      {"VPSS stopped", [] { HI_MPI_VPSS_StopGrp(0); }, [] { HI_MPI_VPSS_StartGrp(0); }},
  };
  ASSERT_EQ(rig::start_encoder(0, 0, spec(payload_h264, 320, 180)), 0);
  int fd = HI_MPI_VENC_GetFd(0);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.block();
    // The 60 ms pause lets frames already in flight arrive, and drain empties them. After that,
    // nothing may come for 300 ms, and unblocking must bring a frame within 3 s. Each row restores
    // the channel for the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    drain(0);
    EXPECT_FALSE(rig::readable(fd, 300));
    r.unblock();
    EXPECT_TRUE(rig::readable(fd, 3000));
  }
}

TEST_F(MediaSdkVenc, EncoderBindSurvivesARecreatedVpssGroup) {
  ASSERT_EQ(rig::start_encoder(0, 0, spec(payload_h264, 320, 180)), 0);
  int fd = HI_MPI_VENC_GetFd(0);
  ASSERT_TRUE(rig::readable(fd, 2000));
  mpp_chn vi = rig::chn(mod_vi, 0, 0), vpss = rig::chn(mod_vpss, 0, 0);
  // Only the VI-to-VPSS bind is undone. The VPSS-to-VENC bind from start_encoder is left in place
  // while group 0 is destroyed.
  ASSERT_EQ(HI_MPI_SYS_UnBind(&vi, &vpss), 0);
  ASSERT_EQ(HI_MPI_VPSS_StopGrp(0), 0);
  ASSERT_EQ(HI_MPI_VPSS_DestroyGrp(0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  drain(0);
  EXPECT_FALSE(rig::readable(fd, 300));

  vpss_grp_attr grp{1920, 1200, pixel_format_yuv420_sp, 1, 0, 0, 0, 0, 1, {0, 0}};
  vpss_chn_attr ca{};
  vpss_chn_mode mode{vpss_chn_mode_user, 320, 180, 0, pixel_format_yuv420_sp, 0, -1, -1};
  ASSERT_EQ(HI_MPI_VPSS_CreateGrp(0, &grp), 0);
  ASSERT_EQ(HI_MPI_VPSS_SetChnAttr(0, 0, &ca), 0);
  ASSERT_EQ(HI_MPI_VPSS_SetChnMode(0, 0, &mode), 0);
  ASSERT_EQ(HI_MPI_VPSS_EnableChn(0, 0), 0);
  ASSERT_EQ(HI_MPI_VPSS_StartGrp(0), 0);
  ASSERT_EQ(HI_MPI_SYS_Bind(&vi, &vpss), 0);
  // The rebuilt group feeds the encoder again without a fresh VPSS-to-VENC bind.
  EXPECT_TRUE(rig::readable(fd, 3000));
}

// A solid red ARGB1555 bitmap (alpha bit set) shows; one with the alpha bit
// clear and background alpha 0 does not. The still picture with its overlay
// repeats exactly, across key frames.
TEST_F(MediaSdkVenc, OverlayRegionsAreCompositedIntoThePicture) {
  // The input is made 640x360 before the encoder starts. The flat 128 user picture below gives the
  // overlays a plain background to measure against.
  media_sim::set_input(0, {true, 640, 360, 60, false});
  std::vector<uint16_t> red(64 * 64, 0xFC00), hidden(64 * 64, 0x7C00);
  for (uint32_t type : {payload_h264, payload_h265}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(rig::start_encoder(0, 0, spec(type, 640, 360)), 0);
    ASSERT_NE(rig::set_user_picture(0, 128, 128, 128), vb_invalid_handle);
    rgn_attr ra{rgn_overlay, pixel_format_argb1555, {64, 64}, 0};
    mpp_chn venc = rig::chn(mod_venc, 0, 0);
    struct row {
      uint32_t handle;
      int x;
      const std::vector<uint16_t>* pixels;
    } rows[] = {{0, 64, &red}, {1, 256, &hidden}};
    for (const auto& r : rows) {
      ASSERT_EQ(HI_MPI_RGN_Create(r.handle, &ra), 0);
      // Both regions are 64x64 at y = 64, at x = 64 and x = 256. So (72..120, 72..120) is inside
      // the red one, (264..312) is inside the hidden one, and (400..600, 200..340) is outside
      // both.
      rgn_chn_attr ca{1, rgn_overlay, r.x, 64, 128, 0, r.handle};
      ASSERT_EQ(HI_MPI_RGN_AttachToChn(r.handle, &venc, &ca), 0);
      rgn_attr got{};
      ASSERT_EQ(HI_MPI_RGN_GetAttr(r.handle, &got), 0);
      rgn_bitmap bm{pixel_format_argb1555, 64, 64, r.pixels->data()};
      ASSERT_EQ(HI_MPI_RGN_SetBitMap(r.handle, &bm), 0);
    }
    rgn_attr missing{};
    EXPECT_EQ(uint32_t(HI_MPI_RGN_GetAttr(9, &missing)), 0xA0038005u);

    rig::decoder dec(type);
    rig::frame f;
    rig::picture pic, first_still;
    // Early frames can come before the user picture and regions were set, so exact repetition is
    // checked only from frame 25 on.
    for (int i = 0; i < 40; ++i) {  // the stream from its start, the regions set meanwhile
      ASSERT_TRUE(rig::get_frame(0, f));
      ASSERT_TRUE(dec.decode(f.data, pic)) << "frame " << i;
      if (i == 25) first_still = pic;
      if (i > 25) {
        EXPECT_EQ(pic.y, first_still.y) << "frame " << i;
      }
    }
    EXPECT_NEAR(pic.mean_luma(72, 72, 120, 120), 82, 6);  // red
    EXPECT_GT(pic.v_at(96, 96), 220);
    EXPECT_LT(pic.u_at(96, 96), 110);
    EXPECT_NEAR(pic.mean_luma(264, 72, 312, 120), 128, 4);
    EXPECT_NEAR(pic.mean_luma(400, 200, 600, 340), 128, 4);
    // Setting the same bitmap again (as the overlay layer does every frame) makes no new picture.
    int key_frames = 0;
    for (int i = 0; i < 9; ++i) {
      rgn_bitmap bm{pixel_format_argb1555, 64, 64, red.data()};
      ASSERT_EQ(HI_MPI_RGN_SetBitMap(0, &bm), 0);
      ASSERT_TRUE(rig::get_frame(0, f));
      // A frame with more than one pack is counted. At most one in nine is allowed, so re-setting
      // the same bitmap does not force new key frames.
      key_frames += f.packs.size() > 1;
    }
    EXPECT_LE(key_frames, 1);
    for (uint32_t h : {0u, 1u}) ASSERT_EQ(HI_MPI_RGN_Destroy(h), 0);
    ASSERT_EQ(HI_MPI_VENC_DestroyChn(0), 0);
  }
}

// The encoder engine on its own, as fast as it goes, fed the test card at
// 640x360 and 30 frames per second.
sdk_sim::encoder_settings engine_settings(uint32_t type, uint32_t rc_mode, uint32_t kbps, uint32_t profile = 2) {
  // Profile defaults to 2, and the GOP of 30 gives one key frame per second.
  sdk_sim::encoder_settings s;
  s.type = type;
  s.width = 640;
  s.height = 360;
  s.fps = 30;
  s.gop = 30;
  s.rc_mode = rc_mode;
  s.bitrate = kbps;
  s.profile = profile;
  return s;
}

// Renders the test card at 640x360 for a frame index. frame() reuses one buffer, so each call
// overwrites the picture returned by the previous call.
struct card {
  sdk_sim::picture_maker maker;
  sdk_sim::picture_request request;
  sdk_sim::yuv_image picture;
  card() {
    request.width = 640;
    request.height = 360;
  }
  const sdk_sim::yuv_image& frame(uint64_t index) {
    request.frame_index = index;
    maker.render(request, picture);
    return picture;
  }
};

TEST(MediaSdkVencRate, CbrStreamMeetsItsBitrateAndVbrStaysUnderItsCeilingOverTenSeconds) {
  struct row {
    const char* what;
    uint32_t type, rc_mode, kbps;
    bool cbr;
  } rows[] = {
      {"H.264 CBR 800", payload_h264, venc_rc_h264_cbr, 800, true},
      {"H.264 CBR 3000", payload_h264, venc_rc_h264_cbr, 3000, true},
      {"H.264 VBR 800", payload_h264, venc_rc_h264_avbr, 800, false},
      {"H.265 CBR 800", payload_h265, venc_rc_h265_cbr, 800, true},
      {"H.265 VBR 800", payload_h265, venc_rc_h265_avbr, 800, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto encoder = sdk_sim::video_encoder::open(engine_settings(r.type, r.rc_mode, r.kbps));
    ASSERT_TRUE(encoder);
    card c;
    size_t bytes = 0;
    sdk_sim::encoded_frame out;
    // 300 frames at 30 fps make 10 seconds of stream.
    for (uint64_t i = 0; i < 300; ++i) {
      ASSERT_TRUE(encoder->encode(c.frame(i), 0, out)) << "frame " << i;
      bytes += out.data.size();
    }
    // Bytes become kbit/s over those 10 s: 1,000,000 bytes gives 800.
    double kbps = double(bytes) * 8 / 10 / 1000;
    std::printf("%s: %.0f kbit/s\n", r.what, kbps);
    if (r.cbr) {
      // CBR must land within 5%: 760 to 840 kbit/s for a target of 800.
      EXPECT_NEAR(kbps, r.kbps, 0.05 * r.kbps);
    } else {
      EXPECT_LE(kbps, r.kbps);
      EXPECT_GT(kbps, 0.5 * r.kbps) << "the card should ask for more than the ceiling";
    }
  }
}

// Returns the first pack of that NAL type, or nullptr if none.
const sdk_sim::nal_pack* find_pack(const sdk_sim::encoded_frame& f, uint32_t nal) {
  for (const auto& p : f.packs)
    if (p.nalu_type == nal) return &p;
  return nullptr;
}

// A pack's NAL unit without its start code.
std::vector<uint8_t> nal_unit(const sdk_sim::encoded_frame& f, const sdk_sim::nal_pack& p) {
  // Strips a 3- or 4-byte start code, chosen by the third byte; the NAL header byte is kept.
  size_t skip = f.data[p.offset + 2] == 1 ? 3 : 4;
  return {f.data.begin() + p.offset + skip, f.data.begin() + p.offset + p.length};
}

// The profile shows in the SPS, the tools in the PPS; the all-skip frames that
// repeat a still picture are written in the stream's own entropy coding.
TEST(MediaSdkVencProfile, H264ProfileSetsSpsProfileEntropyCodingAndTransform) {
  struct row {
    uint32_t profile;
    uint32_t profile_idc;
    bool cabac, transform_8x8;
  } rows[] = {{0, 66, false, false}, {1, 77, true, false}, {2, 100, true, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "profile " << r.profile);
    auto encoder = sdk_sim::video_encoder::open(engine_settings(payload_h264, venc_rc_h264_cbr, 800, r.profile));
    ASSERT_TRUE(encoder);
    card c;
    sdk_sim::encoded_frame key;
    ASSERT_TRUE(encoder->encode(c.frame(0), 0, key));
    const sdk_sim::nal_pack* sps_pack = find_pack(key, 7);
    const sdk_sim::nal_pack* pps_pack = find_pack(key, 8);
    ASSERT_TRUE(sps_pack && pps_pack);
    std::vector<uint8_t> sps = nal_unit(key, *sps_pack), pps = nal_unit(key, *pps_pack);

    sdk_sim::bit_reader s(sps.data(), sps.size(), 1);
    // profile_idc is the first SPS field after the NAL header: 66, 77 or 100 for profiles 0, 1 and
    // 2.
    EXPECT_EQ(s.bits(8), r.profile_idc);
    if (r.profile == 0) {
      // constraint_set0 is skipped; constraint_set1 must be set for profile 0.
      s.flag();
      EXPECT_TRUE(s.flag()) << "constraint_set1: constrained baseline";
    }
    sdk_sim::bit_reader p(pps.data(), pps.size(), 1);
    // Skips pic_parameter_set_id and seq_parameter_set_id.
    p.ue();
    p.ue();
    EXPECT_EQ(p.flag(), r.cabac) << "entropy_coding_mode_flag";
    p.flag();
    // num_slice_groups_minus1 must be 0, so no slice group syntax comes before the fields read
    // next.
    ASSERT_EQ(p.ue(), 0u);
    p.ue();
    p.ue();
    // Skips weighted_pred_flag and the 2-bit weighted_bipred_idc, then the three QP offsets, then
    // three more 1-bit flags.
    p.bits(3);
    p.se();
    p.se();
    p.se();
    p.bits(3);
    // transform_8x8_mode_flag exists only when RBSP data remains, and is taken as false when it is
    // absent.
    bool transform_8x8 = p.more_rbsp_data() && p.flag();
    EXPECT_EQ(transform_8x8, r.transform_8x8) << "transform_8x8_mode_flag";
    ASSERT_TRUE(p.ok());

    sdk_sim::h264_stream_params params;
    ASSERT_TRUE(sdk_sim::parse_h264_headers(sps.data(), sps.size(), pps.data(), pps.size(), params));
    rig::decoder dec(payload_h264);
    rig::picture first, pic;
    ASSERT_TRUE(dec.decode(key.data, first));
    for (uint32_t i = 1; i < 4; ++i) {
      // Skip frames built from the parsed SPS/PPS for frame numbers 1 to 3 must decode to the key
      // picture unchanged.
      ASSERT_TRUE(dec.decode(sdk_sim::make_h264_skip_frame(params, i), pic)) << "skip frame " << i;
      EXPECT_EQ(pic.y, first.y);
      EXPECT_EQ(pic.u, first.u);
    }
  }
}

}  // namespace
