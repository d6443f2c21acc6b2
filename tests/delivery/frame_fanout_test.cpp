#include "delivery/frame_fanout.h"

#include "core/channel_rings.h"
#include "core/thread_registry.h"
#include "delivery/fanout_fixture.h"
#include "delivery/write_callbacks.h"
#include "media/audio_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

using namespace fanout_test;

namespace {

const media_fixture::clip& clip() { return media_fixture::media(4); }

bool never_reachable(const char*) { return false; }

const media_fixture::frame& first_audio() {
  for (const auto& f : clip().frames)
    if (f.audio) return f;
  return clip().frames.front();
}

// One captured frame of a group: 1024 mono 16-bit samples of a tone.
kord::shared_buffer pcm_frame(int group, uint64_t time_stamp) {
  kord::shared_buffer frame;
  frame.reserve(2048);
  auto* samples = reinterpret_cast<int16_t*>(frame.data());
  for (int i = 0; i < 1024; ++i) samples[i] = static_cast<int16_t>(8000 * std::sin(i * 0.05));
  frame.header[0] = static_cast<uint32_t>(group);
  frame.header[1] = 50;
  frame.set_stamp(time_stamp);
  return frame;
}

using audio_entry = void (*)(int, const uint8_t*, int, uint64_t);

}  // namespace

TEST(frame_fanout, switched_off_streams_and_audio_reach_no_output) {
  struct row {
    uint32_t debug_off_stream, video_only;
    bool video, audio;
  } rows[] = {{0, 0, true, true}, {1, 0, false, false}, {0, 1, true, false}};
  for (const row& r : rows) {
    settings_guard guard;
    set_push_probe(&never_reachable);  // the queue keeps what arrives
    clip_stream(0).rtmp_enable = 1;
    open_group_audio_encoders(0);
    setup(0);
    config.debug_off_stream = r.debug_off_stream;
    config.video_only = r.video_only;
    const auto& sets = output_test::first_parameter_sets(clip());
    on_video_frame(0, 96, sets.data.data(), static_cast<uint32_t>(sets.data.size()), 2, sets.time_stamp);
    size_t after_video = muxer_manager::instance().rtmp_queue_size(0);
    for (int n = 0; n < 40; ++n) {
      kord::shared_buffer frame = pcm_frame(0, 2000000 + n * 21333ull);
      EXPECT_EQ(on_audio_frame(frame), r.audio);  // what the status counts
    }
    size_t after_audio = muxer_manager::instance().rtmp_queue_size(0);
    close_group_audio_encoders(0);
    EXPECT_EQ(after_video == 1, r.video) << "debug_off_stream " << r.debug_off_stream;
    EXPECT_EQ(after_audio > after_video, r.audio)
        << "debug_off_stream " << r.debug_off_stream << " video_only " << r.video_only;
  }
}

TEST(frame_fanout, mjpeg_reaches_only_the_rtsp_outputs) {
  settings_guard guard;
  set_push_probe(&never_reachable);
  stream_config& st = clip_stream(8);
  st.venc_codec = 1002;
  st.http_ts_enable = st.http_hls_enable = st.http_flv_enable = st.rtsp_enable = st.rtmp_enable = 1;
  setup(8);
  uint64_t t = 1000000;
  for (const auto& picture : media_fixture::jpeg_pictures(3)) {
    on_video_frame(8, 1002, picture.data(), static_cast<uint32_t>(picture.size()), 10, t);
    t += 40000;
  }
  muxer_manager& manager = muxer_manager::instance();
  EXPECT_TRUE(manager.slot(output_rtp_video, 8).is_open());
  EXPECT_TRUE(manager.slot(output_rtp_audio, 8).is_open());
  for (int type : {output_ts, output_hls, output_flv}) EXPECT_FALSE(manager.slot(type, 8).is_open()) << type;
  EXPECT_EQ(manager.rtmp_queue_size(8), 0u);
  EXPECT_EQ(get_video_ts_now(8), t - 40000);
}

