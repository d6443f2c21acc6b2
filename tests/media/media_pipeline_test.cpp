/*
 * Checks the media pipeline at two levels. Table-driven tests call pure helpers that turn
 * configuration structs into buffer sizes, crop and capture plans, encoder and rate-control
 * attributes, VUI fields and region ids. The MediaPipeline fixture drives start, stop and restart
 * calls against media_sim. It configures group 2 with a 640x360 input at 30 fps and two encoder
 * streams, starts the system in SetUp and stops it in TearDown. Its tests stop encoders before the
 * input. The last tests hold group_media_mutex from the test thread and watch which threads stay
 * blocked.
 */
#include "media/media_pipeline.h"

#include "media/hi35xxx_comm_rgn.h"
#include "media/hi35xxx_comm_sys.h"
#include "media/hi35xxx_comm_venc.h"
#include "media/hi35xxx_comm_vi.h"
#include "media/hi35xxx_comm_vpss.h"
#include "media/nosig_picture.h"
#include "platform/media_sdk/media_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

// Format 23 counts 1.5 bytes a pixel and format 22 counts 2. Both dimensions are first aligned:
// 1080 with align 64 becomes 1088, and 100 with align 32 becomes 128. Compression adds a per-line
// header, for example 1920x1200 gives 3456000 + 24*1200 = 3484800. Format 8 and align 8 are both
// rejected with -1.
TEST(MediaPipelinePure, PictureBlockSizeAlignsAndAddsTheCompressionHeader) {
  struct row {
    uint32_t w, h;
    int32_t format;
    uint32_t align;
    int32_t compress;
    int32_t expected;
  } rows[] = {
      {1920, 1200, 23, 16, 1, 1920 * 1200 * 3 / 2 + 24 * 1200},
      {1920, 1080, 23, 64, 0, 1920 * 1088 * 3 / 2},
      {704, 576, 23, 16, 0, 720 * 576 * 3 / 2},  // D1 counts at full width
      {1280, 720, 22, 16, 1, 1280 * 720 * 2 + 32 * 720},
      {100, 100, 23, 32, 0, 128 * 128 * 3 / 2},
      {320, 240, 8, 16, 1, -1},
      {320, 240, 23, 8, 1, -1},
  };
  // Each failure names the row by size, format and alignment.
  for (const row& r : rows)
    EXPECT_EQ(HI35XXX_COMM_SYS_CalcPicVbBlkSize(r.w, r.h, r.format, r.align, r.compress), r.expected)
        << r.w << "x" << r.h << " format " << r.format << " align " << r.align;
}

TEST(MediaPipelinePure, FivePoolsOf120Blocks) {
  // Zero-initialised so that pools the helper leaves alone read as zero, which the check on pool 5
  // relies on.
  vb_conf conf{};
  fill_pipeline_vb_conf(conf);
  EXPECT_EQ(conf.max_pool_count, 256u);
  // 3484800 equals the compressed 1920x1200 format-23 size from the table above.
  const uint32_t sizes[] = {3484800, 1399680, 635904, 120960, 784};
  for (int pool = 0; pool < 5; ++pool) {
    EXPECT_EQ(conf.common_pool[pool].block_size, sizes[pool]) << pool;
    EXPECT_EQ(conf.common_pool[pool].block_count, 120u) << pool;
  }
  EXPECT_EQ(conf.common_pool[5].block_count, 0u);
}

// Rows trace the rounding and fallbacks. x 101 and y 51 drop to 100 and 50, and 643x362 drops to
// 640x360. A width of 3 becomes the rest of the line (1920 - 100 = 1820), and a height of 0
// becomes the full 1080. An origin at the capture edge resets the whole rectangle to the capture
// size.
TEST(MediaPipelinePure, CropWindowIsRoundedAndFallsBackToTheRestOfThePicture) {
  struct row {
    uint32_t enable, x, y, w, h, cap_w, cap_h;
    sdk_rect expected;
  } rows[] = {
      {1, 101, 51, 640, 360, 1920, 1080, {100, 50, 640, 360}},
      {1, 101, 0, 3, 0, 1920, 1080, {100, 0, 1820, 1080}},  // width 3: rest of the line
      {1, 1920, 1080, 0, 0, 1920, 1080, {0, 0, 1920, 1080}},  // origin outside: 0
      {1, 0, 0, 643, 362, 1920, 1080, {0, 0, 640, 360}},
      {0, 0, 0, 0, 0, 0, 0, {0, 0, 320, 240}},
  };
  for (const row& r : rows) {
    // Only the crop and capture fields are set, so the disabled row with zero capture size shows
    // what the helper returns from the remaining defaults.
    group_config input;
    input.vi_crop_enable = r.enable;
    input.vi_crop_x = r.x;
    input.vi_crop_y = r.y;
    input.vi_crop_width = r.w;
    input.vi_crop_height = r.h;
    input.vi_cap_width = r.cap_w;
    input.vi_cap_height = r.cap_h;
    const vpss_crop_info crop = compute_vpss_crop(input);
    EXPECT_EQ(crop.enable, int32_t(r.enable));
    // The coordinate mode is absolute in every row, whether or not cropping is enabled.
    EXPECT_EQ(crop.coordinate, vpss_crop_absolute);
    EXPECT_EQ(crop.rect.x, r.expected.x) << r.x;
    EXPECT_EQ(crop.rect.y, r.expected.y) << r.y;
    EXPECT_EQ(crop.rect.width, r.expected.width) << r.w;
    EXPECT_EQ(crop.rect.height, r.expected.height) << r.h;
  }
}

