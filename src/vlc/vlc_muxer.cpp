#include "vlc/vlc_muxer.h"

#include "core/config.h"
#include "delivery/ffmpeg_muxer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t ts_packet_bytes = 188;
constexpr size_t chunk_packets_max = 43;
// The mux clock starts here, so that PCR (DTS less the DTS delay), PTS and DTS
// stay positive for frames somewhat older than the first one.
constexpr int64_t mux_clock_start = 2000000;

// The fourcc the core carries an audio codec code as; 0 when none.
uint32_t audio_fourcc(int32_t code) {
  switch (code) {
    case muxer_code::aac_lc:
    case muxer_code::eaac:
    case muxer_code::eaac_plus: return fourcc("mp4a");
    case muxer_code::mp3:
    case muxer_code::mp2: return fourcc("mpga");
    case muxer_code::ac3: return fourcc("a52 ");
    default: return 0;
  }
}

// Length of the ADTS header a frame starts with; 0 without the sync word.
size_t adts_header_length(const uint8_t* data, size_t length) {
  if (length < 2 || data[0] != 0xFF || (data[1] & 0xF0) != 0xF0) return 0;
  return (data[1] & 0x01) ? 7 : 9;
}

}  // namespace

vlc_muxer::vlc_muxer(chunk_sink sink) : sink_(std::move(sink)) {}

vlc_muxer::~vlc_muxer() {
  if (opened_) {
    mux_.del_stream(video_);
    if (audio_on_) mux_.del_stream(audio_);
    mux_.close();
  }
}

bool vlc_muxer::set_formats() {
  video_.format = es_format_t{};
  video_.format.category = es_video;
  video_.format.codec = config_.video_codec == muxer_code::h265 ? fourcc("hevc") : fourcc("h264");
  video_.format.width = config_.width;
  video_.format.height = config_.height;
  video_.format.extra = config_.extradata;
  audio_.format = es_format_t{};
  audio_.format.category = es_audio;
  audio_.format.codec = audio_fourcc(config_.audio_codec);
  audio_.format.sample_rate = config_.sample_rate;
  audio_.format.channels = config_.channels;
  audio_.format.extra = config_.audio_specific_config;
  return true;
}

int vlc_muxer::open(const muxer_config& config) {
  if (opened_) return -1;
  if (config.video_codec != muxer_code::h264 && config.video_codec != muxer_code::h265) {
    printf("vlc_muxer %d: video code %d cannot be carried\n", config.stream_id, config.video_codec);
    return muxer_open_unusable;
  }
  // Settings not yet whole: the slot tries again later.
  if (config.width == 0 || config.height == 0 || config.frame_rate == 0 || config.video_bitrate == 0) return -1;
  const bool audio = config.has_audio != 0;
  if (audio && (config.sample_rate == 0 || config.channels == 0 || config.audio_bitrate == 0)) return -1;
  config_ = config;
  set_formats();
  ts_mux_config core;
  core.shaping_ms = 200;
  core.pcr_ms = 70;
  core.dts_delay_ms = 400;
  core.keep_audio_frames = true;
  if (mux_.open(core, [this](uint8_t* packets, size_t count) { on_packets(packets, count); }) != 0) return -1;
  if (mux_.add_stream(video_) != 0) {
    mux_.close();
    return -1;
  }
  audio_on_ = false;
  if (audio) {
    if (audio_.format.codec == 0) {
      printf("vlc_muxer %d: audio codec %d has no TS mapping here, muxing video alone\n", config.stream_id,
             config.audio_codec);
    } else if (mux_.add_stream(audio_) == 0) {
      audio_on_ = true;
    } else {
      printf("vlc_muxer %d: audio input refused, muxing video alone\n", config.stream_id);
    }
  }
  printf("m_mp.audio_enable:%d\n", audio_on_ ? 1 : 0);
  opened_ = true;
  return 0;
}

int64_t vlc_muxer::mux_clock(uint64_t time_stamp) {
  if (!have_origin_) {
    have_origin_ = true;
    origin_ = time_stamp;
  }
  int64_t clock = static_cast<int64_t>(time_stamp - origin_) + mux_clock_start;
  if (clock <= 0) {
    origin_ = time_stamp;  // far older than the start: a new time line
    clock = mux_clock_start;
  }
  return clock;
}

