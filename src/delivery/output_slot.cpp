#include "delivery/output_slot.h"

#include "core/channel_rings.h"
#include "core/config.h"
#include "delivery/disk_writer.h"
#include "delivery/ffmpeg_muxer.h"
#include "delivery/web_feeds.h"

#include <cstdio>

namespace {

std::atomic<ts_muxer_factory> g_ts_muxer_factory{nullptr};

// Signed microseconds from `from` to `to`; the stamps are unsigned on the wire.
int64_t elapsed_us(uint64_t from, uint64_t to) { return static_cast<int64_t>(to - from); }

}  // namespace

muxer_slot::~muxer_slot() { close(); }

void muxer_slot::configure(const muxer_config& config) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  config_ = config;
  config_.interrupt = &interrupt_;
  unusable_ = false;
  interrupt_ = false;
  audio_codec_ = config.audio_codec;
  audio_only_ = config.audio_only;
  std::lock_guard<std::mutex> hold_url(url_lock_);
  url_ = config.url;
}

std::string muxer_slot::url() const {
  std::lock_guard<std::mutex> hold(url_lock_);
  return url_;
}

bool muxer_slot::is_open() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return muxer_ != nullptr;
}

void muxer_slot::interrupt() { interrupt_ = true; }

void muxer_slot::close() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  muxer_.reset();
  skip_count_ = 0;
  unusable_ = false;
  last_hls_split_ = 0;
}

namespace {

// The chunks one write of a TS output produces go to each HTTP-TS client in one
// batch (an audio write's may wait for the next video write's).
class ts_frame_scope {
 public:
  ts_frame_scope(const muxer_config& c, bool video)
      : stream_(c.stream_id), feed_(c.output_type == output_ts ? installed_web_feeds().ts_frame : nullptr) {
    if (feed_) feed_(stream_, true, video);
  }
  ~ts_frame_scope() {
    if (feed_) feed_(stream_, false, false);
  }
  ts_frame_scope(const ts_frame_scope&) = delete;
  ts_frame_scope& operator=(const ts_frame_scope&) = delete;

 private:
  int stream_;
  void (*feed_)(int, bool, bool);
};

}  // namespace

int muxer_slot::write_video(const uint8_t* data, uint32_t length, int kind, uint64_t time_stamp) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (config_.enable == 0) return -1;
  check_record_end();
  if (kind == muxer_code::kind_parameter_sets) {
    if (config_.output_type == output_hls) check_hls_split(time_stamp);
    if (config_.output_type == output_ts && config.recording) check_record_split(time_stamp);
    // Key frames carry their parameter sets again: this buffer is never a frame.
    if (muxer_) return 0;
    return open_muxer(data, length);
  }
  if (!muxer_) return kind == muxer_code::kind_jpeg ? open_muxer(data, length) : -1;
  ts_frame_scope batch(config_, true);
  int result = muxer_->write_video(data, length, kind, time_stamp);
  if (result != 0) {
    printf("write_video id(%d), type(%d), failed with %d\n", config_.stream_id, config_.output_type, result);
    muxer_.reset();
  }
  return result;
}

int muxer_slot::write_audio(const uint8_t* data, uint32_t length, uint64_t time_stamp) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (config_.enable == 0) return 0;
  check_record_end();
  if (!muxer_) return 0;
  ts_frame_scope batch(config_, false);
  int result = muxer_->write_audio(data, length, time_stamp);
  // An audio-only output has no video write to notice its failure.
  if (result != 0 && config_.audio_only) muxer_.reset();
  return result;
}

int muxer_slot::write_data(const uint8_t* data, uint32_t length) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (config_.enable == 0) return 0;
  if (!muxer_) {
    if (unusable_) return 0;
    muxer_ = create_and_open();
    if (!muxer_) return 0;  // this chunk is lost; the next one tries again
  }
  return muxer_->write_data(data, length);
}

int muxer_slot::open_muxer(const uint8_t* data, uint32_t length) {
  if (unusable_) return -1;
  if (skip_count_ > 0) {
    --skip_count_;
    return -1;
  }
  config_.extradata.assign(data, data + length);
  uint8_t asc[2] = {};
  make_audio_specific_config(config_.audio_codec, config_.sample_rate, config_.channels, asc);
  config_.audio_specific_config.assign(asc, asc + 2);
  muxer_ = create_and_open();
  if (!muxer_ && !unusable_) skip_count_ = muxer_slot_skip_after_failure;
  return muxer_ ? 0 : -1;
}

