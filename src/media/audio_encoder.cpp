/*
 * Encodes captured audio for eight groups, each with a pair of encoders fed the same left and
 * right 16-bit channels. An encoder opens one codec under a recursive mutex, and when the input
 * and output rates differ it resamples by sample and hold. It queues each channel until a whole
 * codec frame is present, and then dispatches each frame to the codec's encoder. Packets leave
 * through audio_output callbacks, which by default look up the installed receivers at each packet.
 * With resampling, frame stamps come from a frame counter rather than from capture stamps. The
 * file also holds gain, MP3 bit rate snapping, AAC settings checks and an ADTS payload test.
 */
#include "media/audio_encoder.h"

#include "core/config.h"
#include "core/thread_registry.h"
#include "media/frame_receivers.h"
#include "device/reboot.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

// Length of each resampled buffer, and the cap on samples that one resample call produces.
constexpr uint32_t max_resampled_samples = 16384;
// An input stamp that goes back, or forward by 200 ms or more, restarts the frame counter.
constexpr uint64_t restart_window_us = 200000;
// Drift between the counter and the input beyond 100 ms moves the counter by one frame.
constexpr uint64_t correction_limit_us = 100000;
// Once more than 2000 closes of an open MP3 encoder have happened, close reboots the system.
constexpr uint32_t mp3_reboot_closes = 2000;
constexpr uint32_t mp3_bitrates_kbps[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};

// Shared by every encoder of every group.
std::atomic<uint32_t> mp3_closes{0};

bool valid_group(int group) { return group >= 0 && group < 8; }

bool aac_code(uint32_t codec) {
  return codec == audio_codec::aac_lc || codec == audio_codec::eaac || codec == audio_codec::eaac_plus ||
         codec == audio_codec::aac_low_delay || codec == audio_codec::aac_low_delay_2;
}

// Samples per channel of one frame before an encoder says otherwise.
uint32_t nominal_frame_samples(uint32_t codec) {
  switch (codec) {
    case audio_codec::aac_lc: return 1024;
    case audio_codec::eaac:
    case audio_codec::eaac_plus: return 2048;
    case audio_codec::aac_low_delay:
    case audio_codec::aac_low_delay_2: return 512;
    case audio_codec::mp3:
    case audio_codec::mp2: return 1152;
    case audio_codec::ac3: return 1536;
    case audio_codec::opus: return 960;
    default: return 0;
  }
}

// Caps values at INT32_MAX so the int settings fields never turn negative.
int32_t clamp_to_int(uint32_t value) { return static_cast<int32_t>(std::min<uint32_t>(value, 0x7FFFFFFF)); }

void interleave(const int16_t* left, const int16_t* right, uint32_t samples, std::vector<int16_t>& out) {
  // out only grows, so it may be longer than the 2 * samples values written (L, R, L, R...).
  if (out.size() < 2 * samples) out.resize(2 * samples);
  for (uint32_t i = 0; i < samples; ++i) {
    out[2 * i] = left[i];
    out[2 * i + 1] = right[i];
  }
}

}  // namespace

namespace {

// Reads the installed receiver at each frame, so encoders made before start-up
// wiring still reach the outputs.
template <encoded_audio_receiver media_receivers::*which>
void to_installed(int group, const uint8_t* data, int length, uint64_t time_stamp) {
  // A null receiver drops the packet.
  if (encoded_audio_receiver receiver = installed_media_receivers().*which) receiver(group, data, length, time_stamp);
}

}  // namespace

audio_output::audio_output()
    : aac(to_installed<&media_receivers::aac>),
      mp3(to_installed<&media_receivers::mp3>),
      mp2(to_installed<&media_receivers::mp2>),
      ac3(to_installed<&media_receivers::ac3>),
      opus(to_installed<&media_receivers::opus>) {}

audio_encoder::audio_encoder() {
  // Preallocated to the full length so resample can write by index without growing.
  for (auto& samples : resampled_) samples.assign(max_resampled_samples, 0);
}

audio_encoder::~audio_encoder() { release_codecs(); }

