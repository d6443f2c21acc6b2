// The software audio encoders: per channel group a pair of encoders that convert
// the captured mono PCM to the output rate, cut it into frames of the codec's size
// and encode them (HiBVT AAC or MP3 of the SDK, libavcodec MP2, AC-3 or Opus),
// keeping a steady time base, and hand each frame to the delivery side.
#pragma once

#include "core/circular_buffer.h"
#include "core/kord_buffer.h"
#include "media/ac3_encoder.h"
#include "media/opus_encode.h"
#include "platform/hibvt/hibvt_audio.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Codec codes of the group settings (`aenc_codec`).
namespace audio_codec {
constexpr uint32_t aac_lc = 0;
constexpr uint32_t eaac = 1;
constexpr uint32_t eaac_plus = 2;
constexpr uint32_t mp3 = 4;
constexpr uint32_t mp2 = 6;
constexpr uint32_t ac3 = 7;
constexpr uint32_t g711_alaw = 8;
constexpr uint32_t g711_mulaw = 9;
constexpr uint32_t opus = 10;
constexpr uint32_t aac_low_delay = 13;
constexpr uint32_t aac_low_delay_2 = 14;
}  // namespace audio_codec

// Where an encoder hands its frames: (group, bytes, length, time stamp in us).
// Defaults to the installed media receivers (the delivery entry points).
struct audio_output {
  using sink = std::function<void(int group, const uint8_t* data, int length, uint64_t time_stamp)>;
  sink aac;
  sink mp3;
  sink mp2;
  sink ac3;
  sink opus;

  audio_output();
};

class audio_encoder {
 public:
  audio_encoder();
  ~audio_encoder();
  audio_encoder(const audio_encoder&) = delete;
  audio_encoder& operator=(const audio_encoder&) = delete;

  // Rates 0 mean 44100 out and 48000 in. 0, or -1 when the codec did not open
  // (printed; its frames are then dropped silently).
  int open(int group, uint32_t input_rate, uint32_t output_rate, uint32_t bitrate, uint32_t codec);
  // Frees every codec and empties the sample buffers.
  void close();
  // One captured frame of each channel (16-bit mono): converted first when the
  // rates differ.
  void encode_captured(const kord::shared_buffer& left, const kord::shared_buffer& right);
  // Converts both frames to the output rate, then encodes.
  void resample_and_encode(const kord::shared_buffer& left, const kord::shared_buffer& right);
  void encode(const int16_t* left, const int16_t* right, uint32_t bytes, uint64_t time_stamp);

  bool resampling() const;
  // Samples per channel of one frame of the current codec (0: nothing is encoded).
  uint32_t frame_samples() const;
  void set_output(audio_output output);

 private:
  struct rate_state {
    uint32_t input_rate = 48000;
    uint32_t output_rate = 44100;
    int16_t last = 0;
    int64_t accumulator = 44100;
  };
  struct aac_closer {
    void operator()(hibvt::aac_encoder* handle) const { hibvt::aac_encoder_close(handle); }
  };
  struct mp3_closer {
    void operator()(hibvt::mp3_encoder* handle) const { hibvt::mp3_encoder_close(handle); }
  };

  int open_mp3(uint32_t bitrate);
  int open_mp2(uint32_t bitrate);
  int open_aac(uint32_t bitrate);
  void release_codecs();
  bool append(const int16_t* left, const int16_t* right, uint32_t bytes);
  uint32_t resample(rate_state& state, const kord::shared_buffer& in, std::vector<int16_t>& out);
  uint64_t frame_time_stamp(uint64_t input_time_stamp, uint32_t samples);
  void encode_frame(uint32_t samples, uint64_t time_stamp);
  void encode_mp3(uint32_t samples, uint64_t time_stamp);
  void encode_mp2(uint32_t samples, uint64_t time_stamp);
  void encode_aac(uint32_t samples, uint64_t time_stamp);

  circular_buffer left_pcm_;
  circular_buffer right_pcm_;
  bool resample_ = false;
  rate_state rate_[2];
  uint32_t output_rate_ = 44100;
  uint32_t codec_ = audio_codec::aac_lc;
  // Every codec handle below: open, close and the encode of one frame hold it.
  mutable std::recursive_mutex codec_lock_;
  std::unique_ptr<hibvt::aac_encoder, aac_closer> aac_;
  uint32_t aac_format_ = 0;
  uint32_t aac_rate_ = 48000;
  uint32_t aac_bitrate_ = 128000;
  std::unique_ptr<hibvt::mp3_encoder, mp3_closer> mp3_;
  av_context_ptr mp2_;
  uint32_t mp2_frame_bytes_ = 0;
  ac3_encoder ac3_;
  opus_encoder opus_;
  // Time base, with rate conversion only.
  uint64_t previous_input_ = 0;
  uint64_t frame_counter_ = 0;
  bool base_set_ = false;
  uint64_t base_ = 0;
  uint32_t forward_corrections_ = 0;
  uint32_t backward_corrections_ = 0;
  int group_ = 0;

  std::vector<int16_t> resampled_[2];
  std::vector<int16_t> frame_[2];
  std::vector<int16_t> interleaved_;
  audio_output output_;
};

struct audio_encoder_pair {
  audio_encoder first;
  std::atomic<bool> second_in_use{false};  // set on the "getstream" thread, read on main
  audio_encoder second;                    // AAC while the first encodes MP2, AC-3 or Opus
};

// The pair of group 0..7.
audio_encoder_pair& group_audio_encoders(int group);

void open_all_audio_encoders();
void close_all_audio_encoders();
void open_group_audio_encoders(int group);
void close_group_audio_encoders(int group);
void open_audio_encoder_pair(int group);

// One captured frame of each channel into the group's encoders.
void encode_group_audio(int group, const kord::shared_buffer& left, const kord::shared_buffer& right);
// An audio frame record (header word 0 the group): its mono samples on both channels.
void encode_audio(kord::shared_buffer& frame);

// Gain in tenths (`digital_vol`): positive multiplies by 1 + gain / 10 and
// saturates, negative divides by 1 + -gain / 10; in place.
void apply_audio_gain(int16_t* samples, uint32_t bytes, int32_t gain);
// MP3 and MP2 bit rates onto the MPEG-1 Layer III table (bit/s, in place).
void snap_mp3_bitrate(uint32_t& bitrate);
// Corrects what the HiBVT AAC encoder would refuse; 0, or an SDK code for a
// sample rate the format does not allow.
int32_t check_aac_config(hibvt::aac_config& config);
// True when an AAC frame carries more than its ADTS header (an empty frame, or a
// bare header, is not forwarded).
bool aac_frame_has_payload(const uint8_t* data, int length);
// MP3 encoder closes since start; the device restarts on the 2001st.
uint32_t mp3_close_count();
