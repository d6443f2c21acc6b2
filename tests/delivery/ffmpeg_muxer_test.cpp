#include "delivery/ffmpeg_muxer.h"

#include "core/config.h"
#include "delivery/media_fixture.h"
#include "platform/platform.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace output_test;

namespace {

const media_fixture::clip& clip() { return media_fixture::media(4); }

// Opens an output of the clip, writes the whole clip and closes it (trailer).
// Returns the open result; `video_written` gets the video frames written.
int run_clip(muxer_config config, int& video_written) {
  auto muxer = ffmpeg_muxer_new();
  int result = muxer->open(config);
  video_written = result == 0 ? write_clip(*muxer, clip()) : 0;
  return result;
}

}  // namespace

TEST(ffmpeg_muxer, open_refuses_a_zero_rate_or_size_for_every_type) {
  struct zeroed {
    const char* field;
    int32_t muxer_config::*member;
  };
  const zeroed fields[] = {{"sample_rate", &muxer_config::sample_rate},     {"channels", &muxer_config::channels},
                           {"audio_bitrate", &muxer_config::audio_bitrate}, {"width", &muxer_config::width},
                           {"height", &muxer_config::height},               {"frame_rate", &muxer_config::frame_rate},
                           {"video_bitrate", &muxer_config::video_bitrate}};
  for (int type : {output_ts, output_rtp_video, output_rtp_ts}) {
    for (const zeroed& f : fields) {
      muxer_config config = clip_config(type);
      config.*(f.member) = 0;
      EXPECT_EQ(ffmpeg_muxer_new()->open(config), muxer_open_unusable) << "type " << type << " with " << f.field << " 0";
    }
  }
}

