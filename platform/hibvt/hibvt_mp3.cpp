// PC stand-in of the HiBVT MP3 encoder over libavcodec's "libmp3lame".
#include "platform/hibvt/hibvt_audio.h"
#include "platform/hibvt/hibvt_codec.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <memory>

namespace hibvt {

// State of one open MP3 encoder; config supplies the channel count for each frame copy, and pts
// counts samples sent.
struct mp3_encoder {
  mp3_config config{};
  codec_stage stage;
  int64_t pts = 0;
};

namespace {

// Accepts only the three MPEG-1 rates, 16-bit samples, one or two channels, 32000 to 320000 bit/s,
// quality 0 to 9 and stereo mode 0 or 1.
bool config_valid(const mp3_config& config) {
  const int32_t rate = config.sample_rate;
  return (rate == 32000 || rate == 44100 || rate == 48000) && config.bits_per_sample == 16 &&
         config.channels >= 1 && config.channels <= 2 && config.bit_rate >= 32000 && config.bit_rate <= 320000 &&
         config.quality >= 0 && config.quality <= 9 && (config.stereo_mode == 0 || config.stereo_mode == 1);
}

}  // namespace

int32_t mp3_init_default_config(mp3_config& config) {
  config = mp3_config{};
  config.sample_rate = 48000;
  config.bit_rate = 128000;
  config.bits_per_sample = 16;
  config.channels = 2;
  config.quality = 5;
  config.stereo_mode = 1;
  return success;
}

int32_t mp3_encoder_open(mp3_encoder** handle, const mp3_config& config) {
  if (!handle) return err_null_ptr;
  *handle = nullptr;
  if (!config_valid(config)) return err_illegal_param;
  auto encoder = std::make_unique<mp3_encoder>();
  encoder->config = config;
  bool opened = encoder->stage.open("libmp3lame", [&](AVCodecContext& context) {
    context.sample_rate = config.sample_rate;
    av_channel_layout_default(&context.ch_layout, config.channels);
    // Planar 16-bit samples match the caller's layout of one channel after another, so each
    // channel copies straight into its plane.
    context.sample_fmt = AV_SAMPLE_FMT_S16P;
    context.bit_rate = config.bit_rate;
    context.time_base = AVRational{1, config.sample_rate};
    // quality goes to lame as the compression level, and stereo_mode turns lame's joint-stereo
    // option on (1) or off (0).
    context.compression_level = config.quality;
    av_opt_set_int(context.priv_data, "joint_stereo", config.stereo_mode, 0);
  });
  // A frame size other than 1152 would not match the caller's fixed layout, so the encoder is
  // refused and freed.
  if (!opened || encoder->stage.frame->nb_samples != mp3_frame_samples) return err_not_support;
  *handle = encoder.release();
  return success;
}

int32_t mp3_encoder_frame(mp3_encoder* handle, const int16_t* samples, uint8_t* out, uint32_t capacity,
                          uint32_t* length) {
  if (!handle || !samples || !out || !length) return err_null_ptr;
  *length = 0;
  AVFrame* frame = handle->stage.frame.get();
  // Each call fills a whole frame, so the buffer is made writable every time before copying.
  if (av_frame_make_writable(frame) < 0) return err_no_mem;
  for (int32_t channel = 0; channel < handle->config.channels; ++channel) {
    // Channel c starts 1152 * c samples into the input, e.g. the right channel at sample 1152.
    const int16_t* from = samples + channel * mp3_frame_samples;
    std::copy(from, from + mp3_frame_samples, reinterpret_cast<int16_t*>(frame->data[channel]));
  }
  frame->pts = handle->pts;
  handle->pts += mp3_frame_samples;
  // With a header size of 0 the null writer is never called, so packets are copied as lame
  // produced them.
  bool encoded = handle->stage.encode(out, capacity, *length, 0, nullptr);
  return encoded ? success : err_encode;
}

// The unique_ptr deletes the encoder and its codec stage; a null handle deletes nothing.
void mp3_encoder_close(mp3_encoder* handle) { std::unique_ptr<mp3_encoder> owner(handle); }

}  // namespace hibvt
