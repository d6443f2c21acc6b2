// Media for the TS multiplexer tests, made by the stand-in's own encoders: H.264
// or H.265 from the media SDK stand-in's video encoder, AAC, MP2 or AC-3 from
// the program's audio encoders; plus readers of what came out (libavformat
// demuxing and decoding, TS packets through the TS probe).
// Header-only: the test build compiles the *_test.cpp files alone.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "delivery/muxer_config.h"
#include "memory_reader.h"
#include "media/audio_encoder.h"
#include "platform/media_sdk/hi_mpi.h"
#include "platform/media_sdk/media_sim.h"
#include "platform/media_sdk_rig.h"
#include "vlc/ts_probe.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ts_fixture {

constexpr int width = 320;
constexpr int height = 180;
constexpr uint64_t frame_interval = 40000;  // 25 frames a second
constexpr uint64_t first_stamp = 5000000;

struct frame {
  std::vector<uint8_t> data;
  bool audio = false;
  int kind = 0;
  uint64_t time_stamp = 0;
};

struct clip {
  std::vector<frame> frames;  // by time; kind 2 just before its key frame
  std::vector<uint8_t> parameter_sets;
  int video_frames = 0;
  int audio_frames = 0;
};

// Where a key frame's parameter sets end (the first slice's start code).
inline size_t first_slice(const std::vector<uint8_t>& unit, bool hevc) {
  for (size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
    int type = hevc ? (unit[i + 3] >> 1) & 0x3F : unit[i + 3] & 0x1F;
    bool parameter = hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8 || type == 9);
    if (!parameter) return (i > 0 && unit[i - 1] == 0) ? i - 1 : i;
  }
  return unit.size();
}

inline bool is_key(const std::vector<uint8_t>& unit, bool hevc) { return first_slice(unit, hevc) > 0; }

inline void add_video(clip& out, uint32_t payload, int count) {
  media_sim::reset();
  media_sim::set_input(0, {true, width, height, 60, false});
  rig::start_system();
  rig::start_group(0, width, height);
  rig::encoder_spec spec;
  spec.type = payload;
  spec.fps = spec.src_fps = 60;
  spec.gop = 25;
  spec.kbps = 600;
  spec.rc_mode = payload == payload_h264 ? venc_rc_h264_cbr : venc_rc_h265_cbr;
  rig::start_encoder(0, 0, spec);
  const bool hevc = payload == payload_h265;
  bool keyed = false;
  for (int n = 0; n < count;) {
    rig::frame f;
    if (!rig::get_frame(0, f)) break;
    bool key = is_key(f.data, hevc);
    keyed = keyed || key;
    if (!keyed) continue;
    uint64_t stamp = first_stamp + static_cast<uint64_t>(n) * frame_interval;
    if (key) {
      std::vector<uint8_t> sets(f.data.begin(), f.data.begin() + static_cast<long>(first_slice(f.data, hevc)));
      if (out.parameter_sets.empty()) out.parameter_sets = sets;
      out.frames.push_back(frame{sets, false, muxer_code::kind_parameter_sets, stamp});
    }
    out.frames.push_back(frame{f.data, false, key ? muxer_code::kind_key : muxer_code::kind_plain, stamp});
    ++out.video_frames;
    ++n;
  }
  media_sim::reset();
}

inline void add_audio(clip& out, uint32_t codec, double seconds) {
  audio_encoder encoder;
  audio_output sinks;
  auto keep = [&out](int, const uint8_t* data, int length, uint64_t stamp) {
    out.frames.push_back(frame{std::vector<uint8_t>(data, data + length), true, 0, stamp});
    ++out.audio_frames;
  };
  sinks.aac = sinks.mp3 = sinks.mp2 = sinks.ac3 = sinks.opus = keep;
  encoder.set_output(sinks);
  encoder.open(0, 48000, 48000, codec == audio_codec::ac3 ? 192000 : 128000, codec);
  const uint32_t samples = 480;
  for (uint32_t i = 0; i < static_cast<uint32_t>(seconds * 100); ++i) {
    kord::shared_buffer pcm;
    pcm.reserve(samples * 2);
    auto* p = reinterpret_cast<int16_t*>(pcm.data());
    for (uint32_t k = 0; k < samples; ++k)
      p[k] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * (i * samples + k) / 48000));
    pcm.header[1] = 50;
    pcm.set_stamp(first_stamp + static_cast<uint64_t>(i) * 10000);
    encoder.encode_captured(pcm, pcm);
  }
  encoder.close();
}

// `seconds` of video of the payload code (96, 265) with audio of the codec
// code (or none for -1), made once per combination.
inline const clip& media(uint32_t payload, int audio, double seconds = 3.0) {
  static std::mutex lock;
  static std::map<std::pair<uint32_t, int>, clip> made;
  std::lock_guard<std::mutex> hold(lock);
  auto key = std::make_pair(payload, audio);
  auto found = made.find(key);
  if (found != made.end()) return found->second;
  av_log_set_level(AV_LOG_ERROR);
  clip out;
  add_video(out, payload, static_cast<int>(seconds * 1000000 / frame_interval));
  if (audio >= 0) add_audio(out, static_cast<uint32_t>(audio), seconds);
  std::stable_sort(out.frames.begin(), out.frames.end(),
                   [](const frame& a, const frame& b) { return a.time_stamp < b.time_stamp; });
  return made.emplace(key, std::move(out)).first->second;
}