TEST(ffmpeg_muxer, ts_output_writes_whole_chunks_that_demux_as_h264_and_aac_on_the_configured_pids) {
  struct ts_case {
    int stream_id;
    uint32_t ts_once;
    int32_t mux_rate;
    uint32_t pmt_pid, start_pid;
    int expect_chunk;
    int expect_pmt, expect_video_pid;
    const char* service;
    const char* printed;
  };
  const ts_case cases[] = {
      {0, 7, 0, 480, 481, 7 * 188, 480, 481, "Live", ""},
      {3, 50, 2000, 480, 481, 43 * 188, 510, 511, "Live3", "tsbitrate:3000000\n"},
      {0, 3, 0, 16, 17, 3 * 188, 32, 33, "Live", ""},   // PIDs below 32 are raised
      {1, 7, 0, 481, 480, 7 * 188, 491, 492, "Live1", ""},  // the PMT PID never doubles as a stream's
  };
  // The clip is real: 4 s at 25 frames/s, a key frame each second, AAC frames of 1024 samples.
  ASSERT_EQ(clip().video_frames, 4 * media_fixture::frame_rate);
  ASSERT_EQ(clip().key_frames, 4);
  ASSERT_GE(clip().audio_frames, 4 * media_fixture::sample_rate / 1024);
  setting_scope<uint32_t> pmt(config.ts_pmt_start_pid, 0);
  setting_scope<uint32_t> start(config.ts_start_pid, 0);
  config.ts_service_name = "Live";
  for (const ts_case& c : cases) {
    config.ts_pmt_start_pid = c.pmt_pid;
    config.ts_start_pid = c.start_pid;
    collecting_scope collect(output_ts);
    muxer_config cfg = clip_config(output_ts, c.stream_id);
    cfg.ts_chunk_bytes = static_cast<int32_t>(c.ts_once * 188);
    cfg.ts_mux_rate = c.mux_rate;
    int video = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(run_clip(cfg, video), 0) << "stream " << c.stream_id;
    std::string printed = testing::internal::GetCapturedStdout();
    if (*c.printed) {
      EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    }

    collector& got = collector::instance();
    ASSERT_GT(got.chunks.size(), 2u);
    for (size_t i = 0; i + 1 < got.chunks.size(); ++i)
      ASSERT_EQ(static_cast<int>(got.chunks[i].size()), c.expect_chunk) << "chunk " << i;
    EXPECT_EQ(got.chunks.back().size() % 188, 0u);
    for (int opaque : got.opaques) EXPECT_EQ(opaque, c.stream_id);

    media_fixture::demuxed d = media_fixture::demux_bytes(got.joined(), "mpegts");
    ASSERT_TRUE(d.opened);
    const auto* v = d.find(AVMEDIA_TYPE_VIDEO);
    const auto* a = d.find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(v && a);
    EXPECT_EQ(v->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(a->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(v->packets, video);
    EXPECT_EQ(a->packets, clip().audio_frames);
    EXPECT_EQ(d.pmt_pid, c.expect_pmt);
    EXPECT_EQ(v->id, c.expect_video_pid);
    EXPECT_EQ(a->id, c.expect_video_pid + 1);
    EXPECT_EQ(d.service_name, c.service);
  }
}

TEST(ffmpeg_muxer, flv_output_carries_h264_and_raw_aac_without_adts_headers) {
  collecting_scope collect(output_flv);
  int video = 0;
  ASSERT_EQ(run_clip(clip_config(output_flv, 2), video), 0);
  std::vector<uint8_t> bytes = collector::instance().joined();
  ASSERT_GT(bytes.size(), 13u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "FLV");
  for (int opaque : collector::instance().opaques) EXPECT_EQ(opaque, 2);

  media_fixture::demuxed d = media_fixture::demux_bytes(bytes, "flv");
  ASSERT_TRUE(d.opened);
  const auto* v = d.find(AVMEDIA_TYPE_VIDEO);
  const auto* a = d.find(AVMEDIA_TYPE_AUDIO);
  ASSERT_TRUE(v && a);
  EXPECT_EQ(v->codec_id, AV_CODEC_ID_H264);
  EXPECT_EQ(v->packets, video);
  EXPECT_EQ(a->codec_id, AV_CODEC_ID_AAC);
  EXPECT_EQ(a->packets, clip().audio_frames);
  EXPECT_FALSE(a->audio_in_adts);
}

// The SDP reaches the sink when the output opens; an empty text withdraws it at the close.
TEST(ffmpeg_muxer, rtp_video_output_packetises_h264_with_its_sdp_until_it_closes) {
  collecting_scope collect(output_rtp_video);
  std::vector<std::string> sunk;
  int sunk_video = -1;
  set_muxer_sdp_sink([&](int, int video, int, const std::string& sdp) {
    sunk.push_back(sdp);
    sunk_video = video;
  });
  int video = 0;
  ASSERT_EQ(run_clip(clip_config(output_rtp_video, 4), video), 0);
  set_muxer_sdp_sink(nullptr);
  EXPECT_EQ(sunk_video, 1);
  ASSERT_EQ(sunk.size(), 2u);
  EXPECT_NE(sunk[0].find("m=video"), std::string::npos) << sunk[0];
  EXPECT_NE(sunk[0].find("H264/90000"), std::string::npos) << sunk[0];
  EXPECT_NE(sunk[0].find("sprop-parameter-sets="), std::string::npos) << sunk[0];
  EXPECT_EQ(sunk[1], "");

  int frames = 0;
  for (const auto& packet : collector::instance().chunks) {
    rtp_header h = read_rtp(packet);
    ASSERT_TRUE(h.valid);
    if (h.rtcp) continue;
    EXPECT_EQ(h.payload_type, 96);
    EXPECT_LE(packet.size(), 1200u);
    frames += h.marker ? 1 : 0;
  }
  EXPECT_EQ(frames, video);
}

TEST(ffmpeg_muxer, rtp_audio_output_sends_aac_access_units_without_adts_and_g711_as_is) {
  struct audio_case {
    int32_t codec, rate, channels;
    int payload_type;
    const char* rtpmap;
  };
  const audio_case cases[] = {{muxer_code::aac_lc, 48000, 2, 97, "a=rtpmap:97 MPEG4-GENERIC/48000/2"},
                              {muxer_code::g711a, 8000, 1, 8, "m=audio 0 RTP/AVP 8"}};
  for (const audio_case& c : cases) {
    collecting_scope collect(output_rtp_audio);
    std::string sdp;
    set_muxer_sdp_sink([&](int, int, int, const std::string& text) { sdp = text; });
    muxer_config cfg = clip_config(output_rtp_audio, 5);
    cfg.audio_codec = c.codec;
    cfg.sample_rate = c.rate;
    cfg.channels = c.channels;
    auto muxer = ffmpeg_muxer_new();
    ASSERT_EQ(muxer->open(cfg), 0) << c.rtpmap;
    set_muxer_sdp_sink(nullptr);
    EXPECT_NE(sdp.find(c.rtpmap), std::string::npos) << sdp;

    std::vector<std::vector<uint8_t>> sent;
    for (const auto& f : clip().frames) {
      if (!f.audio) continue;
      std::vector<uint8_t> frame = f.data;
      if (c.codec == muxer_code::g711a) frame.assign(160, 0xD5);
      ASSERT_EQ(muxer->write_audio(frame.data(), static_cast<uint32_t>(frame.size()), f.time_stamp), 0);
      sent.push_back(frame);
    }
    muxer.reset();

    size_t units = 0;
    for (const auto& packet : collector::instance().chunks) {
      rtp_header h = read_rtp(packet);
      ASSERT_TRUE(h.valid);
      if (h.rtcp) continue;
      EXPECT_EQ(h.payload_type, c.payload_type);
      if (c.codec != muxer_code::aac_lc) {
        ++units;
        continue;
      }
      // AU-headers-length, 16-bit AU headers (13-bit size), then the frames.
      size_t at = h.payload_offset;
      int headers = (packet[at] << 8 | packet[at + 1]) / 16;
      size_t data_at = at + 2 + 2 * headers;
      ASSERT_LE(data_at, packet.size());
      for (int i = 0; i < headers; ++i) {
        int size = (packet[at + 2 + 2 * i] << 8 | packet[at + 3 + 2 * i]) >> 3;
        ASSERT_LT(units, sent.size());
        EXPECT_EQ(size + 7, static_cast<int>(sent[units].size())) << "unit " << units;
        ASSERT_LE(data_at + size, packet.size());
        EXPECT_EQ(media_fixture::adts_length(&packet[data_at], size), 0) << "unit " << units;
        data_at += size;
        ++units;
      }
    }
    // The AAC packetiser holds each unit until the next one arrives.
    size_t held = c.codec == muxer_code::aac_lc ? 1 : 0;
    EXPECT_EQ(units + held, sent.size()) << c.rtpmap;
  }
}

TEST(ffmpeg_muxer, rtp_ts_output_reaches_a_udp_peer_with_monotonic_90khz_time_stamps) {
  // The peer: a UDP socket on 127.0.0.1; the write callback sends each RTP packet to it.
  static int peer = -1, sender = -1;
  static sockaddr_in peer_address{};
  peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  peer_address.sin_family = AF_INET;
  peer_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&peer_address), sizeof peer_address), 0);
  socklen_t size = sizeof peer_address;
  getsockname(peer, reinterpret_cast<sockaddr*>(&peer_address), &size);
  int buffer = 4 << 20;
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  set_muxer_write_callback(output_rtp_ts, [](void*, uint8_t* buf, int len) {
    sendto(sender, buf, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&peer_address), sizeof peer_address);
    return 0;
  });

  std::string sdp;
  set_muxer_sdp_sink([&](int, int, int ts, const std::string& text) { sdp = ts ? text : ""; });
  auto muxer = ffmpeg_muxer_new();
  ASSERT_EQ(muxer->open(clip_config(output_rtp_ts, 6)), 0);
  set_muxer_sdp_sink(nullptr);
  EXPECT_NE(sdp.find("m=application 0 RTP/AVP 33"), std::string::npos) << sdp;

  std::vector<uint8_t> chunk(43 * 188, 0xFF);
  for (size_t at = 0; at < chunk.size(); at += 188) chunk[at] = 0x47;
  const int chunks = 10;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < chunks; ++i) {
    ASSERT_EQ(muxer->write_data(chunk.data(), static_cast<uint32_t>(chunk.size())), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  muxer.reset();
  set_muxer_write_callback(output_rtp_ts, nullptr);

  std::vector<rtp_header> headers;
  std::vector<uint8_t> datagram(2048);
  pollfd ready{peer, POLLIN, 0};
  size_t payload_bytes = 0;
  while (poll(&ready, 1, 200) == 1) {
    ssize_t n = recv(peer, datagram.data(), datagram.size(), 0);
    if (n <= 0) break;
    std::vector<uint8_t> packet(datagram.begin(), datagram.begin() + n);
    rtp_header h = read_rtp(packet);
    ASSERT_TRUE(h.valid);
    if (h.rtcp) continue;
    EXPECT_EQ(h.payload_type, 33);
    EXPECT_LE(packet.size(), 1500u);
    EXPECT_EQ(packet.size() - h.payload_offset, 7u * 188);  // as many whole TS packets as fit
    EXPECT_EQ(packet[h.payload_offset], 0x47);
    payload_bytes += packet.size() - h.payload_offset;
    headers.push_back(h);
  }
  close(peer);
  close(sender);
  ASSERT_FALSE(headers.empty());
  // A last part of a datagram stays with the muxer until more TS arrives.
  EXPECT_GT(payload_bytes + 7 * 188, chunk.size() * chunks);
  for (size_t i = 1; i < headers.size(); ++i) {
    EXPECT_EQ(static_cast<uint16_t>(headers[i].sequence - headers[i - 1].sequence), 1);
    EXPECT_LT(static_cast<int32_t>(headers[i - 1].timestamp - headers[i].timestamp), 1) << "packet " << i;
  }
  double span_ms = static_cast<int32_t>(headers.back().timestamp - headers.front().timestamp) / 90.0;
  EXPECT_GT(span_ms, 0.6 * (elapsed_ms - 20));
  EXPECT_LT(span_ms, 1.4 * elapsed_ms);
}

TEST(ffmpeg_muxer, publishing_outputs_open_only_their_own_protocols) {
  struct url_case {
    int type;
    std::string url;
  };
  std::string target = platform::map_path("/tmp/published.flv");
  const url_case cases[] = {
      {output_rtmp, "file:" + target},  {output_rtmp, target},           {output_rtmp, "pipe:1"},
      {output_rtmp, "rtsp://127.0.0.1/x"}, {output_rtmp, "http://127.0.0.1:1/x"},
      {output_rtsp_push, "file:" + target}, {output_rtsp_push, "rtmp://127.0.0.1/live/x"},
  };
  for (const url_case& c : cases) {
    muxer_config cfg = clip_config(c.type);
    cfg.url = c.url;
    EXPECT_EQ(ffmpeg_muxer_new()->open(cfg), muxer_open_unusable) << c.url;
  }
  EXPECT_FALSE(sandbox::exists("/tmp/published.flv"));
}

TEST(ffmpeg_muxer, failed_publishing_open_names_no_credentials_or_stream_key) {
  muxer_config cfg = clip_config(output_rtmp);
  cfg.url = "rtmp://admin:secret@127.0.0.1:" + std::to_string(closed_local_port()) + "/live/streamkey?token=abc";
  testing::internal::CaptureStdout();
  int result = ffmpeg_muxer_new()->open(cfg);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, -1);
  EXPECT_NE(printed.find("avio_open failed rtmp://***@127.0.0.1:"), std::string::npos) << printed;
  for (const char* secret : {"admin", "secret", "streamkey", "abc"})
    EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
}