// Progressive input ignores both field settings. Interlaced input alone keeps interlaced scan and
// both fields. only_bottom halves the destination height to 540 and selects the bottom field.
// field_to_frame halves the capture height instead and switches to progressive scan with both
// fields. With both set, field_to_frame wins the scan mode and selection, and the destination is
// also 540.
TEST(MediaPipelinePure, InterlacedCaptureFollowsTheFieldSettings) {
  struct row {
    uint32_t interlaced, only_bottom, field_to_frame;
    uint32_t cap_h, dest_h;
    int32_t scan, sel;
  } rows[] = {
      {0, 1, 1, 1080, 1080, vi_scan_progressive, vi_capsel_both},
      {1, 0, 0, 1080, 1080, vi_scan_interlaced, vi_capsel_both},
      {1, 1, 0, 1080, 540, vi_scan_interlaced, vi_capsel_bottom},
      {1, 0, 1, 540, 1080, vi_scan_progressive, vi_capsel_both},
      {1, 1, 1, 540, 540, vi_scan_progressive, vi_capsel_both},
  };
  // One app_config is reused for all rows, and only the two field options change between them.
  auto cfg = std::make_unique<app_config>();
  for (const row& r : rows) {
    group_config input;
    input.vi_cap_x = 8;
    input.vi_cap_width = 1920;
    input.vi_cap_height = 1080;
    input.vi_cap_interlaced = r.interlaced;
    cfg->interlaced_only_bottom = r.only_bottom;
    cfg->field_to_frame = r.field_to_frame;
    const vi_capture_plan plan = plan_vi_capture(input, *cfg);
    // The row name is the three flags as digits, for example 101.
    const std::string name = std::to_string(r.interlaced) + std::to_string(r.only_bottom) + std::to_string(r.field_to_frame);
    EXPECT_EQ(plan.cap_rect.x, 8) << name;
    EXPECT_EQ(plan.cap_rect.width, 1920u) << name;
    EXPECT_EQ(plan.cap_rect.height, r.cap_h) << name;
    EXPECT_EQ(plan.dest_size.width, 1920u) << name;
    EXPECT_EQ(plan.dest_size.height, r.dest_h) << name;
    EXPECT_EQ(plan.scan_mode, r.scan) << name;
    EXPECT_EQ(plan.cap_sel, r.sel) << name;
  }
}