void audio_encoder::set_output(audio_output output) {
  std::lock_guard<std::recursive_mutex> lock(codec_lock_);
  output_ = std::move(output);
}

bool audio_encoder::resampling() const {
  std::lock_guard<std::recursive_mutex> lock(codec_lock_);
  return resample_;
}

int audio_encoder::open(int group, uint32_t input_rate, uint32_t output_rate, uint32_t bitrate, uint32_t codec) {
  std::lock_guard<std::recursive_mutex> lock(codec_lock_);
  group_ = group;
  // A rate of zero means 44100 Hz out and 48000 Hz in, so by default resampling is on.
  output_rate_ = output_rate ? output_rate : 44100;
  const uint32_t in_rate = input_rate ? input_rate : 48000;
  resample_ = in_rate != output_rate_;
  codec_ = codec;
  int result = 0;
  switch (codec) {
    case audio_codec::mp3: result = open_mp3(bitrate); break;
    case audio_codec::mp2: result = open_mp2(bitrate); break;
    case audio_codec::ac3: result = ac3_.open(output_rate_, bitrate); break;
    case audio_codec::opus: result = opus_.open(output_rate_, bitrate); break;
    // Every other code, including all AAC codes, goes to open_aac.
    default: result = open_aac(bitrate); break;
  }
  // Both channels' resampling state restarts on every open, so left and right stay at the same
  // position.
  for (auto& state : rate_) state = rate_state{in_rate, output_rate_, 0, output_rate_};
  return result;
}

int audio_encoder::open_mp3(uint32_t bitrate) {
  snap_mp3_bitrate(bitrate);
  // An MP3 handle that is already open is kept; only the snapping above ran.
  if (mp3_) return 0;
  if (output_rate_ < 32000 || output_rate_ > 48000) {
    puts("mp3 encoder open failed");
    return -1;
  }
  hibvt::mp3_config config{};
  hibvt::mp3_init_default_config(config);
  // After snapping, a rate outside 32000 to 320000 falls back to 128000; 500000 has no table step
  // and becomes 128000.
  config.bit_rate = bitrate < 32000 || bitrate > 320000 ? 128000 : clamp_to_int(bitrate);
  config.sample_rate = clamp_to_int(output_rate_);
  config.bits_per_sample = 16;
  config.channels = 2;
  config.quality = 3;
  config.stereo_mode = 1;
  hibvt::mp3_encoder* handle = nullptr;
  if (hibvt::mp3_encoder_open(&handle, config) != hibvt::success) {
    puts("mp3 encoder open failed");
    return -1;
  }
  mp3_.reset(handle);
  return 0;
}

int audio_encoder::open_mp2(uint32_t bitrate) {
  // MP2 bit rates are snapped to the same MP3 table.
  snap_mp3_bitrate(bitrate);
  if (mp2_) return 0;
  mp2_ = open_av_encoder(AV_CODEC_ID_MP2, AV_SAMPLE_FMT_S16, output_rate_, bitrate, "avcodec_find_encoder failed!");
  if (!mp2_) {
    puts("mp2 encoder open failed");
    return -1;
  }
  mp2_frame_bytes_ = static_cast<uint32_t>(mp2_->frame_size) * 2;
  printf("%s:%d frame_size=%d\n", "open", __LINE__, mp2_->frame_size);
  return 0;
}

int audio_encoder::open_aac(uint32_t bitrate) {
  if (aac_) return 0;
  aac_format_ = codec_;
  aac_rate_ = output_rate_;
  aac_bitrate_ = bitrate;
  hibvt::aac_config config{};  // the low-delay codes start from all zeros
  if (codec_ <= audio_codec::eaac_plus) hibvt::aac_init_default_config(config, static_cast<int32_t>(codec_));
  config.sample_rate = clamp_to_int(output_rate_);
  config.bit_rate = clamp_to_int(bitrate);
  config.bits_per_sample = 16;
  config.channels_in = 2;
  hibvt::aac_encoder* handle = nullptr;
  // check_aac_config may correct the bit rate and channel counts, and it fails only on a sample
  // rate its tables do not list.
  if (check_aac_config(config) != 0 || hibvt::aac_encoder_check_config(config) != hibvt::success ||
      hibvt::aac_encoder_open(&handle, config) != hibvt::success) {
    puts("aac encoder open failed");
    return -1;
  }
  aac_.reset(handle);
  return 0;
}

