// PC stand-in of the HiBVT AAC encoder over libavcodec's "aac" (AAC-LC only).
#include "platform/hibvt/hibvt_audio.h"
#include "platform/hibvt/hibvt_codec.h"

#include <algorithm>
#include <memory>

namespace hibvt {

// State of one open encoder. It owns the libavcodec stage, and the derived format fields set by
// apply_format decide how each call's samples are reduced into the codec frame.
struct aac_encoder {
  aac_config config{};
  codec_stage stage;
  int32_t frame_samples = 0;  // read per call, per channel
  int32_t decimation = 1;     // 2 for the HE-AAC formats: their core runs at half the rate
  int32_t channels = 2;       // encoded channels
  // ADTS sampling-frequency index of the core rate, -1 when that rate is not in the table.
  int32_t sampling_index = 0;
  int32_t filled = 0;         // low delay: samples already in the codec frame
  // Presentation time in core-rate samples, advanced by one codec frame per encoded frame.
  int64_t pts = 0;
};

namespace {

// Listed in ADTS sampling-frequency order; a rate's position is the index written into the header.
constexpr int32_t sampling_rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000, 7350};

// Position of the rate in the table, e.g. 48000 gives 3 and 44100 gives 4; -1 when the rate is
// absent.
int32_t sampling_index(int32_t rate) {
  const auto* end = std::end(sampling_rates);
  const auto* found = std::find(std::begin(sampling_rates), end, rate);
  return found == end ? -1 : static_cast<int32_t>(found - std::begin(sampling_rates));
}

bool he_aac(int32_t format) { return format == aac_format_eaac || format == aac_format_eaac_plus; }

// HE-AAC rates are full input rates whose halves (16000, 22050, 24000) become the core rate; other
// formats need a listed rate from 8000 to 48000.
bool rate_allowed(const aac_config& config) {
  if (he_aac(config.format)) {
    return config.sample_rate == 32000 || config.sample_rate == 44100 || config.sample_rate == 48000;
  }
  return config.sample_rate >= 8000 && config.sample_rate <= 48000 && sampling_index(config.sample_rate) >= 0;
}

// Writes the 7-byte ADTS header. frame_length counts header plus payload in 13 bits spread over
// bytes 3 to 5; e.g. 371 bytes gives top bits 0 in at[3], 0x2E in at[4] and 0x7F in at[5].
void write_adts_header(uint8_t* at, uint32_t frame_length, int32_t index, int32_t channels) {
  at[0] = 0xFF;
  at[1] = 0xF1;  // MPEG-4, no CRC
  // channels >> 2 is the high bit of the 3-bit channel configuration, 0 for one or two channels;
  // the index fills the 4 bits after the profile.
  at[2] = static_cast<uint8_t>((1 << 6) | (index << 2) | (channels >> 2));  // profile 1: AAC-LC
  at[3] = static_cast<uint8_t>(((channels & 3) << 6) | (frame_length >> 11));
  at[4] = static_cast<uint8_t>(frame_length >> 3);
  at[5] = static_cast<uint8_t>(((frame_length & 7) << 5) | 0x1F);  // buffer fullness 0x7FF: VBR
  at[6] = 0xFC;
}

// One input sample for encoded channel `channel`: a mono core mixes both inputs.
float input_sample(const aac_encoder& encoder, const int16_t* samples, int32_t index, int32_t channel) {
  // Stereo input into a mono core averages both channels; mono input into a stereo core feeds its
  // one channel to both through the min.
  const int32_t in = encoder.config.channels_in;
  const int16_t* at = samples + index * in;
  if (encoder.channels == 1 && in == 2) return (at[0] + at[1]) * 0.5f;
  return at[std::min(channel, in - 1)];
}

// Converts one call's samples into the codec frame after the samples already there.
void fill_frame(aac_encoder& encoder, const int16_t* samples) {
  AVFrame* frame = encoder.stage.frame.get();
  // Each output sample averages decimation input samples, so EAAC reads 2048 samples per channel
  // and writes 1024 core samples.
  const int32_t produced = encoder.frame_samples / encoder.decimation;
  for (int32_t channel = 0; channel < encoder.channels; ++channel) {
    // Writing after filled lets two 512-sample low-delay calls build one 1024-sample codec frame.
    float* out = reinterpret_cast<float*>(frame->data[channel]) + encoder.filled;
    for (int32_t i = 0; i < produced; ++i) {
      float sum = 0;
      for (int32_t k = 0; k < encoder.decimation; ++k) {
        sum += input_sample(encoder, samples, i * encoder.decimation + k, channel);
      }
      // Scales 16-bit integers into libavcodec's float range, so -32768 becomes -1.0.
      out[i] = sum / static_cast<float>(encoder.decimation) / 32768.0f;
    }
  }
  encoder.filled += produced;
}

void apply_format(aac_encoder& encoder) {
  const aac_config& config = encoder.config;
  encoder.decimation = he_aac(config.format) ? 2 : 1;
  // EAAC+ is encoded as a mono core and EAAC as stereo; only the other formats follow
  // channels_out.
  encoder.channels = config.format == aac_format_eaac_plus ? 1 : config.format == aac_format_eaac ? 2 : config.channels_out;
  encoder.frame_samples = config.format == aac_format_ld || config.format == aac_format_eld ? 512
                          : he_aac(config.format)                                            ? 2048
                                                                                             : 1024;
  // Index of the core rate, e.g. EAAC at 48000 uses 24000, which is index 6.
  encoder.sampling_index = sampling_index(config.sample_rate / encoder.decimation);
}

}  // namespace

