// Real media for the RTSP server, fed the way the device feeds it: H.264
// (libx264), H.265 (libx265) or MJPEG pictures and AAC frames with ADTS headers,
// encoded once with libavcodec in the frame road's order and kinds, and written
// through output slots of RTP types 4 and 5 (or TS and RTP-TS, types 0 and 6)
// whose write callbacks call rtsp_send_packet and whose SDP goes to
// set_stream_sdp. Shared by the unit tests, the end-to-end fixture and the
// fan-out benchmark. Header-only.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "delivery/ffmpeg_muxer.h"
#include "delivery/muxer_config.h"
#include "delivery/output_slot.h"
#include "delivery/rtsp_sessions.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace rtsp_feed {

constexpr uint64_t first_time_stamp = 1000000;  // µs
constexpr int sample_rate = 48000;
constexpr int channels = 2;
constexpr int aac_frame_samples = 1024;

struct frame {
  std::vector<uint8_t> data;
  bool audio = false;
  int kind = 0;  // video: 0 plain, 1 key with parameter sets, 2 parameter sets alone, 10 JPEG
  uint64_t time_stamp = 0;
};

struct clip {
  int payload = muxer_code::h264;
  int width = 0;
  int height = 0;
  int frame_rate = 0;
  int bitrate = 0;
  std::vector<frame> frames;  // by time; a kind-2 record just before its key frame
  int video_frames = 0;       // kinds 0, 1 and 10
  int audio_frames = 0;
  int key_frames = 0;
  uint64_t video_bytes = 0;
};

namespace detail {

struct codec_deleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct frame_deleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct packet_deleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using codec_ptr = std::unique_ptr<AVCodecContext, codec_deleter>;
using frame_ptr = std::unique_ptr<AVFrame, frame_deleter>;
using packet_ptr = std::unique_ptr<AVPacket, packet_deleter>;

inline bool is_pps(const uint8_t* nal, int payload) {
  return payload == muxer_code::h265 ? ((nal[0] >> 1) & 0x3F) == 34 : (nal[0] & 0x1F) == 8;
}

// Offset just past the picture parameter set of an Annex B unit (0 without one).
inline size_t parameter_sets_end(const std::vector<uint8_t>& unit, int payload) {
  bool in_pps = false;
  for (size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
    size_t start = (i > 0 && unit[i - 1] == 0) ? i - 1 : i;
    if (in_pps) return start;
    in_pps = is_pps(&unit[i + 3], payload);
  }
  return in_pps ? unit.size() : 0;
}

inline void add_video(clip& out, const AVPacket* packet, int index) {
  std::vector<uint8_t> unit(packet->data, packet->data + packet->size);
  uint64_t stamp = first_time_stamp + static_cast<uint64_t>(index) * 1000000 / out.frame_rate;
  bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
  int kind = 0;
  if (out.payload == muxer_code::mjpeg) {
    kind = muxer_code::kind_jpeg;
  } else if (key) {
    size_t end = parameter_sets_end(unit, out.payload);
    if (end > 0) out.frames.push_back(frame{std::vector<uint8_t>(unit.begin(), unit.begin() + end), false, 2, stamp});
    kind = 1;
  }
  if (key || kind == muxer_code::kind_jpeg) ++out.key_frames;
  out.video_bytes += unit.size();
  out.frames.push_back(frame{std::move(unit), false, kind, stamp});
  ++out.video_frames;
}

// A moving picture; `noise` (0..1) of the rows carry noise, which sets how
// hard the picture is to compress.
inline void draw(AVFrame* picture, int n, double noise) {
  uint32_t seed = 12345u + static_cast<uint32_t>(n) * 7919u;
  int noisy_rows = static_cast<int>(picture->height * noise);
  for (int y = 0; y < picture->height; ++y) {
    uint8_t* row = picture->data[0] + static_cast<ptrdiff_t>(y) * picture->linesize[0];
    for (int x = 0; x < picture->width; ++x) {
      uint8_t value = static_cast<uint8_t>(x + y + 3 * n);
      if (y < noisy_rows) {
        seed = seed * 1664525u + 1013904223u;
        value = static_cast<uint8_t>(value + (seed >> 27));
      }
      row[x] = value;
    }
  }
  for (int plane = 1; plane < 3; ++plane)
    memset(picture->data[plane], 128 + n % 64, static_cast<size_t>(picture->linesize[plane]) * (picture->height / 2));
}

inline const char* encoder_name(int payload) {
  if (payload == muxer_code::h265) return "libx265";
  if (payload == muxer_code::mjpeg) return "mjpeg";
  return "libx264";
}

inline codec_ptr open_video_encoder(const clip& c, int gop) {
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder_name(c.payload));
  if (!codec) return nullptr;
  codec_ptr ctx(avcodec_alloc_context3(codec));
  ctx->width = c.width;
  ctx->height = c.height;
  ctx->time_base = AVRational{1, c.frame_rate};
  ctx->framerate = AVRational{c.frame_rate, 1};
  ctx->pix_fmt = c.payload == muxer_code::mjpeg ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
  ctx->gop_size = gop;
  ctx->max_b_frames = 0;
  ctx->bit_rate = c.bitrate;
  if (c.payload == muxer_code::h264) {
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    // A one-second rate buffer keeps the stream near its bit rate, as the device's encoder does.
    std::string kbps = std::to_string(c.bitrate / 1000);
    std::string params = "scenecut=0:keyint_min=" + std::to_string(gop) + ":vbv-maxrate=" + kbps + ":vbv-bufsize=" + kbps;
    av_opt_set(ctx->priv_data, "x264-params", params.c_str(), 0);
  } else if (c.payload == muxer_code::h265) {
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    std::string params = "log-level=error:scenecut=0:bframes=0:keyint=" + std::to_string(gop) +
                         ":min-keyint=" + std::to_string(gop);
    av_opt_set(ctx->priv_data, "x265-params", params.c_str(), 0);
  } else {
    ctx->qmin = ctx->qmax = 8;
    // RTP JPEG carries the standard Huffman tables and both quantisation tables.
    av_opt_set(ctx->priv_data, "huffman", "default", 0);
    av_opt_set_int(ctx->priv_data, "force_duplicated_matrix", 1, 0);
  }
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
  return ctx;
}

