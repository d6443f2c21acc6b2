// Real encoded media for the output tests: a few seconds of H.264 (libx264) and
// AAC (libavcodec's encoder, with ADTS headers as the device's encoders give
// them), in the frame road's order and kinds; an in-memory demuxer to read back
// what an output produced; and the shared test pieces (a byte collector that
// stands in for the delivery write callbacks, configs built from the clip,
// settings that restore themselves, RTP header reading, local peers).
// Header-only: the test build compiles the *_test.cpp files alone.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "core/config.h"
#include "delivery/ffmpeg_muxer.h"
#include "delivery/muxer_config.h"
#include "memory_reader.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace media_fixture {

constexpr int width = 320;
constexpr int height = 180;
constexpr int frame_rate = 25;
constexpr int gop = 25;  // one key frame a second
constexpr int sample_rate = 48000;
constexpr int channels = 2;
constexpr uint64_t first_time_stamp = 1000000;  // µs

struct frame {
  std::vector<uint8_t> data;
  bool audio = false;
  int kind = 0;  // video: 0 plain, 1 key frame with parameter sets, 2 parameter sets alone
  uint64_t time_stamp = 0;
};

struct clip {
  std::vector<frame> frames;  // video and audio merged by time, kind 2 just before its key frame
  int video_frames = 0;       // kinds 0 and 1
  int audio_frames = 0;
  int key_frames = 0;
};

// The ADTS header length at the start of an AAC frame, 0 without one.
inline int adts_length(const uint8_t* data, int length) {
  if (length < 7 || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) return 0;
  return (data[1] & 0x01) ? 7 : 9;
}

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

// Offset just past the picture parameter set (NAL type 8) of an Annex B unit.
inline size_t parameter_sets_end(const std::vector<uint8_t>& unit) {
  bool in_pps = false;
  for (size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
    size_t start = (i > 0 && unit[i - 1] == 0) ? i - 1 : i;
    if (in_pps) return start;
    in_pps = (unit[i + 3] & 0x1F) == 8;
  }
  return in_pps ? unit.size() : 0;
}

inline void add_video_unit(clip& out, const AVPacket* packet, int index) {
  std::vector<uint8_t> unit(packet->data, packet->data + packet->size);
  uint64_t stamp = first_time_stamp + static_cast<uint64_t>(index) * 1000000 / frame_rate;
  bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
  if (key) {
    size_t end = parameter_sets_end(unit);
    out.frames.push_back(frame{std::vector<uint8_t>(unit.begin(), unit.begin() + end), false, 2, stamp});
    ++out.key_frames;
  }
  out.frames.push_back(frame{unit, false, key ? 1 : 0, stamp});
  ++out.video_frames;
}

inline void encode_video(clip& out, int seconds) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return;
  codec_ptr c(avcodec_alloc_context3(codec));
  c->width = width;
  c->height = height;
  c->time_base = AVRational{1, frame_rate};
  c->framerate = AVRational{frame_rate, 1};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->gop_size = gop;
  c->max_b_frames = 0;
  c->bit_rate = 400000;
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  av_opt_set(c->priv_data, "x264-params", "scenecut=0:keyint_min=25", 0);
  if (avcodec_open2(c.get(), codec, nullptr) < 0) return;
  frame_ptr picture(av_frame_alloc());
  picture->format = c->pix_fmt;
  picture->width = width;
  picture->height = height;
  av_frame_get_buffer(picture.get(), 0);
  packet_ptr packet(av_packet_alloc());
  int total = seconds * frame_rate, produced = 0;
  for (int n = 0; n <= total; ++n) {
    if (n < total) {
      av_frame_make_writable(picture.get());
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) picture->data[0][y * picture->linesize[0] + x] = static_cast<uint8_t>(x + y + 3 * n);
      for (int plane = 1; plane < 3; ++plane)
        memset(picture->data[plane], 128 + n % 64, static_cast<size_t>(picture->linesize[plane]) * height / 2);
      picture->pts = n;
    }
    avcodec_send_frame(c.get(), n < total ? picture.get() : nullptr);
    while (avcodec_receive_packet(c.get(), packet.get()) == 0) {
      add_video_unit(out, packet.get(), produced++);
      av_packet_unref(packet.get());
    }
  }
}