int32_t aac_init_default_config(aac_config& config, int32_t format) {
  // The format must be one of the five enum values; anything else leaves config untouched.
  if (format < aac_format_lc || format > aac_format_eld) return err_illegal_param;
  config = aac_config{};
  config.format = format;
  config.quality = aac_quality_high;
  config.bits_per_sample = 16;
  config.sample_rate = 48000;
  config.channels_in = 2;
  config.transport = aac_transport_adts;
  config.channels_out = format == aac_format_eaac_plus ? 1 : 2;
  // EAAC defaults to 48000 bit/s, EAAC+ to 32000 bit/s, and the rest to 128000 bit/s.
  config.bit_rate = format == aac_format_eaac ? 48000 : format == aac_format_eaac_plus ? 32000 : 128000;
  return success;
}

int32_t aac_encoder_check_config(const aac_config& config) {
  if (config.format < aac_format_lc || config.format > aac_format_eld) return err_illegal_param;
  if (config.quality < aac_quality_excellent || config.quality > aac_quality_low) return err_illegal_param;
  if (config.bits_per_sample != 16 || config.bit_rate <= 0) return err_illegal_param;
  if (config.channels_in < 1 || config.channels_in > 2) return err_illegal_param;
  if (config.channels_out < 1 || config.channels_out > 2) return err_illegal_param;
  if (config.transport != aac_transport_adts) return err_not_support;  // the stand-in writes ADTS only
  return rate_allowed(config) ? success : err_invalid_sample_rate;
}

int32_t aac_encoder_open(aac_encoder** handle, const aac_config& config) {
  if (!handle) return err_null_ptr;
  *handle = nullptr;
  // Checked before anything is allocated, so *handle stays null on every error.
  int32_t checked = aac_encoder_check_config(config);
  if (checked != success) return checked;
  auto encoder = std::make_unique<aac_encoder>();
  encoder->config = config;
  apply_format(*encoder);
  const int32_t channels = encoder->channels;
  // The codec runs at the core rate, half the input rate for the HE-AAC formats.
  const int32_t rate = config.sample_rate / encoder->decimation;
  bool opened = encoder->stage.open("aac", [&](AVCodecContext& context) {
    context.sample_rate = rate;
    av_channel_layout_default(&context.ch_layout, channels);
    context.sample_fmt = AV_SAMPLE_FMT_FLTP;
    context.bit_rate = config.bit_rate;
    context.time_base = AVRational{1, rate};
    if (config.band_width > 0) context.cutoff = config.band_width;
  });
  // Every format feeds 1024 core samples per codec frame (1024 per call, 2048 halved, or 512
  // twice), so a codec with another frame size is refused; the unique_ptr frees the encoder on
  // this return.
  if (!opened || encoder->stage.frame->nb_samples != 1024) return err_not_support;
  *handle = encoder.release();
  return success;
}

int32_t aac_encoder_frame_samples(const aac_encoder* handle) { return handle ? handle->frame_samples : 0; }

int32_t aac_encoder_frame(aac_encoder* handle, const int16_t* samples, uint8_t* out, uint32_t capacity,
                          uint32_t* length) {
  if (!handle || !samples || !out || !length) return err_null_ptr;
  *length = 0;
  AVFrame* frame = handle->stage.frame.get();
  // Made writable only when a new codec frame starts, before its first samples go in; a second
  // low-delay call adds to the same buffer.
  if (handle->filled == 0 && av_frame_make_writable(frame) < 0) return err_no_mem;
  fill_frame(*handle, samples);
  if (handle->filled < frame->nb_samples) return success;  // a low-delay half frame
  handle->filled = 0;
  frame->pts = handle->pts;
  // pts advances by the codec frame in core samples, matching the 1/rate time base.
  handle->pts += frame->nb_samples;
  const int32_t index = handle->sampling_index;
  const int32_t channels = handle->channels;
  // 7 is the ADTS header size without CRC, matching the protection-absent bit in
  // write_adts_header.
  bool encoded = handle->stage.encode(out, capacity, *length, 7, [&](uint8_t* at, uint32_t frame_length) {
    write_adts_header(at, frame_length, index, channels);
  });
  return encoded ? success : err_encode;
}

// The unique_ptr deletes the encoder, and with it the codec stage through its closers; a null
// handle deletes nothing.
void aac_encoder_close(aac_encoder* handle) { std::unique_ptr<aac_encoder> owner(handle); }

}  // namespace hibvt