void audio_encoder::release_codecs() {
  std::lock_guard<std::recursive_mutex> lock(codec_lock_);
  aac_.reset();
  mp3_.reset();
  mp2_.reset();
  mp2_frame_bytes_ = 0;
  ac3_.close();
  opus_.close();
}

void audio_encoder::close() {
  bool had_mp3 = false;
  {
    std::lock_guard<std::recursive_mutex> lock(codec_lock_);
    had_mp3 = mp3_ != nullptr;
    release_codecs();
    left_pcm_.clear();
    right_pcm_.clear();
  }
  // Counting and rebooting run outside the lock. With codec MP3 both encoders of a group hold an
  // MP3 handle, so closing the group counts twice.
  if (had_mp3 && ++mp3_closes > mp3_reboot_closes) reboot_system();
}

uint32_t audio_encoder::frame_samples() const {
  std::lock_guard<std::recursive_mutex> lock(codec_lock_);
  // The AAC encoder reads what its format needs, whatever the code asked for.
  if (aac_code(codec_) && aac_) return static_cast<uint32_t>(hibvt::aac_encoder_frame_samples(aac_.get()));
  return nominal_frame_samples(codec_);
}

void audio_encoder::encode_captured(const kord::shared_buffer& left, const kord::shared_buffer& right) {
  std::lock_guard<std::recursive_mutex> lock(codec_lock_);
  if (resample_) {
    resample_and_encode(left, right);
    return;
  }
  // The shorter buffer sets the length, and the stamp is taken from the left buffer.
  const uint32_t bytes = std::min(left.size(), right.size());
  encode(reinterpret_cast<const int16_t*>(left.data()), reinterpret_cast<const int16_t*>(right.data()), bytes,
         left.stamp());
}

void audio_encoder::resample_and_encode(const kord::shared_buffer& left, const kord::shared_buffer& right) {
  std::lock_guard<std::recursive_mutex> lock(codec_lock_);
  // The left count sets the frame length for both channels; the two states advance in step when
  // both buffers hold the same number of samples.
  const uint32_t count = resample(rate_[0], left, resampled_[0]);
  resample(rate_[1], right, resampled_[1]);
  encode(resampled_[0].data(), resampled_[1].data(), count * 2, left.stamp());
}

// Sample and hold with a rational accumulator, carried across frames.
uint32_t audio_encoder::resample(rate_state& state, const kord::shared_buffer& in, std::vector<int16_t>& out) {
  // Each output sample adds in_rate to the accumulator, and each out_rate taken from it reads one
  // input sample. At 48000 to 44100, starting from 0: output, 48000; read one, 3900; output,
  // 51900; read one, 7800. So 1024 inputs give about 941 outputs, and the remainder carries into
  // the next frame.
  const uint32_t available = in.buffer ? in.size() / 2 : 0;
  const int16_t* samples = available ? reinterpret_cast<const int16_t*>(in.data()) : nullptr;
  const int64_t in_rate = state.input_rate;
  const int64_t out_rate = state.output_rate;
  uint32_t used = 0;
  uint32_t produced = 0;
  while (produced < max_resampled_samples) {
    while (state.accumulator >= out_rate && used < available) {
      state.last = samples[used++];
      state.accumulator -= out_rate;
    }
    // Output stops when the next sample would need unread input. The accumulator keeps the debt,
    // so no input sample is skipped at the frame border.
    if (state.accumulator >= out_rate) break;  // needs input, and this frame has none left
    out[produced++] = state.last;
    state.accumulator += in_rate;
  }
  return produced;
}