// The 7-byte ADTS header of an AAC-LC frame at 48 kHz stereo.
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
  codec_ptr c(avcodec_alloc_context3(codec));
  c->sample_rate = sample_rate;
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&c->ch_layout, channels);
  c->bit_rate = 128000;
  c->time_base = AVRational{1, sample_rate};
  if (avcodec_open2(c.get(), codec, nullptr) < 0) return;
  frame_ptr samples(av_frame_alloc());
  samples->format = c->sample_fmt;
  samples->nb_samples = c->frame_size;
  av_channel_layout_copy(&samples->ch_layout, &c->ch_layout);
  samples->sample_rate = sample_rate;
  av_frame_get_buffer(samples.get(), 0);
  packet_ptr packet(av_packet_alloc());
  int total = seconds * sample_rate / c->frame_size, produced = 0;
  for (int n = 0; n <= total; ++n) {
    if (n < total) {
      av_frame_make_writable(samples.get());
      for (int ch = 0; ch < channels; ++ch) {
        auto* data = reinterpret_cast<float*>(samples->data[ch]);
        for (int i = 0; i < c->frame_size; ++i)
          data[i] = 0.3f * std::sin(2 * M_PI * 440.0 * (n * c->frame_size + i) / sample_rate);
      }
      samples->pts = static_cast<int64_t>(n) * c->frame_size;
    }
    avcodec_send_frame(c.get(), n < total ? samples.get() : nullptr);
    while (avcodec_receive_packet(c.get(), packet.get()) == 0) {
      uint64_t stamp = first_time_stamp + static_cast<uint64_t>(produced++) * c->frame_size * 1000000 / sample_rate;
      out.frames.push_back(frame{with_adts(packet.get()), true, 0, stamp});
      ++out.audio_frames;
      av_packet_unref(packet.get());
    }
  }
}

}  // namespace detail

// `seconds` of media, encoded once per length and kept for the process.
inline const clip& media(int seconds) {
  static std::mutex lock;
  static std::map<int, clip> made;
  std::lock_guard<std::mutex> hold(lock);
  auto found = made.find(seconds);
  if (found != made.end()) return found->second;
  init_ffmpeg_network();
  av_log_set_level(AV_LOG_ERROR);  // the encoders are chatty at the program's level
  clip out;
  detail::encode_video(out, seconds);
  detail::encode_audio(out, seconds);
  std::stable_sort(out.frames.begin(), out.frames.end(),
                   [](const frame& a, const frame& b) { return a.time_stamp < b.time_stamp; });
  return made.emplace(seconds, std::move(out)).first->second;
}

struct demuxed_stream {
  int media_type = -1;  // AVMediaType
  int codec_id = 0;     // AVCodecID
  int id = 0;           // the PID for MPEG-TS
  int packets = 0;
  bool audio_in_adts = false;  // the first audio packet starts with an ADTS header
  int64_t bytes = 0;           // of all its packets
};

struct demuxed {
  bool opened = false;
  std::vector<demuxed_stream> streams;
  int pmt_pid = -1;
  std::string service_name;
  std::string service_provider;
  const demuxed_stream* find(int media_type) const;
};

