// The board SDK's HiBVT AAC and MP3 software encoders as the program uses them:
// default configuration, configuration check, open, encode one frame, close.
// The record layouts are our own and hold what the program sets and reads.
//
// On a PC they run over libavcodec ("aac" and "libmp3lame"). libavcodec has no
// HE-AAC encoder, so every AAC format comes out as AAC-LC in ADTS frames: EAAC
// and EAAC+ as their core (half the rate, EAAC+ in mono) without the SBR and
// parametric-stereo data, which is what a decoder without those tools plays.
#pragma once

#include <cstdint>

namespace hibvt {

// Return codes: 0 success, else 0xA0000000 | module 23 (audio encoder) << 16 | code.
constexpr int32_t success = 0;
constexpr int32_t error_code(uint32_t code) { return static_cast<int32_t>(0xA0178000u | code); }
constexpr int32_t err_illegal_param = error_code(3);
constexpr int32_t err_null_ptr = error_code(6);
constexpr int32_t err_not_support = error_code(8);
constexpr int32_t err_no_mem = error_code(12);
constexpr int32_t err_invalid_sample_rate = error_code(0x20);
constexpr int32_t err_encode = error_code(0x21);

// ---------------------------------------------------------------------------
// AAC.
enum aac_format : int32_t {
  aac_format_lc = 0,
  aac_format_eaac = 1,      // HE-AAC (SBR)
  aac_format_eaac_plus = 2, // HE-AAC v2 (SBR and parametric stereo)
  aac_format_ld = 3,        // low delay, 512-sample frames
  aac_format_eld = 4,       // enhanced low delay, 512-sample frames
};
enum aac_quality : int32_t { aac_quality_excellent = 0, aac_quality_high = 1, aac_quality_medium = 2, aac_quality_low = 3 };
enum aac_transport : int32_t { aac_transport_adts = 0, aac_transport_loas = 1, aac_transport_latm = 2 };

struct aac_config {
  int32_t format;           // aac_format
  int32_t quality;          // aac_quality
  int32_t bits_per_sample;  // 16
  int32_t sample_rate;      // of the input samples
  int32_t bit_rate;         // bit/s
  int32_t channels_in;      // interleaved input channels, 1 or 2
  int32_t channels_out;
  int32_t band_width;       // Hz, 0 lets the encoder choose
  int32_t transport;        // aac_transport
};

// Largest frame the encoder writes (6144 bits per channel, two channels).
constexpr uint32_t aac_max_frame_bytes = 1536;

struct aac_encoder;

// The format's defaults: 48000 Hz, 16 bits, stereo in, ADTS.
int32_t aac_init_default_config(aac_config& config, int32_t format);
int32_t aac_encoder_check_config(const aac_config& config);
int32_t aac_encoder_open(aac_encoder** handle, const aac_config& config);
// Samples per channel that one aac_encoder_frame call reads: 1024 (AAC-LC),
// 2048 (EAAC, EAAC+) or 512 (the low-delay forms).
int32_t aac_encoder_frame_samples(const aac_encoder* handle);
// One frame of interleaved 16-bit samples in; ADTS bytes out. The length is 0
// while the encoder fills its look-ahead.
int32_t aac_encoder_frame(aac_encoder* handle, const int16_t* samples, uint8_t* out, uint32_t capacity,
                          uint32_t* length);
void aac_encoder_close(aac_encoder* handle);

// ---------------------------------------------------------------------------
// MP3 (MPEG-1 Layer III).
struct mp3_config {
  int32_t sample_rate;      // 32000, 44100 or 48000
  int32_t bit_rate;         // bit/s
  int32_t bits_per_sample;  // 16
  int32_t channels;         // 1 or 2
  int32_t quality;          // 0 best .. 9 fastest (the PC stand-in hands it to lame)
  int32_t stereo_mode;      // 0 stereo, 1 joint stereo
};

constexpr int32_t mp3_frame_samples = 1152;

struct mp3_encoder;

int32_t mp3_init_default_config(mp3_config& config);
int32_t mp3_encoder_open(mp3_encoder** handle, const mp3_config& config);
// One frame of 1152 samples per channel, the channels one after the other
// (all left samples, then all right samples); MP3 bytes out, 0 while the
// encoder fills its look-ahead.
int32_t mp3_encoder_frame(mp3_encoder* handle, const int16_t* samples, uint8_t* out, uint32_t capacity,
                          uint32_t* length);
void mp3_encoder_close(mp3_encoder* handle);

}  // namespace hibvt