bool audio_encoder::append(const int16_t* left, const int16_t* right, uint32_t bytes) {
  // Both writes must return 0; the right channel is written only when the left write succeeded.
  if (left_pcm_.write(left, bytes) == 0 && right_pcm_.write(right, bytes) == 0) return true;
  // Keep the channels in step: a half-stored frame would shift one against the other.
  left_pcm_.clear();
  right_pcm_.clear();
  return false;
}

void audio_encoder::encode(const int16_t* left, const int16_t* right, uint32_t bytes, uint64_t time_stamp) {
  std::lock_guard<std::recursive_mutex> lock(codec_lock_);
  const uint32_t samples = frame_samples();
  // An odd trailing byte is dropped because samples are two bytes.
  bytes &= ~1u;
  // A codec with no frame length (0 samples) buffers nothing.
  if (samples == 0 || !left || !right || bytes == 0 || !append(left, right, bytes)) return;
  // For example, AAC-LC with 1024 samples takes 2048 bytes per channel.
  const uint32_t frame_bytes = samples * 2;
  for (auto& frame : frame_) {
    if (frame.size() < samples) frame.resize(samples);
  }
  // One call may encode zero, one or several frames; leftover bytes stay queued for the next call.
  while (left_pcm_.used() >= frame_bytes && right_pcm_.used() >= frame_bytes) {
    // Without resampling, every frame of one call carries the same input stamp.
    const uint64_t stamp = resample_ ? frame_time_stamp(time_stamp, samples) : time_stamp;
    left_pcm_.read(frame_[0].data(), frame_bytes);
    right_pcm_.read(frame_[1].data(), frame_bytes);
    encode_frame(samples, stamp);
  }
}

// Converted frames follow a counter from the last restart rather than the
// capture's jittery stamps; a gap or a step back restarts the count.
uint64_t audio_encoder::frame_time_stamp(uint64_t input, uint32_t samples) {
  // At 44100 Hz with 1024 samples, rate_hundreds is 441 and each frame advances 10000 * 1024 / 441
  // = 23219 us.
  const uint64_t rate_hundreds = output_rate_ / 100;
  if (rate_hundreds == 0) return input;  // below 100 Hz there is no time base to keep
  uint64_t stamp = input;
  const bool steady = input >= previous_input_ && input < previous_input_ + restart_window_us;
  // The first frame after a restart returns the raw input and sets the counter to 1.
  if (!base_set_ || !steady) {
    base_set_ = true;
    base_ = input;
    frame_counter_ = 1;
  } else {
    const uint64_t e = frame_counter_;
    stamp = base_ + (10000 * e * samples) / rate_hundreds;
    frame_counter_ = e + 1;
    // Input ahead by more than 100 ms skips the counter one frame forward. Input behind by more
    // than 100 ms repeats the current count, pulling later stamps back.
    if (input > stamp + correction_limit_us) {
      frame_counter_ = e + 2;
      ++forward_corrections_;
    } else if (stamp > input + correction_limit_us) {
      frame_counter_ = e;
      ++backward_corrections_;
    }
    // Prints the correction totals once every 199 frames.
    if (frame_counter_ % 199 == 1) printf("+%d -%d\n", forward_corrections_, backward_corrections_);
    set_audio_ts_cal(group_, stamp);
  }
  previous_input_ = input;
  return stamp;
}

void audio_encoder::encode_frame(uint32_t samples, uint64_t time_stamp) {
  // The sinks run during the encode call, so capturing time_stamp by reference is enough.
  switch (codec_) {
    case audio_codec::mp3: encode_mp3(samples, time_stamp); return;
    case audio_codec::mp2: encode_mp2(samples, time_stamp); return;
    case audio_codec::ac3:
      // samples * 2 must equal ac3_.frame_bytes(), or ac3_encoder drops the frame.
      ac3_.encode(frame_[0].data(), frame_[1].data(), samples * 2, time_stamp,
                  [&](const uint8_t* data, int length) {
                    if (output_.ac3) output_.ac3(group_, data, length, time_stamp);
                  });
      return;
    case audio_codec::opus:
      opus_.encode(frame_[0].data(), frame_[1].data(), static_cast<int>(samples), time_stamp,
                   [&](const uint8_t* data, int length) {
                     if (output_.opus) output_.opus(group_, data, length, time_stamp);
                   });
      return;
    default:
      if (aac_code(codec_)) encode_aac(samples, time_stamp);
      return;
  }
}