// `count` JPEG pictures of the clip's size (libavcodec's MJPEG encoder).
inline std::vector<std::vector<uint8_t>> jpeg_pictures(int count) {
  std::vector<std::vector<uint8_t>> out;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!codec) return out;
  detail::codec_ptr c(avcodec_alloc_context3(codec));
  c->width = width;
  c->height = height;
  c->time_base = AVRational{1, frame_rate};
  c->pix_fmt = AV_PIX_FMT_YUVJ420P;
  av_opt_set(c->priv_data, "huffman", "default", 0);  // RTP JPEG carries only the standard tables
  if (avcodec_open2(c.get(), codec, nullptr) < 0) return out;
  detail::frame_ptr picture(av_frame_alloc());
  picture->format = c->pix_fmt;
  picture->width = width;
  picture->height = height;
  av_frame_get_buffer(picture.get(), 0);
  detail::packet_ptr packet(av_packet_alloc());
  for (int n = 0; n < count; ++n) {
    av_frame_make_writable(picture.get());
    for (int plane = 0; plane < 3; ++plane) {
      int rows = plane == 0 ? height : height / 2;
      memset(picture->data[plane], 40 * n + 60 * plane, static_cast<size_t>(picture->linesize[plane]) * rows);
    }
    picture->pts = n;
    avcodec_send_frame(c.get(), picture.get());
    while (avcodec_receive_packet(c.get(), packet.get()) == 0) {
      out.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet.get());
    }
  }
  return out;
}

inline const demuxed_stream* demuxed::find(int media_type) const {
  for (const demuxed_stream& s : streams) {
    if (s.media_type == media_type) return &s;
  }
  return nullptr;
}

namespace detail {

inline std::string metadata(AVDictionary* dict, const char* key) {
  AVDictionaryEntry* entry = av_dict_get(dict, key, nullptr, 0);
  return entry ? entry->value : "";
}

inline void read_all_packets(AVFormatContext* ctx, demuxed& out) {
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(ctx, packet) >= 0) {
    if (packet->stream_index >= 0 && packet->stream_index < static_cast<int>(out.streams.size())) {
      demuxed_stream& s = out.streams[packet->stream_index];
      s.bytes += packet->size;
      if (s.packets++ == 0 && s.media_type == AVMEDIA_TYPE_AUDIO)
        s.audio_in_adts = adts_length(packet->data, packet->size) > 0;
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
}

}  // namespace detail

// Reads a whole container from memory with libavformat ("mpegts", "flv").
inline demuxed demux_bytes(const std::vector<uint8_t>& bytes, const char* format) {
  demuxed out;
  memory_reader reader{&bytes};
  const int size = 4096;
  auto* buffer = static_cast<unsigned char*>(av_malloc(size));
  AVIOContext* io = avio_alloc_context(buffer, size, 0, &reader, &memory_reader::read, nullptr, nullptr);
  AVFormatContext* ctx = avformat_alloc_context();
  ctx->pb = io;
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (avformat_open_input(&ctx, nullptr, av_find_input_format(format), nullptr) == 0) {
    out.opened = avformat_find_stream_info(ctx, nullptr) >= 0;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      AVStream* st = ctx->streams[i];
      out.streams.push_back(demuxed_stream{st->codecpar->codec_type, st->codecpar->codec_id, st->id, 0, false});
    }
    if (ctx->nb_programs > 0) {
      out.pmt_pid = ctx->programs[0]->pmt_pid;
      out.service_name = detail::metadata(ctx->programs[0]->metadata, "service_name");
      out.service_provider = detail::metadata(ctx->programs[0]->metadata, "service_provider");
    }
    detail::read_all_packets(ctx, out);
    avformat_close_input(&ctx);
  } else {
    avformat_free_context(ctx);
  }
  av_freep(&io->buffer);
  avio_context_free(&io);
  return out;
}

}  // namespace media_fixture

namespace output_test {

// Every buffer an output hands to its write callback; a null buffer is kept as
// an empty chunk flagged in `nulls`.
struct collector {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<int> opaques;
  int nulls = 0;
  int fail_with = 0;  // returned instead of 0 when not 0

  static collector& instance() {
    static collector one;
    return one;
  }
  static int write(void* opaque, uint8_t* buf, int len) {
    collector& c = instance();
    std::lock_guard<std::mutex> hold(c.lock);
    if (c.fail_with != 0) return c.fail_with;
    c.opaques.push_back(static_cast<int>(reinterpret_cast<intptr_t>(opaque)));
    if (!buf) {
      ++c.nulls;
      return 0;
    }
    c.chunks.emplace_back(buf, buf + len);
    return 0;
  }
  std::vector<uint8_t> joined() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<uint8_t> all;
    for (const auto& chunk : chunks) all.insert(all.end(), chunk.begin(), chunk.end());
    return all;
  }
};