inline void encode_video(clip& out, int seconds, int gop, double noise) {
  codec_ptr ctx = open_video_encoder(out, gop);
  if (!ctx) return;
  frame_ptr picture(av_frame_alloc());
  picture->format = ctx->pix_fmt;
  picture->width = out.width;
  picture->height = out.height;
  av_frame_get_buffer(picture.get(), 0);
  packet_ptr packet(av_packet_alloc());
  int total = seconds * out.frame_rate, produced = 0;
  for (int n = 0; n <= total; ++n) {
    if (n < total) {
      av_frame_make_writable(picture.get());
      draw(picture.get(), n, noise);
      picture->pts = n;
    }
    avcodec_send_frame(ctx.get(), n < total ? picture.get() : nullptr);
    while (avcodec_receive_packet(ctx.get(), packet.get()) == 0) {
      add_video(out, packet.get(), produced++);
      av_packet_unref(packet.get());
    }
  }
}

inline std::vector<uint8_t> with_adts(const AVPacket* packet) {
  int length = packet->size + 7;
  std::vector<uint8_t> out = {0xFF, 0xF1, static_cast<uint8_t>((1 << 6) | (3 << 2) | (channels >> 2)),
                              static_cast<uint8_t>(((channels & 3) << 6) | (length >> 11)),
                              static_cast<uint8_t>((length >> 3) & 0xFF),
                              static_cast<uint8_t>(((length & 7) << 5) | 0x1F), 0xFC};
  out.insert(out.end(), packet->data, packet->data + packet->size);
  return out;
}

