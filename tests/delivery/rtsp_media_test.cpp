// Real media through the RTSP server to FFmpeg's own RTSP client, in process:
// every video and audio frame that the RTP outputs carried arrives, in order.
#include "delivery/rtsp_manager.h"

#include "core/config.h"
#include "delivery/rtsp_sessions.h"
#include "e2e/rtsp/rtsp_feed.h"
#include "e2e/rtsp/rtsp_support.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr int seconds = 2;

const rtsp_feed::clip& clip_of(int payload) {
  static std::mutex lock;
  static std::map<int, rtsp_feed::clip> made;
  std::lock_guard<std::mutex> hold(lock);
  auto found = made.find(payload);
  if (found == made.end())
    found = made.emplace(payload, rtsp_feed::make_clip(payload, 320, 180, 25, 400000, seconds, true)).first;
  return found->second;
}

struct received {
  bool opened = false;
  int video_codec = 0;
  int audio_codec = 0;
  int video = 0;
  int audio = 0;
  bool increasing = true;  // presentation times of each stream
};

// FFmpeg's RTSP client reading until the server closes the connection.
received play_with_ffmpeg(const std::string& url, const char* transport) {
  received r;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtsp_transport", transport, 0);
  av_dict_set(&options, "timeout", "5000000", 0);
  AVFormatContext* context = nullptr;
  int opened = avformat_open_input(&context, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return r;
  r.opened = true;
  std::map<int, int64_t> last;
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(context, packet) >= 0) {
    AVCodecParameters* par = context->streams[packet->stream_index]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      r.video++;
      r.video_codec = par->codec_id;
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      r.audio++;
      r.audio_codec = par->codec_id;
    }
    // The TS demuxer leaves the later frames of a PES without their own time.
    if (packet->pts != AV_NOPTS_VALUE) {
      auto previous = last.find(packet->stream_index);
      if (previous != last.end() && packet->pts <= previous->second) r.increasing = false;
      last[packet->stream_index] = packet->pts;
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&context);
  return r;
}

struct media_case {
  const char* name;
  int payload;
  const char* transport;
  bool ts;
  int video_codec;  // AVCodecID expected at the client
};

void run_case(const media_case& c) {
  SCOPED_TRACE(c.name);
  const rtsp_feed::clip& media = clip_of(c.payload);
  ASSERT_GT(media.video_frames, 0) << "the encoder is missing";
  rtsp_support::settings_scope settings;
  for (int g = 0; g < 8; ++g)
    for (int s = 0; s < 2; ++s) config.group[g].stream[s].rtsp_uri = "/" + std::to_string(g * 2 + s);
  config.httpts_password_enable = 0;
  config.net_packet_drop_threshold = 5000;
  config.ts_over_rtsp = c.ts ? 1 : 0;
  // Stream 0 runs with its RTP outputs (and the TS output that feeds TS over RTSP) on.
  const stream_config saved = config.group[0].stream[0];
  stream_config& st = config.group[0].stream[0];
  st.venc_enable = st.rtsp_enable = st.http_ts_enable = 1;
  st.venc_idle = 0;
  struct restore {
    const stream_config& saved;
    ~restore() { config.group[0].stream[0] = saved; }
  } restore_stream0{saved};
  rtsp_manager server;
  ASSERT_EQ(server.start(0, 0), 0);
  rtsp_manager::set_current(&server);
  {
    rtsp_sdp_cache& cache = get_stream_sdp();
    std::lock_guard<std::recursive_mutex> hold(cache.lock);
    cache.video[0] = cache.audio[0] = cache.ts[0] = "";
  }
  {
    rtsp_feed::feeder feed(0, media, true, c.ts);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(server.service().port(0)) + "/0";
    // Until the RTP outputs open, DESCRIBE asks the client to come back; then it
    // describes their media.
    rtsp_support::client early(server.service().port(0));
    std::string describe = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    EXPECT_EQ(early.request(describe), "RTSP/1.0 503 Service Unavailable\r\nCSeq: 2\r\nRetry-After: 1\r\n\r\n");
    feed.open(media);
    std::string sdp = early.request(describe);
    EXPECT_EQ(sdp.rfind("RTSP/1.0 200 OK\r\nCSeq: 2\r\n", 0), 0u) << sdp;
    EXPECT_NE(sdp.find(c.ts ? "\r\nm=video 9400 RTP/AVP 33\r\n" : "\r\nm=video 0 RTP/AVP "), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("\r\nm=audio 0 RTP/AVP ") != std::string::npos, !c.ts) << sdp;
    auto viewer = std::async(std::launch::async, [&] { return play_with_ffmpeg(url, c.transport); });
    for (int i = 0; i < 500 && rtsp_play_count(0) == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(rtsp_play_count(0), 1u);
    feed.play(media);
    ASSERT_TRUE(server.fanout()->wait_idle(5s));
    std::this_thread::sleep_for(500ms);
    server.service().close_all();
    received r = viewer.get();
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.video_codec, c.video_codec);
    EXPECT_EQ(r.audio_codec, AV_CODEC_ID_AAC);
    EXPECT_TRUE(r.increasing);
    if (c.ts) {
      // The TS road holds back its last chunk and the TS demuxer its last frame.
      EXPECT_GE(r.video, media.video_frames - 3);
      EXPECT_GE(r.audio, media.audio_frames - 6);
    } else {
      EXPECT_EQ(r.video, media.video_frames);
      // The RTP AAC packetiser sends a frame when the next one arrives: the last stays.
      EXPECT_EQ(r.audio, media.audio_frames - 1);
    }
    EXPECT_EQ(server.fanout()->stats().udp_dropped + server.fanout()->stats().tcp_refused, 0u);
  }
}

}  // namespace

TEST(rtsp_media, h264_and_aac_reach_ffmpeg_over_interleaved_tcp) {
  run_case({"h264 tcp", muxer_code::h264, "tcp", false, AV_CODEC_ID_H264});
}

TEST(rtsp_media, h264_and_aac_reach_ffmpeg_over_udp) {
  run_case({"h264 udp", muxer_code::h264, "udp", false, AV_CODEC_ID_H264});
}

TEST(rtsp_media, h265_and_aac_reach_ffmpeg) {
  run_case({"h265 tcp", muxer_code::h265, "tcp", false, AV_CODEC_ID_HEVC});
  run_case({"h265 udp", muxer_code::h265, "udp", false, AV_CODEC_ID_HEVC});
}

TEST(rtsp_media, mjpeg_and_aac_reach_ffmpeg) {
  run_case({"mjpeg udp", muxer_code::mjpeg, "udp", false, AV_CODEC_ID_MJPEG});
}

TEST(rtsp_media, ts_over_rtsp_carries_the_stream_in_one_ts_track) {
  run_case({"ts tcp", muxer_code::h264, "tcp", true, AV_CODEC_ID_H264});
}