void audio_encoder::encode_mp3(uint32_t samples, uint64_t time_stamp) {
  // Only frames of the encoder's fixed sample count pass; interleaved_ is reused here as a buffer
  // with the channels one after the other.
  if (!mp3_ || samples != hibvt::mp3_frame_samples) return;
  if (interleaved_.size() < 2 * samples) interleaved_.resize(2 * samples);
  // The encoder takes the channels one after the other.
  std::copy(frame_[0].begin(), frame_[0].begin() + samples, interleaved_.begin());
  std::copy(frame_[1].begin(), frame_[1].begin() + samples, interleaved_.begin() + samples);
  uint8_t out[4096];
  uint32_t length = 0;
  if (hibvt::mp3_encoder_frame(mp3_.get(), interleaved_.data(), out, sizeof out, &length) != hibvt::success) return;
  if (length > 0 && output_.mp3) output_.mp3(group_, out, static_cast<int>(length), time_stamp);
}

void audio_encoder::encode_mp2(uint32_t samples, uint64_t time_stamp) {
  // The frame must match the frame size of the opened MP2 encoder.
  if (!mp2_ || samples * 2 != mp2_frame_bytes_) return;
  interleave(frame_[0].data(), frame_[1].data(), samples, interleaved_);
  uint8_t* plane = reinterpret_cast<uint8_t*>(interleaved_.data());
  encode_av_frame(mp2_.get(), &plane, static_cast<int>(samples), time_stamp, [&](const uint8_t* data, int length) {
    if (output_.mp2) output_.mp2(group_, data, length, time_stamp);
  });
}

void audio_encoder::encode_aac(uint32_t samples, uint64_t time_stamp) {
  if (!aac_) return;
  interleave(frame_[0].data(), frame_[1].data(), samples, interleaved_);
  uint8_t out[hibvt::aac_max_frame_bytes];
  uint32_t length = 0;
  if (hibvt::aac_encoder_frame(aac_.get(), interleaved_.data(), out, sizeof out, &length) != hibvt::success) return;
  const int bytes = static_cast<int>(length);
  // Packets with no payload are not delivered.
  if (aac_frame_has_payload(out, bytes) && output_.aac) output_.aac(group_, out, bytes, time_stamp);
}

// ---------------------------------------------------------------------------

audio_encoder_pair& group_audio_encoders(int group) {
  static audio_encoder_pair pairs[8];
  // Out-of-range groups map to pair 0 or 7; the callers below check valid_group first.
  return pairs[std::clamp(group, 0, 7)];
}

void open_audio_encoder_pair(int group) {
  if (!valid_group(group)) return;
  const group_config& settings = config.group[group];
  const uint32_t codec = settings.aenc_codec;
  audio_encoder_pair& pair = group_audio_encoders(group);
  pair.first.open(group, settings.ai_samplerate, settings.aenc_samplerate, settings.aenc_bitrate, codec);
  // Outputs that carry only AAC (FLV, RTMP) get it from the second encoder.
  const bool aac_elsewhere = codec == audio_codec::mp2 || codec == audio_codec::ac3 || codec == audio_codec::opus;
  // When AAC is not elsewhere, the second encoder opens the same codec as the first but is not
  // fed.
  pair.second.open(group, settings.ai_samplerate, settings.aenc_samplerate, settings.aenc_bitrate,
                   aac_elsewhere ? audio_codec::eaac : codec);
  // The second encoder is fed only when the first is MP2, AC-3 or Opus and FLV is in use.
  pair.second_in_use = aac_elsewhere && config.flv_in_use != 0;
}

void open_group_audio_encoders(int group) { open_audio_encoder_pair(group); }

void close_group_audio_encoders(int group) {
  if (!valid_group(group)) return;
  audio_encoder_pair& pair = group_audio_encoders(group);
  pair.first.close();
  pair.second.close();
}