TEST(ffmpeg_muxer, redact_url_hides_users_stream_keys_and_query_values) {
  struct redact_case {
    const char* url;
    const char* shown;
  };
  const redact_case cases[] = {
      {"rtmp://u:p@host:1935/live/key", "rtmp://***@host:1935/live/***"},
      {"rtmp://host/live", "rtmp://host/live"},
      {"RTMPS://host/app/key/more", "RTMPS://host/app/***"},
      {"rtsp://u:p@cam/stream?token=t&x", "rtsp://***@cam/stream?token=***&***"},
      {"srt://host:9000?streamid=abc", "srt://host:9000?streamid=***"},
      {"/hls/live.m3u8", "/hls/live.m3u8"},
  };
  for (const redact_case& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
}

TEST(ffmpeg_muxer, hevc_in_flv_is_refused_before_any_connection) {
  silent_server server;
  for (int type : {output_flv, output_rtmp}) {
    muxer_config cfg = clip_config(type);
    cfg.video_codec = muxer_code::h265;
    cfg.url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/x";
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ffmpeg_muxer_new()->open(cfg), muxer_open_unusable) << "type " << type;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  }
}

TEST(ffmpeg_muxer, stop_flag_ends_a_blocked_publishing_open_at_once) {
  silent_server server;  // accepts the connection, never answers the handshake
  std::atomic<bool> stop{false};
  muxer_config cfg = clip_config(output_rtmp);
  cfg.url = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/x";
  cfg.interrupt = &stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  auto started = std::chrono::steady_clock::now();
  int result = ffmpeg_muxer_new()->open(cfg);
  auto waited = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_NE(result, 0);
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
}