inline muxer_config config_for(uint32_t payload, int audio, int stream_id = 0) {
  muxer_config c;
  c.enable = 1;
  c.stream_id = stream_id;
  c.output_type = output_ts;
  c.video_codec = static_cast<int32_t>(payload);
  c.width = width;
  c.height = height;
  c.frame_rate = 25;
  c.video_bitrate = 600000;
  c.has_audio = audio >= 0;
  c.audio_codec = audio;
  c.sample_rate = 48000;
  c.channels = 2;
  c.audio_bitrate = 128000;
  c.ts_chunk_bytes = 7 * 188;
  c.audio_specific_config = {0x11, 0x90};  // AAC-LC, 48 kHz, stereo
  return c;
}

// Every frame of the clip but the parameter-set buffers.
template <typename Muxer>
inline void write_clip(Muxer& muxer, const clip& c) {
  for (const frame& f : c.frames) {
    if (f.audio) muxer.write_audio(f.data.data(), static_cast<uint32_t>(f.data.size()), f.time_stamp);
    else if (f.kind != muxer_code::kind_parameter_sets)
      muxer.write_video(f.data.data(), static_cast<uint32_t>(f.data.size()), f.kind, f.time_stamp);
  }
}

// What libavformat reads back: per stream its codec and its packets' times.
struct read_stream {
  int media_type = -1;
  int codec_id = 0;
  int pid = 0;
  std::vector<int64_t> pts;  // µs
  std::vector<int> sizes;
};

struct read_result {
  bool opened = false;
  std::vector<read_stream> streams;
  int decode_errors = 0;
  int decoded_frames = 0;
  const read_stream* find(int media_type) const {
    for (const auto& s : streams)
      if (s.media_type == media_type) return &s;
    return nullptr;
  }
};

inline std::atomic<int>& logged_errors() {
  static std::atomic<int> count{0};
  return count;
}

inline void count_errors(void* avcl, int level, const char* format, va_list args) {
  if (level <= AV_LOG_ERROR) {
    ++logged_errors();
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    fprintf(stderr, "libav: %s", line);
  }
  (void)avcl;
}


// Demuxes a whole TS from memory and decodes every packet, counting what
// libavformat and libavcodec report as errors.
inline read_result read_ts(const std::vector<uint8_t>& bytes) {
  read_result out;
  logged_errors() = 0;
  av_log_set_callback(&count_errors);
  memory_reader source{&bytes};
  auto* buffer = static_cast<unsigned char*>(av_malloc(4096));
  AVIOContext* io = avio_alloc_context(buffer, 4096, 0, &source, &memory_reader::read, nullptr, nullptr);
  AVFormatContext* ctx = avformat_alloc_context();
  ctx->pb = io;
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (avformat_open_input(&ctx, nullptr, av_find_input_format("mpegts"), nullptr) == 0 &&
      avformat_find_stream_info(ctx, nullptr) >= 0) {
    out.opened = true;
    std::vector<AVCodecContext*> decoders;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
      AVCodecParameters* par = ctx->streams[i]->codecpar;
      out.streams.push_back(read_stream{par->codec_type, par->codec_id, ctx->streams[i]->id, {}, {}});
      const AVCodec* codec = avcodec_find_decoder(par->codec_id);
      AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
      if (dec && (avcodec_parameters_to_context(dec, par) < 0 || avcodec_open2(dec, codec, nullptr) < 0))
        avcodec_free_context(&dec);
      decoders.push_back(dec);
    }
    // Read from the start again: find_stream_info buffered the first packets.
    AVPacket* packet = av_packet_alloc();
    AVFrame* picture = av_frame_alloc();
    while (av_read_frame(ctx, packet) >= 0) {
      read_stream& s = out.streams[static_cast<size_t>(packet->stream_index)];
      AVRational tb = ctx->streams[packet->stream_index]->time_base;
      s.pts.push_back(av_rescale_q(packet->pts, tb, AVRational{1, 1000000}));
      s.sizes.push_back(packet->size);
      if (AVCodecContext* dec = decoders[static_cast<size_t>(packet->stream_index)]) {
        if (avcodec_send_packet(dec, packet) == 0)
          while (avcodec_receive_frame(dec, picture) == 0) ++out.decoded_frames;
      }
      av_packet_unref(packet);
    }
    av_frame_free(&picture);
    av_packet_free(&packet);
    for (AVCodecContext* dec : decoders) avcodec_free_context(&dec);
  }
  avformat_close_input(&ctx);
  av_freep(&io->buffer);
  avio_context_free(&io);
  av_log_set_callback(&av_log_default_callback);
  out.decode_errors = logged_errors();
  return out;
}

// TS packets as the probe sees them.
struct pcr_sample {
  size_t packet;  // index in the stream
  int pid;
  int64_t pcr_us;
};

inline std::vector<pcr_sample> pcrs_of(const std::vector<uint8_t>& ts) {
  std::vector<pcr_sample> out;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    ts_packet_info info;
    uint64_t pcr = 0;
    if (ts_parse_header(&ts[i], info) && ts_read_pcr(info.adaptation, info.adaptation_length, pcr))
      out.push_back(pcr_sample{i / 188, info.pid, static_cast<int64_t>(pcr / 27)});
  }
  return out;
}

// Continuity errors: a payload packet whose counter is not the previous + 1,
// or a packet without payload whose counter is not the previous one.
inline int continuity_errors(const std::vector<uint8_t>& ts) {
  std::map<int, int> last;
  int errors = 0;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    const uint8_t* p = &ts[i];
    int pid = (p[1] & 0x1F) << 8 | p[2];
    bool payload = (p[3] & 0x10) != 0;
    int cc = p[3] & 0x0F;
    auto it = last.find(pid);
    if (it != last.end() && cc != ((it->second + (payload ? 1 : 0)) & 0x0F)) ++errors;
    last[pid] = cc;
  }
  return errors;
}

}  // namespace ts_fixture