void open_all_audio_encoders() {
  for (int group = 0; group < 8; ++group) open_audio_encoder_pair(group);
}

void close_all_audio_encoders() {
  for (int group = 0; group < 8; ++group) close_group_audio_encoders(group);
}

void encode_group_audio(int group, const kord::shared_buffer& left, const kord::shared_buffer& right) {
  if (!valid_group(group)) return;
  audio_encoder_pair& pair = group_audio_encoders(group);
  pair.first.encode_captured(left, right);
  if (pair.second_in_use) pair.second.encode_captured(left, right);
}

void encode_audio(kord::shared_buffer& frame) {
  // The same buffer is passed as both channels, so left and right get the same samples.
  encode_group_audio(static_cast<int>(frame.header[0]), frame, frame);
}

// ---------------------------------------------------------------------------

void apply_audio_gain(int16_t* samples, uint32_t bytes, int32_t gain) {
  if (gain == 0 || !samples) return;
  const uint32_t count = bytes / 2;
  // A positive gain multiplies by 1 + gain/10; gain 5 turns 30000 into 45000, which is clamped to
  // 32767.
  if (gain > 0) {
    const float factor = 1.0f + static_cast<float>(gain) / 10.0f;
    for (uint32_t i = 0; i < count; ++i) {
      const float value = std::clamp(samples[i] * factor, -32768.0f, 32767.0f);
      samples[i] = static_cast<int16_t>(value);
    }
    return;
  }
  // A negative gain divides by 1 + |gain|/10, so -10 halves each sample. The int64 cast lets
  // INT32_MIN be negated.
  const float divisor = 1.0f + static_cast<float>(-static_cast<int64_t>(gain)) / 10.0f;
  for (uint32_t i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(samples[i] / divisor);
}

void snap_mp3_bitrate(uint32_t& bitrate) {
  uint32_t kbps = bitrate / 1000;
  // A rate strictly between two table steps rises to the upper one; 70500 becomes 70 kbps, then
  // 80000. Rates on a step, below 32 or above 320 kbps only lose their sub-kbps part.
  for (auto it = std::begin(mp3_bitrates_kbps); std::next(it) != std::end(mp3_bitrates_kbps); ++it) {
    if (kbps > *it && kbps < *std::next(it)) {
      kbps = *std::next(it);
      break;
    }
  }
  bitrate = kbps * 1000;
  printf("mp3:%d\n", static_cast<int>(bitrate));
}

namespace {

// For one sample rate: the accepted bit rate range (inclusive), the bit rate used outside it, and
// the message printed with the requested rate.
struct aac_rate_rule {
  int32_t rate;
  int32_t lowest;
  int32_t highest;
  int32_t fallback;
  const char* message;
};

constexpr aac_rate_rule lc_rules[] = {
    {16000, 16000, 96000, 64000, "AACLC 16000 Hz bitRate(%d) should not be 16000 ~ 96000\n"},
    {22050, 16000, 128000, 64000, "AACLC 22025 Hz bitRate(%d) should not be 16000 ~ 128000\n"},
    {24000, 20000, 128000, 64000, "AACLC 24000 Hz bitRate(%d) should not be 20000 ~ 128000\n"},
    {32000, 24000, 256000, 128000, "AACLC 32000 Hz bitRate(%d) should not be 24000 ~ 256000\n"},
    {44100, 32000, 320000, 128000, "AACLC 44100 Hz bitRate(%d) should not be 32000 ~ 320000\n"},
    {48000, 48000, 320000, 128000, "AACLC 32000 Hz bitRate(%d) should not be 48000 ~ 320000\n"},
};
constexpr aac_rate_rule eaac_rules[] = {
    {32000, 18000, 23000, 22000, "EAAC 32000 Hz bitRate(%d) should be 18000 ~ 23000\n"},
    {44100, 24000, 51000, 48000, "EAAC 44100 Hz bitRate(%d) should be 24000 ~ 51000\n"},
    {48000, 24000, 51000, 48000, "EAAC 48000 Hz bitRate(%d) should be 24000 ~ 51000\n"},
};
constexpr aac_rate_rule eaac_plus_rules[] = {
    {32000, 10000, 17000, 16000, "EAACPLUS 32000 Hz bitRate(%d) should  be 10000 ~ 17000\n"},
    {44100, 10000, 17000, 16000, "EAACPLUS 44100 Hz bitRate(%d) should  be 10000 ~ 17000\n"},
    {48000, 12000, 35000, 32000, "EAACPLUS 48000 Hz bitRate(%d) should  be 12000 ~ 35000\n"},
};

// The sample rates one format accepts, the output channel count it needs, and its messages.
struct aac_format_rule {
  const aac_rate_rule* begin;
  const aac_rate_rule* end;
  int32_t channels_out;
  const char* channels_message;
  const char* rate_message;
};

const aac_format_rule& format_rule(int32_t format) {
  static const aac_format_rule rules[] = {
      {std::begin(lc_rules), std::end(lc_rules), 2, "AACLC nChannelsOut(%d) should be 1\n",
       "AACLC invalid samplerate(%d) should be 16000~48000\n"},
      {std::begin(eaac_rules), std::end(eaac_rules), 2, "EAAC nChannelsOut(%d) should be 1\n",
       "EAAC invalid samplerate(%d) should be 32000/44100/48000\n"},
      {std::begin(eaac_plus_rules), std::end(eaac_plus_rules), 1, "EAACPLUS nChannelsOut(%d) should be 1\n",
       "EAACPLUS invalid samplerate(%d) should be 32000/44100/48000\n"},
  };
  // Index 0 is AAC-LC, 1 is EAAC and 2 is EAAC+; check_aac_config brings the format into 0 to 2
  // before calling.
  return rules[format];
}

}  // namespace

// Bad values are reported and most are corrected in place, and quality is only reported. Only an
// unlisted sample rate fails. For example, EAAC at 44100 Hz with 64000 is outside 24000 to 51000
// and becomes 48000.
int32_t check_aac_config(hibvt::aac_config& config) {
  if (config.format < 0 || config.format > 2) {
    printf("aacenc coderFormat(%d) invalid\n", config.format);
    config.format = 0;
  }
  if (config.quality > 3) printf("aacenc quality(%d) invalid\n", config.quality);
  if (config.bits_per_sample != 16) {
    printf("aacenc bitsPerSample(%d) should be 16\n", config.bits_per_sample);
    config.bits_per_sample = 16;
  }
  if (config.channels_in != 2) {
    printf("aacenc ChannelsIn(%d) should be 2\n", config.channels_in);
    config.channels_in = 2;
  }
  const aac_format_rule& rule = format_rule(config.format);
  if (config.channels_out != rule.channels_out) {
    printf(rule.channels_message, config.channels_out);
    config.channels_out = rule.channels_out;
  }
  const auto* limit = std::find_if(rule.begin, rule.end, [&](const aac_rate_rule& r) { return r.rate == config.sample_rate; });
  if (limit == rule.end) {
    printf(rule.rate_message, config.sample_rate);
    return hibvt::err_invalid_sample_rate;
  }
  if (config.bit_rate < limit->lowest || config.bit_rate > limit->highest) {
    printf(limit->message, config.bit_rate);
    config.bit_rate = limit->fallback;
  }
  return 0;
}

bool aac_frame_has_payload(const uint8_t* data, int length) {
  if (!data || length <= 0) return false;
  // ADTS sync: 0xFF, then a byte whose top four bits are set and whose layer bits are zero. Output
  // that is not ADTS counts as payload.
  const bool adts = length >= 2 && data[0] == 0xFF && (data[1] & 0xF6) == 0xF0;
  if (!adts) return true;
  const int header = (data[1] & 0x01) ? 7 : 9;  // without or with CRC
  // A frame holding only its header is dropped; 7 bytes with the protection-absent bit set returns
  // false.
  return length > header;
}

uint32_t mp3_close_count() { return mp3_closes; }