TEST(ffmpeg_muxer, rtp_sender_reports_state_the_capture_time_of_the_packets) {
  // Frames stamped by the capture clock (the monotonic clock), captured `age` ago.
  struct report_case {
    int type;
    int64_t age_us;
    uint32_t rate;  // the RTP clock
  };
  const report_case cases[] = {{output_rtp_audio, 0, 48000}, {output_rtp_audio, 300000, 48000},
                               {output_rtp_video, 200000, 90000}};
  for (const report_case& c : cases) {
    SCOPED_TRACE(c.type == output_rtp_audio ? "audio" : "video");
    collecting_scope collect(c.type);
    auto muxer = ffmpeg_muxer_new();
    ASSERT_EQ(muxer->open(clip_config(c.type, 7)), 0);
    timespec mono{}, wall{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &wall);
    uint64_t stamp = uint64_t(mono.tv_sec) * 1000000 + uint64_t(mono.tv_nsec / 1000) - uint64_t(c.age_us);
    int64_t captured_wall = int64_t(wall.tv_sec) * 1000000 + wall.tv_nsec / 1000 - c.age_us;
    // A few frames from the first on, at their own spacing: the first packet is the first frame's.
    int written = 0;
    uint64_t first = 0;
    for (const auto& f : clip().frames) {
      if (f.audio != (c.type == output_rtp_audio) || written == 10) continue;
      if (written++ == 0) first = f.time_stamp;
      uint64_t at = stamp + (f.time_stamp - first);
      int result = f.audio ? muxer->write_audio(f.data.data(), uint32_t(f.data.size()), at)
                           : muxer->write_video(f.data.data(), uint32_t(f.data.size()), f.kind, at);
      ASSERT_EQ(result, 0);
    }
    muxer.reset();
    const std::vector<uint8_t>* report = nullptr;
    const std::vector<uint8_t>* packet = nullptr;
    for (const auto& chunk : collector::instance().chunks) {
      rtp_header h = read_rtp(chunk);
      if (h.rtcp && chunk.size() >= 20 && chunk[1] == 200 && !report) report = &chunk;
      if (h.valid && !h.rtcp && !packet) packet = &chunk;
    }
    ASSERT_TRUE(report && packet);
    auto be32 = [](const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; };
    const uint8_t* r = report->data();
    int64_t report_wall = (int64_t(be32(r + 8)) - 2208988800LL) * 1000000 + int64_t(uint64_t(be32(r + 12)) * 1000000 >> 32);
    int32_t ticks = int32_t(be32(r + 16) - read_rtp(*packet).timestamp);
    int64_t packet_wall = report_wall - int64_t(ticks) * 1000000 / c.rate;
    EXPECT_NEAR(double(packet_wall), double(captured_wall), 20000.0) << "the report's time for the packet, in µs";
  }
}