// For codecs 96 and 265, modes 0, 1 and 4 map to codes 1/3/5 and 10/12/14; codec 1002 maps to
// 7/8/9 with no gop. Modes 0 and 1 carry the bitrate and a stat time of 1, and mode 0 also carries
// fluctuate level 1. Mode 4 copies i_qp 30 and p_qp 32 from the config, and codec 265 adds b_qp
// 25. Codec 1002 gets a qfactor range of 95..60 in mode 1 and a fixed 90 in mode 4. Codec 26
// succeeds with an all-zero rate control. Mode 2 fails with -1, and an unknown codec fails with
// its own error code.
TEST(MediaPipelinePure, RateControlAttributesPerCodecAndMode) {
  struct row {
    uint32_t codec, mode;
    int32_t result;
    uint32_t code, gop, stat_time, bitrate, fluctuate, i_qp, p_qp, b_qp, max_q, min_q, q;
  } rows[] = {
      {96, 0, 0, 1, 50, 1, 4000, 1, 0, 0, 0, 0, 0, 0},
      {96, 1, 0, 3, 50, 1, 4000, 0, 0, 0, 0, 0, 0, 0},
      {96, 4, 0, 5, 50, 0, 0, 0, 30, 32, 0, 0, 0, 0},
      {265, 0, 0, 10, 50, 1, 4000, 1, 0, 0, 0, 0, 0, 0},
      {265, 1, 0, 12, 50, 1, 4000, 0, 0, 0, 0, 0, 0, 0},
      {265, 4, 0, 14, 50, 0, 0, 0, 30, 32, 25, 0, 0, 0},
      {1002, 0, 0, 7, 0, 1, 4000, 1, 0, 0, 0, 0, 0, 0},
      {1002, 1, 0, 8, 0, 1, 4000, 0, 0, 0, 0, 95, 60, 0},
      {1002, 4, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 90},
      {26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {96, 2, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {100, 0, int32_t(0xA0088008), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  auto cfg = std::make_unique<app_config>();
  cfg->i_qp = 30;
  cfg->p_qp = 32;
  group_config input;
  // The capture rate of 25 is below the stream's 30, so the destination rate shows the lower value
  // being chosen.
  input.vi_cap_framerate = 25;
  for (const row& r : rows) {
    stream_config stream;
    stream.venc_codec = r.codec;
    stream.venc_rc_mode = r.mode;
    stream.venc_gop = 50;
    stream.venc_bitrate = 4000;
    stream.venc_profile = 2;
    stream.venc_width = 1280;
    stream.venc_height = 720;
    stream.venc_framerate = 30;
    venc_chn_attr attr{};
    const std::string name = std::to_string(r.codec) + "/" + std::to_string(r.mode);
    // ASSERT skips the field checks of a row whose return value is wrong, and rows that are
    // expected to fail stop here.
    ASSERT_EQ(fill_venc_chn_attr(input, stream, *cfg, attr), r.result) << name;
    if (r.result != 0) continue;
    EXPECT_EQ(attr.venc.type, r.codec) << name;
    EXPECT_EQ(attr.venc.pic_width, 1280u) << name;
    EXPECT_EQ(attr.venc.max_height, 720u) << name;
    // 1280*720*2 = 1843200 is already a multiple of 64, so no rounding shows here.
    EXPECT_EQ(attr.venc.buf_size, 1280u * 720 * 2) << name;
    EXPECT_EQ(attr.venc.profile, r.codec == 96 ? 2u : 0u) << name;
    EXPECT_EQ(attr.venc.by_frame, 1) << name;
    EXPECT_EQ(attr.rc.rc_mode, r.code) << name;
    EXPECT_EQ(attr.rc.gop, r.gop) << name;
    EXPECT_EQ(attr.rc.stat_time, r.stat_time) << name;
    EXPECT_EQ(attr.rc.src_frame_rate, r.codec == 26 ? 0u : 25u) << name;
    EXPECT_EQ(attr.rc.dst_frame_rate, r.codec == 26 ? 0u : 25u) << name;  // the smaller of 30 and 25
    EXPECT_EQ(attr.rc.bitrate, r.bitrate) << name;
    EXPECT_EQ(attr.rc.fluctuate_level, r.fluctuate) << name;
    EXPECT_EQ(attr.rc.i_qp, r.i_qp) << name;
    EXPECT_EQ(attr.rc.p_qp, r.p_qp) << name;
    EXPECT_EQ(attr.rc.b_qp, r.b_qp) << name;
    EXPECT_EQ(attr.rc.max_qfactor, r.max_q) << name;
    EXPECT_EQ(attr.rc.min_qfactor, r.min_q) << name;
    EXPECT_EQ(attr.rc.qfactor, r.q) << name;
  }
}

// The size is width*height*2 rounded up to 64. 176*144*2 = 50688 is exactly 792*64, 32*2 = 64 fits
// exactly, 33*2 = 66 rounds up to 128, and zero stays zero.
TEST(MediaPipelinePure, BufferSizeIsTwoBytesAPixelIn64ByteUnits) {
  EXPECT_EQ(venc_buffer_size(176, 144), 50688u);
  EXPECT_EQ(venc_buffer_size(32, 1), 64u);
  EXPECT_EQ(venc_buffer_size(33, 1), 128u);
  EXPECT_EQ(venc_buffer_size(0, 0), 0u);
}

TEST(MediaPipelinePure, RateControlParametersPerModeCode) {
  struct row {
    uint32_t code, iprop, max_qp, min_qp, max_q, min_q;
  } rows[] = {
      {1, 5, 45, 5, 0, 0}, {10, 5, 45, 5, 0, 0}, {3, 0, 40, 20, 0, 0},
      {12, 0, 40, 20, 0, 0}, {7, 0, 0, 0, 95, 60}, {5, 0, 0, 0, 0, 0},
  };
  auto cfg = std::make_unique<app_config>();
  cfg->max_qp = 50;
  cfg->min_qp = 2;
  // Clamping pulls 50 down to 45 and 2 up to 5, and writes the result back into the config.
  clamp_qp_limits(*cfg);
  EXPECT_EQ(cfg->max_qp, 45u);
  EXPECT_EQ(cfg->min_qp, 5u);
  stream_config stream;
  stream.venc_max_qp = 40;
  stream.venc_min_qp = 20;
  // Codes 1 and 10 take the clamped config limits (45/5) and a min_iprop of 5. Codes 3 and 12 take
  // the stream's 40/20. Code 7 sets only the qfactor range 95..60, and code 5 leaves everything
  // zero. The I-frame limits always match the general ones.
  for (const row& r : rows) {
    venc_rc_param param{};
    apply_rc_param(r.code, stream, *cfg, param);
    EXPECT_EQ(param.min_iprop, r.iprop) << r.code;
    EXPECT_EQ(param.max_qp, r.max_qp) << r.code;
    EXPECT_EQ(param.max_i_qp, r.max_qp) << r.code;
    EXPECT_EQ(param.min_qp, r.min_qp) << r.code;
    EXPECT_EQ(param.min_i_qp, r.min_qp) << r.code;
    EXPECT_EQ(param.max_qfactor, r.max_q) << r.code;
    EXPECT_EQ(param.min_qfactor, r.min_q) << r.code;
  }
}

TEST(MediaPipelinePure, SuperFrameThresholdSurvivesAZeroRateAndLargeValues) {
  // The threshold is bitrate*1000 / rate * multiplier: 4000000 / 30 = 133333, and 133333 * 60 =
  // 7999980. A rate of 0 acts like 1 (4000000 * 60 = 240000000). 100000 * 1000 * 100 = 10^10
  // overflows 32 bits and saturates at 0xFFFFFFFF.
  EXPECT_EQ(super_frame_i_threshold(4000, 30, 60), 4000000u / 30 * 60);
  EXPECT_EQ(super_frame_i_threshold(4000, 0, 60), 240000000u);
  EXPECT_EQ(super_frame_i_threshold(100000, 1, 100), 0xFFFFFFFFu);
}

TEST(MediaPipelinePure, SliceSizeIsLoweredToThreeQuartersOfSmallPictures) {
  struct row {
    uint32_t w, h, setting, expected;
  } rows[] = {
      {176, 144, 65535, 19008}, {640, 360, 65535, 65535}, {48, 32, 65535, 65535}, {176, 144, 1000, 1000},
  };
  auto cfg = std::make_unique<app_config>();
  // 176x144 = 25344 pixels, and three quarters of that is 19008, which replaces 65535. At 640x360,
  // three quarters (172800) exceeds 65535, so the setting stays. 48x32 also keeps 65535. A setting
  // of 1000 is already below 19008 and is kept.
  for (const row& r : rows) {
    stream_config stream;
    stream.venc_width = r.w;
    stream.venc_height = r.h;
    cfg->slice_split_size = r.setting;
    clamp_slice_split_size(stream, *cfg);
    EXPECT_EQ(cfg->slice_split_size, r.expected) << r.w << "x" << r.h;
  }
}

TEST(MediaPipelinePure, VuiAnnouncesAspectAndTimingOnlyWhenKnown) {
  struct row {
    uint32_t present, sar_w, sar_h, rate;
    uint32_t idc, out_w, out_h;
    int32_t timing;
    uint32_t scale;
  } rows[] = {
      {0, 4, 3, 30, 1, 1, 1, 1, 60},   {1, 4, 3, 25, 255, 4, 3, 1, 50}, {1, 1, 1, 30, 1, 1, 1, 1, 60},
      {1, 0, 3, 30, 1, 1, 1, 1, 60},   {1, 16, 11, 0, 255, 16, 11, 0, 0},
  };
  auto cfg = std::make_unique<app_config>();
  // Aspect info is always marked present. An absent, 1:1 or zero-width SAR is sent as idc 1 with
  // 1:1, and any other SAR as idc 255 with its own values. The 264 time_scale is twice the frame
  // rate (30 gives 60, 25 gives 50), and the 265 time_scale equals the frame rate. A rate of 0
  // turns timing off with zero fields. video_full_range is cleared even when preset to 1.
  for (const row& r : rows) {
    cfg->sar_present = r.present;
    cfg->sar_width = r.sar_w;
    cfg->sar_height = r.sar_h;
    stream_config stream;
    stream.venc_framerate = r.rate;
    venc_h264_vui vui{};
    vui.video_full_range = 1;
    apply_h264_vui(stream, *cfg, vui);
    EXPECT_EQ(vui.aspect_ratio_info_present, 1);
    EXPECT_EQ(vui.aspect_ratio_idc, r.idc) << r.sar_w << ":" << r.sar_h;
    EXPECT_EQ(vui.sar_width, r.out_w);
    EXPECT_EQ(vui.sar_height, r.out_h);
    EXPECT_EQ(vui.timing_info_present, r.timing) << r.rate;
    EXPECT_EQ(vui.time_scale, r.scale) << r.rate;
    EXPECT_EQ(vui.num_units_in_tick, r.timing ? 1u : 0u);
    EXPECT_EQ(vui.video_full_range, 0);
    venc_h265_vui vui5{};
    apply_h265_vui(stream, vui5);
    EXPECT_EQ(vui5.timing_info_present, r.timing);
    EXPECT_EQ(vui5.time_scale, r.scale / 2);
  }
}

TEST(MediaPipelinePure, RateChangeTouchesOnlyModesWithARate) {
  struct row {
    uint32_t code;
    bool changed;
  } rows[] = {{1, true}, {2, true}, {3, true}, {4, true}, {5, false}, {7, true}, {8, true},
              {9, false}, {10, true}, {13, true}, {14, false}, {0, false}};
  // Modes 5, 9, 14 and 0 keep their rate and bitrate and return false. Every other listed code
  // takes the stream's 15 fps and 1234 and returns true.
  stream_config stream;
  stream.venc_framerate = 15;
  stream.venc_bitrate = 1234;
  for (const row& r : rows) {
    venc_chn_attr attr{};
    attr.rc.rc_mode = r.code;
    attr.rc.dst_frame_rate = 30;
    attr.rc.bitrate = 4000;
    EXPECT_EQ(apply_rate_change(stream, attr), r.changed) << r.code;
    EXPECT_EQ(attr.rc.dst_frame_rate, r.changed ? 15u : 30u) << r.code;
    EXPECT_EQ(attr.rc.bitrate, r.changed ? 1234u : 4000u) << r.code;
  }
}

TEST(MediaPipelinePure, AudioInputAttributesPerCodec) {
  struct row {
    uint32_t rate, codec, expected_rate, samples;
  } rows[] = {{0, 0, 48000, 1024}, {44100, 10, 44100, 960}, {16000, 8, 16000, 1024}};
  // A rate of 0 becomes 48000. Codec 10 uses 960 samples a frame and the others 1024. All the
  // remaining fields are fixed.
  for (const row& r : rows) {
    const aio_attr attr = make_ai_attr(r.rate, r.codec);
    EXPECT_EQ(attr.sample_rate, r.expected_rate);
    EXPECT_EQ(attr.samples_per_frame, r.samples);
    EXPECT_EQ(attr.bit_width, audio_bit_width_16);
    EXPECT_EQ(attr.work_mode, 1);
    EXPECT_EQ(attr.sound_mode, 0);
    EXPECT_EQ(attr.expand_flag, 1u);
    EXPECT_EQ(attr.frame_num, 30u);
    EXPECT_EQ(attr.chn_count, 8u);
    EXPECT_EQ(attr.clk_chn_count, 8u);
  }
}

TEST(MediaPipelinePure, RegionHandlesAndChannelsPerSlot) {
  struct row {
    int group, slot;
    uint32_t handle;
    int chn;
  } rows[] = {{0, 0, 0, 0}, {0, 2, 2, 0}, {1, 0, 3, 2}, {1, 1, 4, 3}, {7, 2, 23, 14}};
  // The handle is 3*group + slot, so (7, 2) gives 23. The channel is 2*group, plus 1 only for slot
  // 1, so (1, 1) gives 3 and (7, 2) gives 14.
  for (const row& r : rows) {
    EXPECT_EQ(rgn_handle(r.group, r.slot), r.handle);
    EXPECT_EQ(rgn_venc_channel(r.group, r.slot), r.chn);
  }
}

// Against the SDK: one group's input and encoders on small pictures.
class MediaPipeline : public testing::Test {
 protected:
  // Group 2 owns encoder channels 2*group = 4 and 2*group + 1 = 5, and 4 appears in the failure
  // message checked below.
  static constexpr int group = 2;
  void SetUp() override {
    media_sim::reset();
    // The simulated input matches the capture settings below, 640x360 at 30 fps.
    media_sim::set_input(group, media_sim::input_format{true, 640, 360, 30, false});
    group_config& input = config.group[group];
    input.vi_cap_x = input.vi_cap_y = 0;
    input.vi_cap_width = 640;
    input.vi_cap_height = 360;
    input.vi_cap_framerate = 30;
    input.vi_cap_interlaced = 0;
    input.vi_crop_enable = 0;
    // Stream 0 encodes the full 640x360 and stream 1 encodes 320x180.
    for (int s = 0; s < 2; ++s) {
      stream_config& stream = input.stream[s];
      stream.venc_codec = 96;
      stream.venc_rc_mode = 0;
      stream.venc_gop = 30;
      stream.venc_bitrate = 1000;
      stream.venc_width = s ? 320 : 640;
      stream.venc_height = s ? 180 : 360;
      stream.venc_framerate = 30;
    }
    // These limits already lie within the 45/5 clamp, so tests that do not change them see no
    // clamping.
    config.max_qp = 40;
    config.min_qp = 10;
    config.slice_split_size = 65535;
    // Every group call needs the system started first. ASSERT in SetUp aborts the test instead of
    // running it on a dead system.
    ASSERT_EQ(StartSys(), 0);
  }
  // The system is stopped before the simulator is reset, so the next test starts from empty state.
  void TearDown() override {
    StopSys();
    media_sim::reset();
  }
  // StartVi receives stream 0 as its stream argument.
  int start_group() { return StartVi(group, config.group[group], config.group[group].stream[0], config); }
  int start_stream(int s) { return StartVenc(group, s, config.group[group], config.group[group].stream[s], config); }
};

TEST_F(MediaPipeline, EncoderChannelsCarryTheAttributesOfEachCodec) {
  struct row {
    uint32_t codec, rc_mode, expected_code;
  } rows[] = {{96, 0, 1}, {96, 1, 3}, {265, 4, 14}, {1002, 0, 7}, {1002, 1, 8}};
  ASSERT_EQ(start_group(), 0);
  // One running input serves all rows. Each row stops channel 5 before the next creates it again
  // with another codec, and the VPSS channel is checked for user mode at the stream size.
  for (const row& r : rows) {
    stream_config& stream = config.group[group].stream[1];
    stream.venc_codec = r.codec;
    stream.venc_rc_mode = r.rc_mode;
    ASSERT_EQ(start_stream(1), 0) << r.codec;
    EXPECT_TRUE(media_sim::venc_channel_exists(2 * group + 1));
    venc_chn_attr attr{};
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(2 * group + 1, &attr), 0);
    EXPECT_EQ(attr.venc.type, r.codec);
    EXPECT_EQ(attr.venc.pic_width, 320u);
    EXPECT_EQ(attr.rc.rc_mode, r.expected_code);
    // Only code 14 carries b_qp 25, as in the pure rate-control table.
    EXPECT_EQ(attr.rc.b_qp, r.expected_code == 14 ? 25u : 0u);
    vpss_chn_mode mode{};
    ASSERT_EQ(HI_MPI_VPSS_GetChnMode(group, 1, &mode), 0);
    EXPECT_EQ(mode.mode, vpss_chn_mode_user);
    EXPECT_EQ(mode.width, 320u);
    EXPECT_EQ(mode.height, 180u);
    EXPECT_EQ(StopVenc(group, 1), 0);
    EXPECT_FALSE(media_sim::venc_channel_exists(2 * group + 1));
  }
  StopVi(group, config.group[group]);
}

// StartVenc applies clamp_qp_limits and clamp_slice_split_size to the shared config. 50/2 become
// 45/5, and the 176x144 stream lowers the slice size to 19008, as in the pure tests.
TEST_F(MediaPipeline, FirstEncoderStartClampsTheQpLimitsAndTheSliceSize) {
  config.max_qp = 50;
  config.min_qp = 2;
  config.group[group].stream[1].venc_width = 176;
  config.group[group].stream[1].venc_height = 144;
  ASSERT_EQ(start_group(), 0);
  ASSERT_EQ(start_stream(1), 0);
  EXPECT_EQ(config.max_qp, 45u);
  EXPECT_EQ(config.min_qp, 5u);
  EXPECT_EQ(config.slice_split_size, 19008u);
  venc_rc_param param{};
  ASSERT_EQ(HI_MPI_VENC_GetRcParam(2 * group + 1, &param), 0);
  EXPECT_EQ(param.max_qp, 45u);
  EXPECT_EQ(param.min_i_qp, 5u);
  StopVenc(group, 1);
  StopVi(group, config.group[group]);
}

// ReSetEncChnAttr takes the encoder channel number, 2*group, not the group.
TEST_F(MediaPipeline, BitrateChangeReachesTheRunningEncoder) {
  ASSERT_EQ(start_group(), 0);
  ASSERT_EQ(start_stream(0), 0);
  stream_config& stream = config.group[group].stream[0];
  stream.venc_bitrate = 2500;
  stream.venc_framerate = 15;
  EXPECT_EQ(ReSetEncChnAttr(2 * group, stream), 0);
  venc_chn_attr attr{};
  ASSERT_EQ(HI_MPI_VENC_GetChnAttr(2 * group, &attr), 0);
  EXPECT_EQ(attr.rc.bitrate, 2500u);
  EXPECT_EQ(attr.rc.dst_frame_rate, 15u);
  StopVenc(group, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ReSetEncChnAttr(2 * group, stream), -1);  // no channel any more
  // The failure is printed in the "[function]-" form checked in the next test.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("]-"), std::string::npos);
  StopVi(group, config.group[group]);
}

TEST_F(MediaPipeline, AFailingCreateIsPrintedWithFunctionLineAndCode) {
  ASSERT_EQ(start_group(), 0);
  // media_sim makes the next channel creation return this code, which is then expected in the
  // printout in lower-case hex.
  media_sim::fail_call("HI_MPI_VENC_CreateChn", int32_t(0xA008800C));
  testing::internal::CaptureStdout();
  EXPECT_EQ(start_stream(0), -1);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("[HI35XXX_COMM_VENC_Start]-"), std::string::npos) << output;
  EXPECT_NE(output.find(": HI_MPI_VENC_CreateChn [4] faild with 0xa008800c!\n"), std::string::npos) << output;
  EXPECT_NE(output.find("[StartVenc]-"), std::string::npos) << output;
  EXPECT_NE(output.find(": start venc failed!\n"), std::string::npos) << output;
  // A failed start leaves no channel behind.
  EXPECT_FALSE(media_sim::venc_channel_exists(2 * group));
  StopVi(group, config.group[group]);
}

// With a 640-wide capture, width 3 falls back to 640 - 100 = 540, and height 0 falls back to 360.
TEST_F(MediaPipeline, CropIsAppliedToTheVpssGroup) {
  group_config& input = config.group[group];
  input.vi_crop_enable = 1;
  input.vi_crop_x = 101;
  input.vi_crop_y = 0;
  input.vi_crop_width = 3;
  input.vi_crop_height = 0;
  ASSERT_EQ(start_group(), 0);
  vpss_crop_info crop{};
  ASSERT_EQ(HI_MPI_VPSS_GetGrpCrop(group, &crop), 0);
  EXPECT_EQ(crop.enable, 1);
  EXPECT_EQ(crop.rect.x, 100);
  EXPECT_EQ(crop.rect.width, 540u);
  EXPECT_EQ(crop.rect.height, 360u);
  StopVi(group, input);
  // Restores the disabled crop after the input has been stopped.
  input.vi_crop_enable = 0;
}

TEST_F(MediaPipeline, InputRestartKeepsTheVpssChannelSizes) {
  ASSERT_EQ(start_group(), 0);
  // After a restart, both VPSS channels keep their stream sizes, 640x360 and 320x180, without
  // StartVenc being called.
  EXPECT_EQ(RestartVi(group, config.group[group], config.group[group].stream[0], config), 0);
  for (int s = 0; s < 2; ++s) {
    vpss_chn_mode mode{};
    ASSERT_EQ(HI_MPI_VPSS_GetChnMode(group, s, &mode), 0);
    EXPECT_EQ(mode.width, config.group[group].stream[s].venc_width);
    EXPECT_EQ(mode.height, config.group[group].stream[s].venc_height);
  }
  StopVi(group, config.group[group]);
}

// While the signal is present the simulator raises the interrupt count, and 120 ms is enough for
// it to grow. Without a signal the count stays put. After StopVi the count reads 0, and the input
// query fails with both outputs cleared.
TEST_F(MediaPipeline, InterruptCountRisesOnlyWithASignal) {
  ASSERT_EQ(start_group(), 0);
  uint32_t first = GetViIntCount(group);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  uint32_t figure = 0, rate = 0;
  EXPECT_EQ(GetViInputStat(group, figure, rate), 0);
  EXPECT_GT(figure, first);
  media_sim::set_signal(group, false);
  const uint32_t before = GetViIntCount(group);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(GetViIntCount(group), before);
  StopVi(group, config.group[group]);
  EXPECT_EQ(GetViIntCount(group), 0u);
  EXPECT_NE(GetViInputStat(group, figure, rate), 0);
  EXPECT_EQ(figure, 0u);
  EXPECT_EQ(rate, 0u);
}

// Groups 2 to 7 also report success, and only groups 0 and 1 are stopped afterwards.
TEST_F(MediaPipeline, AudioRunsOnGroupsZeroAndOneOnly) {
  for (int g : {0, 1}) {
    EXPECT_EQ(StartAi(g, 48000, 0, 0, config), 0) << g;
    EXPECT_EQ(StartAenc(g, config), 0) << g;
  }
  for (int g = 2; g < 8; ++g) {
    EXPECT_EQ(StartAi(g, 48000, 0, 0, config), 0) << g;
    EXPECT_EQ(StartAenc(g, config), 0) << g;
  }
  for (int g : {0, 1}) {
    EXPECT_EQ(StopAenc(g, config), 0) << g;
    EXPECT_EQ(StopAi(g, config), 0) << g;
  }
}

// Every per-group operation waits for a thread that holds the group's lock,
// and does not wait for another group's.
TEST_F(MediaPipeline, PerGroupOperationsSerialiseOnTheGroupLock) {
  // Every operation runs twice per round: once on group + 1, which must finish while group 2 is
  // locked, and once on group 2, which must still be blocked after 50 ms and finish after the
  // unlock. The 50 ms wait can show blocking but cannot prove it.
  group_config& input = config.group[group];
  stream_config& stream = input.stream[0];
  const std::pair<const char*, std::function<void(int)>> operations[] = {
      {"StartVi", [&](int g) { StartVi(g, input, stream, config); }},
      {"StopVi", [&](int g) { StopVi(g, input); }},
      {"RestartVi", [&](int g) { RestartVi(g, input, stream, config); }},
      {"SetGroupVpssMode", [&](int g) { SetGroupVpssMode(g); }},
      {"StartVenc", [&](int g) { StartVenc(g, 0, input, stream, config); }},
      {"StopVenc", [&](int g) { StopVenc(g, 0); }},
      {"ReSetEncChnAttr", [&](int g) { ReSetEncChnAttr(2 * g + 1, stream); }},
      {"SetNoSigPic", [&](int g) { SetNoSigPic(g); }},
      {"EnableNoSigPic", [&](int g) { EnableNoSigPic(g); }},
      {"DisableNoSigPic", [&](int g) { DisableNoSigPic(g); }},
  };
  testing::internal::CaptureStdout();  // the calls fail on objects that do not exist
  for (const auto& [name, operation] : operations) {
    // The lock is recursive and taken on the test thread, so only the spawned threads wait on it.
    std::unique_lock<std::recursive_mutex> held(group_media_mutex(group));
    std::atomic<bool> other_done{false}, done{false};
    std::thread other([&] {
      operation(group + 1);
      other_done = true;
    });
    std::thread blocked([&] {
      operation(group);
      done = true;
    });
    // The other thread is joined before the wait, so its result is checked independently of the
    // unlock.
    other.join();
    EXPECT_TRUE(other_done) << name;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done) << name << " ran while the group was locked";
    held.unlock();
    blocked.join();
    EXPECT_TRUE(done) << name;
    // Stopping the encoder and then the input gives the next operation a stopped group 2.
    StopVenc(group, 0);
    StopVi(group, input);
  }
  // The captured error output is discarded.
  testing::internal::GetCapturedStdout();
}

TEST_F(MediaPipeline, OutOfRangeGroupsShareASpareLock) {
  // Group numbers below 0 and above 7 share one spare lock, separate from group 7's, and a call on
  // such a group still fails with -1.
  EXPECT_EQ(&group_media_mutex(-1), &group_media_mutex(8));
  EXPECT_NE(&group_media_mutex(7), &group_media_mutex(8));
  EXPECT_EQ(SetGroupVpssMode(8), -1);
}

}  // namespace