TEST(frame_fanout, hls_segments_of_the_delivered_frames_reach_the_segment_receiver) {
  settings_guard guard;
  config.hls_splitter_time = 1;
  struct collected {
    std::mutex lock;
    std::vector<kord::shared_buffer> segments;
  };
  static collected got;
  got.segments.clear();
  set_hls_segment_sink([](int index, const kord::shared_buffer& segment) {
    std::lock_guard<std::mutex> hold(got.lock);
    if (index == 1) got.segments.push_back(segment);
  });
  clip_stream(1).http_hls_enable = 1;
  setup(1);
  deliver_clip(1, clip());
  muxer_manager::instance().stop_stream(0, 1);
  set_hls_segment_sink(&on_hls_segment);
  std::lock_guard<std::mutex> hold(got.lock);
  ASSERT_GE(got.segments.size(), 2u);  // a cut at each key frame a second apart
  for (const auto& segment : got.segments) {
    EXPECT_NEAR(segment.header[3], 1000, 50) << "duration in ms";
    std::vector<uint8_t> bytes(segment.data(), segment.data() + segment.size());
    media_fixture::demuxed found = media_fixture::demux_bytes(bytes, "mpegts");
    ASSERT_TRUE(found.find(AVMEDIA_TYPE_VIDEO));
    EXPECT_EQ(found.find(AVMEDIA_TYPE_VIDEO)->codec_id, AV_CODEC_ID_H264);
    EXPECT_GT(found.find(AVMEDIA_TYPE_VIDEO)->packets, 20);
    ASSERT_TRUE(found.find(AVMEDIA_TYPE_AUDIO));
    EXPECT_GT(found.find(AVMEDIA_TYPE_AUDIO)->packets, 20);
  }
}

// Encoded audio goes to FLV and publishing only when the stream's FLV output
// carries that codec (AAC in place of MP2, AC-3 and Opus); one record serves
// both streams of the group.
TEST(frame_fanout, encoded_audio_reaches_publishing_by_the_codec_its_output_carries) {
  struct row {
    uint32_t aenc_codec;
    audio_entry entry;
    int bytes;  // 0: the whole frame
    size_t queued;
  } rows[] = {
      {0, &on_aac_frame, 0, 1},  {0, &on_aac_frame, 7, 0},  {1, &on_aac_frame, 0, 1},
      {13, &on_aac_frame, 0, 1}, {4, &on_mp3_frame, 0, 1},  {4, &on_aac_frame, 0, 0},
      {6, &on_mp2_frame, 0, 0},  {6, &on_aac_frame, 0, 1},  {7, &on_ac3_frame, 0, 0},
      {7, &on_aac_frame, 0, 1},  {10, &on_opus_frame, 0, 0}, {10, &on_aac_frame, 0, 1},
  };
  const auto& frame = first_audio();
  for (const row& r : rows) {
    settings_guard guard;
    set_push_probe(&never_reachable);
    clip_stream(10).rtmp_enable = 1;
    clip_stream(11).rtmp_enable = 1;
    config.group[5].aenc_codec = r.aenc_codec;
    setup(10);
    setup(11);
    int length = r.bytes ? r.bytes : static_cast<int>(frame.data.size());
    r.entry(5, frame.data.data(), length, frame.time_stamp);
    EXPECT_EQ(muxer_manager::instance().rtmp_queue_size(10), r.queued) << "codec " << r.aenc_codec;
    EXPECT_EQ(muxer_manager::instance().rtmp_queue_size(11), r.queued) << "codec " << r.aenc_codec;
  }
}

TEST(frame_fanout, a_publishing_queue_keeps_500_records_while_its_target_is_away) {
  settings_guard guard;
  set_push_probe(&never_reachable);
  clip_stream(12).rtmp_enable = 1;
  setup(12);
  for (int round = 0; round < 7; ++round) deliver_video(12, clip(), round * 5000000ull);
  EXPECT_EQ(muxer_manager::instance().rtmp_queue_size(12), rtmp_queue_limit);
  muxer_manager::instance().stop_stream(6, 0);
  EXPECT_EQ(muxer_manager::instance().rtmp_queue_size(12), 0u);
}