// A muxer opened with the slot's config, or null after one message.
std::unique_ptr<i_muxer> muxer_slot::create_and_open() {
  std::unique_ptr<i_muxer> muxer;
  if (config_.output_type == output_ts) {
    if (ts_muxer_factory factory = g_ts_muxer_factory.load()) muxer = factory(config_);
  }
  if (!muxer) muxer = ffmpeg_muxer_new();
  int result = muxer->open(config_);
  if (result == 0) return muxer;
  printf("muxer %d,type:%d,url:%s open failed.\n", config_.stream_id, config_.output_type,
         redact_url(config_.url).c_str());
  if (result == muxer_open_unusable) unusable_ = true;
  return nullptr;
}

// An HLS segment ends at the first parameter-set buffer at least
// hls_splitter_time seconds after the previous boundary (every one with 0).
void muxer_slot::check_hls_split(uint64_t time_stamp) {
  if (last_hls_split_ == 0) last_hls_split_ = time_stamp;
  int64_t elapsed_ms = elapsed_us(last_hls_split_, time_stamp) / 1000;
  if (elapsed_ms < 0) {
    last_hls_split_ = time_stamp;  // the clock restarted: time the segment afresh
    return;
  }
  if (elapsed_ms < static_cast<int64_t>(config.hls_splitter_time) * 1000) return;
  if (muxer_) {
    muxer_->flush();
    channel_ring_push(config_.stream_id, nullptr, static_cast<int>(elapsed_ms));
  }
  last_hls_split_ = time_stamp;
}

// The recorder takes stream 0 only, so only stream 0's key frames time its files;
// other streams' TS outputs would otherwise take a due split away from it. The
// first key frame after a start cuts too, so the first file starts at one.
void muxer_slot::check_record_split(uint64_t time_stamp) {
  if (config_.stream_id != 0) return;
  const int64_t last = config.last_split_time.load();
  const bool first = last == 0;
  if (!first) {
    int64_t elapsed_ms = elapsed_us(static_cast<uint64_t>(last), time_stamp) / 1000;
    if (elapsed_ms < 0) config.last_split_time = static_cast<int64_t>(time_stamp);  // the clock restarted
    if (elapsed_ms < static_cast<int64_t>(config.file_split_time) * 1000) return;
  }
  if (muxer_) muxer_->flush();
  if (muxer_ || first) send_end_of_file();
  config.last_split_time = static_cast<int64_t>(time_stamp);
}

// A stopped recording ends after the last whole frame: what the muxer still
// holds goes to the recorder ahead of the end-of-file chunk. Between two writes
// of this slot no frame is half written.
void muxer_slot::check_record_end() {
  if (config_.stream_id != 0 || config_.output_type != output_ts || !disk_writer::end_requested()) return;
  if (muxer_) muxer_->flush();
  send_end_of_file();
}

void muxer_slot::send_end_of_file() {
  void* opaque = reinterpret_cast<void*>(static_cast<intptr_t>(config_.stream_id));
  get_muxer_write_callback(output_ts)(opaque, nullptr, 0);  // the recorder's end-of-file chunk
}

void set_ts_muxer_factory(ts_muxer_factory factory) { g_ts_muxer_factory = factory; }

int aac_sampling_index(int sample_rate) {
  static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  for (int i = 1; i < static_cast<int>(sizeof rates / sizeof rates[0]); ++i) {
    if (rates[i] == sample_rate) return i;
  }
  return 0;
}

void make_audio_specific_config(int audio_codec, int sample_rate, int channels, uint8_t out[2]) {
  int rate = sample_rate;
  int channel_config = channels;
  if (audio_codec == muxer_code::eaac) rate /= 2;
  if (audio_codec == muxer_code::eaac_plus) {
    rate /= 2;
    channel_config = 1;
  }
  int index = aac_sampling_index(rate);
  out[0] = static_cast<uint8_t>(0x10 | (index >> 1));
  out[1] = static_cast<uint8_t>((index << 7) | ((channel_config & 0x0F) << 3));
}