// Routes one output type's bytes into the collector for the scope's life.
class collecting_scope {
 public:
  explicit collecting_scope(int type) : type_(type) {
    collector& c = collector::instance();
    std::lock_guard<std::mutex> hold(c.lock);
    c.chunks.clear();
    c.opaques.clear();
    c.nulls = 0;
    c.fail_with = 0;
    set_muxer_write_callback(type, &collector::write);
  }
  ~collecting_scope() { set_muxer_write_callback(type_, nullptr); }

 private:
  int type_;
};

// Sets a value for the scope's life and puts the old one back.
template <typename T>
class setting_scope {
 public:
  setting_scope(T& field, T value) : field_(field), saved_(field) { field_ = value; }
  ~setting_scope() { field_ = saved_; }

 private:
  T& field_;
  T saved_;
};

inline const media_fixture::frame& first_parameter_sets(const media_fixture::clip& clip) {
  for (const auto& f : clip.frames) {
    if (!f.audio && f.kind == 2) return f;
  }
  return clip.frames.front();
}

// An output of the clip's H.264 and 48 kHz stereo AAC.
inline muxer_config clip_config(int type, int stream_id = 0) {
  muxer_config c;
  c.enable = 1;
  c.stream_id = stream_id;
  c.output_type = type;
  c.video_codec = muxer_code::h264;
  c.audio_codec = muxer_code::aac_lc;
  c.width = media_fixture::width;
  c.height = media_fixture::height;
  c.frame_rate = media_fixture::frame_rate;
  c.video_bitrate = 400000;
  c.has_audio = 1;
  c.sample_rate = media_fixture::sample_rate;
  c.channels = media_fixture::channels;
  c.audio_bitrate = 128000;
  c.ts_chunk_bytes = 7 * 188;
  c.extradata = first_parameter_sets(media_fixture::media(4)).data;
  c.audio_specific_config = {0x11, 0x90};  // AAC-LC, 48 kHz, stereo
  return c;
}

// Writes every frame of the clip but the parameter-set buffers; returns the
// number of video frames written. Stops at the first failing write.
inline int write_clip(i_muxer& muxer, const media_fixture::clip& clip) {
  int video = 0;
  for (const auto& f : clip.frames) {
    int result = 0;
    if (f.audio) {
      result = muxer.write_audio(f.data.data(), static_cast<uint32_t>(f.data.size()), f.time_stamp);
    } else if (f.kind != 2) {
      result = muxer.write_video(f.data.data(), static_cast<uint32_t>(f.data.size()), f.kind, f.time_stamp);
      ++video;
    }
    if (result != 0) break;
  }
  return video;
}

struct rtp_header {
  bool valid = false;
  bool rtcp = false;  // a control packet (sender report) on the same road
  bool marker = false;
  int payload_type = -1;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  size_t payload_offset = 0;
};

inline rtp_header read_rtp(const std::vector<uint8_t>& packet) {
  rtp_header h;
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return h;
  h.valid = true;
  h.rtcp = (packet[1] >= 192 && packet[1] <= 195) || (packet[1] >= 200 && packet[1] <= 210);
  h.marker = (packet[1] & 0x80) != 0;
  h.payload_type = packet[1] & 0x7F;
  h.sequence = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
  h.timestamp = static_cast<uint32_t>(packet[4]) << 24 | packet[5] << 16 | packet[6] << 8 | packet[7];
  h.payload_offset = 12 + 4 * (packet[0] & 0x0F);
  return h;
}

// A TCP port on 127.0.0.1 that refuses connections (bound, then closed).
inline int closed_local_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// A listening TCP socket on 127.0.0.1 that never answers; closed with the object.
class silent_server {
 public:
  silent_server() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 4);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~silent_server() { close(fd_); }
  silent_server(const silent_server&) = delete;
  silent_server& operator=(const silent_server&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace output_test