inline void encode_audio(clip& out, int seconds) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return;
  codec_ptr ctx(avcodec_alloc_context3(codec));
  ctx->sample_rate = sample_rate;
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&ctx->ch_layout, channels);
  ctx->bit_rate = 128000;
  ctx->time_base = AVRational{1, sample_rate};
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return;
  frame_ptr samples(av_frame_alloc());
  samples->format = ctx->sample_fmt;
  samples->nb_samples = ctx->frame_size;
  av_channel_layout_copy(&samples->ch_layout, &ctx->ch_layout);
  samples->sample_rate = sample_rate;
  av_frame_get_buffer(samples.get(), 0);
  packet_ptr packet(av_packet_alloc());
  int total = seconds * sample_rate / ctx->frame_size, produced = 0;
  for (int n = 0; n <= total; ++n) {
    if (n < total) {
      av_frame_make_writable(samples.get());
      for (int ch = 0; ch < channels; ++ch) {
        auto* data = reinterpret_cast<float*>(samples->data[ch]);
        for (int i = 0; i < ctx->frame_size; ++i)
          data[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * (n * ctx->frame_size + i) / sample_rate));
      }
      samples->pts = static_cast<int64_t>(n) * ctx->frame_size;
    }
    avcodec_send_frame(ctx.get(), n < total ? samples.get() : nullptr);
    while (avcodec_receive_packet(ctx.get(), packet.get()) == 0) {
      uint64_t stamp = first_time_stamp + static_cast<uint64_t>(produced++) * ctx->frame_size * 1000000 / sample_rate;
      out.frames.push_back(frame{with_adts(packet.get()), true, 0, stamp});
      ++out.audio_frames;
      av_packet_unref(packet.get());
    }
  }
}

}  // namespace detail

// `seconds` of video (and AAC when `audio`), merged by time.
inline clip make_clip(int payload, int width, int height, int frame_rate, int bitrate, int seconds, bool audio,
                      int gop = 0, double noise = 0.0) {
  init_ffmpeg_network();
  av_log_set_level(AV_LOG_ERROR);
  clip out;
  out.payload = payload;
  out.width = width;
  out.height = height;
  out.frame_rate = frame_rate;
  out.bitrate = bitrate;
  detail::encode_video(out, seconds, gop > 0 ? gop : frame_rate, noise);
  if (audio) detail::encode_audio(out, seconds);
  std::stable_sort(out.frames.begin(), out.frames.end(),
                   [](const frame& a, const frame& b) { return a.time_stamp < b.time_stamp; });
  return out;
}

// Sees every packet before the RTSP server does (the benchmark times frames with it).
using packet_tap = void (*)(int stream, int track, const uint8_t* data, int length);

namespace detail {

struct routes {
  packet_tap tap = nullptr;
  muxer_slot* rtp_ts[rtsp_stream_count] = {};
};
inline routes& road() {
  static routes r;
  return r;
}
inline int to_server(int track, void* opaque, uint8_t* data, int length) {
  int stream = static_cast<int>(reinterpret_cast<intptr_t>(opaque));
  if (road().tap) road().tap(stream, track, data, length);
  rtsp_send_packet(stream, track, data, length);
  return 0;
}
inline int rtp_video(void* opaque, uint8_t* data, int length) { return to_server(rtsp_track_video, opaque, data, length); }
inline int rtp_audio(void* opaque, uint8_t* data, int length) { return to_server(rtsp_track_audio, opaque, data, length); }
inline int rtp_ts(void* opaque, uint8_t* data, int length) { return to_server(rtsp_track_video, opaque, data, length); }
// TS chunks go on to the stream's RTP-TS output, as the TS road does.
inline int ts_chunk(void* opaque, uint8_t* data, int length) {
  int stream = static_cast<int>(reinterpret_cast<intptr_t>(opaque));
  muxer_slot* slot = stream >= 0 && stream < rtsp_stream_count ? road().rtp_ts[stream] : nullptr;
  if (slot && data && length > 0) slot->write_data(data, static_cast<uint32_t>(length));
  return 0;
}

}  // namespace detail