// Appends a block and keeps the FIFO within its span, dropping the oldest.
void vlc_muxer::queue(ts_input& input, block_t* block, bool& trimming, const char* what) {
  input.fifo.put(block);
  bool dropped = false;
  while (input.fifo.count() > 1 && block->i_dts - input.fifo.show()->i_dts > vlc_fifo_span_max) {
    block_Release(input.fifo.get());
    dropped = true;
  }
  if (dropped && !trimming)
    printf("vlc_muxer %d: %s FIFO over %lld ms, dropping its oldest blocks\n", config_.stream_id, what,
           static_cast<long long>(vlc_fifo_span_max / 1000));
  trimming = dropped;
}

int vlc_muxer::write_video(const uint8_t* data, uint32_t length, int kind, uint64_t time_stamp) {
  if (!opened_) return -1;
  if (kind == muxer_code::kind_key && video_.fifo.count() > vlc_fifo_clean_depth) {
    printf("Block Fifo Clean %d, v: %d, a: %d\n", config_.stream_id, static_cast<int>(video_.fifo.count()),
           static_cast<int>(audio_.fifo.count()));
    video_.fifo.empty();
  }
  // A key frame gets its parameter sets put in front: room for them now
  // saves copying the frame again then.
  const size_t front = kind == muxer_code::kind_key ? config_.extradata.size() : 0;
  block_t* block = block_Alloc(front + length);
  if (!block) return 0;
  block->p_buffer += front;
  block->i_buffer = length;
  if (length) memcpy(block->p_buffer, data, length);
  block->i_pts = block->i_dts = mux_clock(time_stamp);
  if (kind == muxer_code::kind_key) block->i_flags |= block_flag_type_i;
  queue(video_, block, video_trimming_, "video");
  mux_.mux(false);
  return 0;
}

int vlc_muxer::write_audio(const uint8_t* data, uint32_t length, uint64_t time_stamp) {
  if (!opened_ || !audio_on_) return 0;
  size_t skip = 0;
  if (audio_.format.codec == fourcc("mp4a")) {
    skip = adts_header_length(data, length);
    if (skip && length <= skip) return 0;  // a header without a frame
  }
  if (length == 0) return 0;
  block_t* block = block_Alloc(length - skip);
  if (!block) return 0;
  memcpy(block->p_buffer, data + skip, length - skip);
  block->i_pts = block->i_dts = mux_clock(time_stamp);
  queue(audio_, block, audio_trimming_, "audio");
  mux_.mux(false);
  return 0;
}

int vlc_muxer::write_data(const uint8_t*, uint32_t) { return 0; }

int vlc_muxer::flush() {
  if (!opened_) return 0;
  mux_.mux(true);
  if (chunk_fill_ > 0) send_chunk(chunk_fill_);
  return 0;
}

size_t vlc_muxer::chunk_bytes() const {
  size_t packets = std::clamp<size_t>(config.ts_once, 1, chunk_packets_max);
  return packets * ts_packet_bytes;
}

void vlc_muxer::deliver(uint8_t* chunk, size_t length) {
  if (sink_) {
    sink_(config_.stream_id, chunk, static_cast<int>(length));
  } else {
    void* opaque = reinterpret_cast<void*>(static_cast<intptr_t>(config_.stream_id));
    get_muxer_write_callback(output_ts)(opaque, chunk, static_cast<int>(length));
  }
}

// Sends the first `length` collected bytes and keeps the rest in front.
void vlc_muxer::send_chunk(size_t length) {
  deliver(chunk_.data(), length);
  memmove(chunk_.data(), chunk_.data() + length, chunk_fill_ - length);
  chunk_fill_ -= length;
}

// Whole chunks go out straight from the core's packets; what does not fill
// one is collected until it does.
void vlc_muxer::on_packets(uint8_t* packets, size_t count) {
  const size_t chunk = chunk_bytes();
  if (chunk_.size() < chunk_packets_max * ts_packet_bytes) chunk_.resize(chunk_packets_max * ts_packet_bytes);
  uint8_t* p = packets;
  size_t left = count * ts_packet_bytes;
  while (left > 0) {
    if (chunk_fill_ == 0 && left >= chunk) {
      deliver(p, chunk);
      p += chunk;
      left -= chunk;
      continue;
    }
    // Up to a whole chunk; one packet at a time while more than one is held (ts_once shrank).
    size_t take = chunk_fill_ < chunk ? std::min(left, chunk - chunk_fill_) : ts_packet_bytes;
    if (chunk_fill_ + take > chunk_.size()) send_chunk(chunk_fill_);
    memcpy(chunk_.data() + chunk_fill_, p, take);
    chunk_fill_ += take;
    p += take;
    left -= take;
    if (chunk_fill_ >= chunk) send_chunk(chunk);
  }
}

std::unique_ptr<i_muxer> vlc_muxer_new() { return std::make_unique<vlc_muxer>(); }
