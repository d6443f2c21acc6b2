// G.711 A-law and mu-law: lookup-table encoders built once at start-up, and the
// per-group path that resamples captured PCM to the G.711 rate, encodes it and
// hands each frame to the delivery subsystem.
#pragma once

#include <cstdint>
#include <functional>

// Plain C names: the GB28181 library binds to these definitions at run time.
extern "C" {
void g711_init();
int16_t alaw2linear(uint8_t alaw);
int16_t ulaw2linear(uint8_t ulaw);
// 16384-entry encoder table indexed by (sample + 32768) >> 2.
void build_xlaw_table(uint8_t* table, int16_t (*decode)(uint8_t), uint8_t mask);
}

// One byte per 16-bit sample (bytes / 2 samples); the count written.
int g711_encode(const int16_t* samples, uint32_t bytes, uint8_t* out);
int g711_encode_ulaw(const int16_t* samples, uint32_t bytes, uint8_t* out);
// One sample per A-law byte; the count written.
int g711_decode(const uint8_t* alaw, uint32_t count, int16_t* out);

// Resets the group's rate state: input ai_samplerate (48000 for 0); output 8000
// with rtsp_g711_8k, else aenc_samplerate (48000 for 0).
void set_g711_rate(int group, uint32_t ai_samplerate, uint32_t aenc_samplerate);

using g711_frame_sink = std::function<void(int group, const uint8_t* data, int len, uint64_t time_stamp,
                                           uint32_t rate)>;
// A test hook that sees every encoded frame before it goes to on_g711_frame.
void set_g711_frame_sink(g711_frame_sink sink);

// Resamples one frame of 16-bit mono PCM with the group's state, encodes it
// (mu-law with rtsp_g711_mu) and hands it to the sink; the encoded byte count,
// 0 when nothing came out, -1 for a bad group.
int encode_g711_audio(int group, const int16_t* samples, uint32_t bytes, uint64_t time_stamp);

// Sample-and-hold conversion from in_rate to out_rate with an accumulator kept
// across frames; at most max_out samples. The count written.
struct g711_rate_state {
  uint32_t in_rate = 0;
  uint32_t out_rate = 0;
  int16_t last = 0;
  uint32_t acc = 0;
};
uint32_t convert_g711_rate(g711_rate_state& state, const int16_t* in, uint32_t count, int16_t* out,
                           uint32_t max_out);