// The RTP outputs of one stream. One feeder at a time per process: the write
// callbacks are process-wide.
class feeder {
 public:
  feeder(int stream, const clip& media, bool audio, bool ts_over_rtsp, packet_tap tap = nullptr)
      : stream_(stream), ts_(ts_over_rtsp), payload_(media.payload) {
    detail::road().tap = tap;
    detail::road().rtp_ts[stream] = &rtp_ts_slot_;
    for (int type : {output_rtp_video, output_rtp_audio, output_rtp_ts, output_ts})
      saved_[type] = get_muxer_write_callback(type);
    set_muxer_write_callback(output_rtp_video, &detail::rtp_video);
    set_muxer_write_callback(output_rtp_audio, &detail::rtp_audio);
    set_muxer_write_callback(output_rtp_ts, &detail::rtp_ts);
    set_muxer_write_callback(output_ts, &detail::ts_chunk);
    set_muxer_sdp_sink([](int s, int video, int ts, const std::string& sdp) {
      set_stream_sdp(s, video, ts, sdp.c_str(), static_cast<int>(sdp.size()));
    });
    muxer_config c;
    c.enable = 1;
    c.stream_id = stream;
    c.video_codec = media.payload;
    c.audio_codec = muxer_code::aac_lc;
    c.width = media.width;
    c.height = media.height;
    c.frame_rate = media.frame_rate;
    c.video_bitrate = media.bitrate > 0 ? media.bitrate : 1000000;
    c.has_audio = audio ? 1 : 0;
    c.sample_rate = sample_rate;
    c.channels = channels;
    c.audio_bitrate = 128000;
    c.ts_chunk_bytes = 7 * 188;
    c.output_type = output_ts;
    c.enable = ts_ ? 1 : 0;
    ts_slot_.configure(c);
    c.output_type = output_rtp_ts;
    rtp_ts_slot_.configure(c);
    c.enable = ts_ ? 0 : 1;
    c.output_type = output_rtp_video;
    video_slot_.configure(c);
    c.enable = ts_ || !audio ? 0 : 1;
    c.output_type = output_rtp_audio;
    audio_slot_.configure(c);
  }
  ~feeder() {
    video_slot_.close();
    audio_slot_.close();
    ts_slot_.close();
    rtp_ts_slot_.close();
    detail::road().rtp_ts[stream_] = nullptr;
    detail::road().tap = nullptr;
    // Whatever was installed before (the delivery's own callbacks) comes back.
    for (int type : {output_rtp_video, output_rtp_audio, output_rtp_ts, output_ts})
      set_muxer_write_callback(type, saved_[type]);
  }
  feeder(const feeder&) = delete;
  feeder& operator=(const feeder&) = delete;

  // One frame down the road of the device's fan-out.
  void deliver(const frame& f) {
    uint32_t size = static_cast<uint32_t>(f.data.size());
    if (f.audio) {
      (ts_ ? ts_slot_ : audio_slot_).write_audio(f.data.data(), size, f.time_stamp);
      return;
    }
    if (ts_) {
      ts_slot_.write_video(f.data.data(), size, f.kind, f.time_stamp);
      return;
    }
    video_slot_.write_video(f.data.data(), size, f.kind, f.time_stamp);
    // The audio output opens on a parameter-set buffer (every JPEG picture for MJPEG).
    if (f.kind == 2 || payload_ == muxer_code::mjpeg)
      audio_slot_.write_video(f.data.data(), size, muxer_code::kind_parameter_sets, f.time_stamp);
  }

  // The clip at its own pace from now (time stamps shifted by `offset` µs);
  // stops early when `go_on` turns false.
  void play(const clip& media, uint64_t offset = 0, const std::function<bool()>& go_on = nullptr) {
    auto start = std::chrono::steady_clock::now();
    for (const frame& f : media.frames) {
      if (go_on && !go_on()) return;
      auto due = start + std::chrono::microseconds(f.time_stamp - media.frames.front().time_stamp);
      std::this_thread::sleep_until(due);
      frame shifted = f;
      shifted.time_stamp += offset;
      deliver(shifted);
    }
  }

  // Opens the outputs (their SDP reaches the cache) without sending anything
  // that counts: the first parameter-set buffer alone.
  void open(const clip& media) {
    for (const frame& f : media.frames) {
      if (!f.audio && (f.kind == 2 || f.kind == muxer_code::kind_jpeg)) {
        if (ts_) {
          ts_slot_.write_video(f.data.data(), static_cast<uint32_t>(f.data.size()), 2, f.time_stamp);
          // The RTP-TS output opens on its first chunk: a null packet.
          uint8_t null_packet[188] = {0x47, 0x1F, 0xFF, 0x10};
          rtp_ts_slot_.write_data(null_packet, sizeof null_packet);
        } else {
          video_slot_.write_video(f.data.data(), static_cast<uint32_t>(f.data.size()), 2, f.time_stamp);
          audio_slot_.write_video(f.data.data(), static_cast<uint32_t>(f.data.size()), 2, f.time_stamp);
        }
        return;
      }
    }
  }

 private:
  int stream_;
  bool ts_;
  int payload_;
  muxer_slot video_slot_;
  muxer_slot audio_slot_;
  muxer_slot ts_slot_;
  muxer_slot rtp_ts_slot_;
  muxer_write_function saved_[muxer_output_type_count] = {};
};

}  // namespace rtsp_feed
