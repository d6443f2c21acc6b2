/*
 * Lets the program send captured 16-bit PCM out as G.711 frames. Encoding uses two 16384-entry
 * lookup tables, one for A-law and one for mu-law, plus an A-law decode table; g711_init builds
 * them once, and until it runs they hold zeros. Each group has its own sample-and-hold rate state
 * behind its own mutex. set_g711_rate resets that state, and encode_g711_audio carries it from
 * frame to frame. Each encoded frame goes first to the optional test hook and then to the
 * installed g711 receiver.
 */
#include "media/g711.h"

#include "core/config.h"
#include "media/frame_receivers.h"

#include <array>
#include <mutex>

namespace {

constexpr int group_count = 8;
// Caps the output of one call: the stack buffers below hold this many converted samples and
// encoded bytes, and the rate conversion stops at this count.
constexpr uint32_t max_frame_samples = 8192;

struct g711_tables {
  uint8_t alaw[16384];
  uint8_t ulaw[16384];
  int16_t alaw_decode[256];
};

g711_tables& tables() {
  static g711_tables instance{};
  return instance;
}

// Each group's state is touched by the main thread's encoding and by a group
// restart on the "getstream" thread.
struct group_rate {
  std::mutex mutex;
  g711_rate_state state;
};
std::array<group_rate, group_count>& rates() {
  static std::array<group_rate, group_count> instance;
  return instance;
}

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}
g711_frame_sink& sink() {
  static g711_frame_sink instance;
  return instance;
}

// out must have room for bytes / 2 bytes, and an odd trailing byte is ignored. The index maps the
// full sample range onto the table: -32768 gives 0, 0 gives 8192 and 32767 gives 16383.
int encode_with(const uint8_t* table, const int16_t* samples, uint32_t bytes, uint8_t* out) {
  const uint32_t count = bytes / 2;
  for (uint32_t i = 0; i < count; ++i) out[i] = table[(int32_t(samples[i]) + 32768) >> 2];
  return static_cast<int>(count);
}

}  // namespace

extern "C" int16_t alaw2linear(uint8_t alaw) {
  const int a = alaw ^ 0x55;
  const int t = a & 0x0F;
  const int seg = (a & 0x70) >> 4;
  const int magnitude = seg ? (2 * t + 33) << (seg + 2) : (2 * t + 1) << 3;
  return static_cast<int16_t>((a & 0x80) ? magnitude : -magnitude);
}

extern "C" int16_t ulaw2linear(uint8_t ulaw) {
  const int u = static_cast<uint8_t>(~ulaw);
  const int t = (((u & 0x0F) << 3) + 132) << ((u & 0x70) >> 4);
  return static_cast<int16_t>((u & 0x80) ? 132 - t : t - 132);
}

// Index 8192 is sample 0, and j walks outward from it symmetrically. v is the rounded midpoint of
// two neighbouring decoded levels, divided by 4 to match the table's index scale, so every index
// closer than v gets code i. The negative half gets the same code with its top bit flipped.
extern "C" void build_xlaw_table(uint8_t* table, int16_t (*decode)(uint8_t), uint8_t mask) {
  const int center = 8192;
  table[center] = mask;
  int j = 1;
  for (int i = 0; i < 127; ++i) {
    const int v = (decode(uint8_t(i ^ mask)) + decode(uint8_t((i + 1) ^ mask)) + 4) >> 3;
    while (j < v) {
      table[center - j] = uint8_t(i ^ mask ^ 0x80);
      table[center + j] = uint8_t(i ^ mask);
      ++j;
    }
  }
  // Indices beyond the last threshold saturate at code 127, which fills up to index 1 on the low
  // side and index 16383 on the high side.
  while (j < center) {
    table[center - j] = uint8_t(127 ^ mask ^ 0x80);
    table[center + j] = uint8_t(127 ^ mask);
    ++j;
  }
  // The loops never reach index 0, which is the sample -32768, so it copies its neighbour.
  table[0] = table[1];
}

extern "C" void g711_init() {
  // Also called by the GB28181 library: build once, never while encoding.
  static std::once_flag once;
  // call_once makes concurrent first callers wait for a single build instead of racing on the
  // shared tables.
  std::call_once(once, [] {
    g711_tables& t = tables();
    build_xlaw_table(t.alaw, alaw2linear, 0xD5);
    build_xlaw_table(t.ulaw, ulaw2linear, 0xFF);
    for (int i = 0; i < 256; ++i) t.alaw_decode[i] = alaw2linear(uint8_t(i));
  });
}

int g711_encode(const int16_t* samples, uint32_t bytes, uint8_t* out) {
  return encode_with(tables().alaw, samples, bytes, out);
}

int g711_encode_ulaw(const int16_t* samples, uint32_t bytes, uint8_t* out) {
  return encode_with(tables().ulaw, samples, bytes, out);
}

// Only A-law can be decoded; out must have room for count samples.
int g711_decode(const uint8_t* alaw, uint32_t count, int16_t* out) {
  for (uint32_t i = 0; i < count; ++i) out[i] = tables().alaw_decode[alaw[i]];
  return static_cast<int>(count);
}

uint32_t convert_g711_rate(g711_rate_state& state, const int16_t* in, uint32_t count, int16_t* out,
                           uint32_t max_out) {
  // Without both rates the accumulator would never move: nothing comes out.
  if (state.in_rate == 0 || state.out_rate == 0) return 0;
  uint32_t produced = 0;
  uint32_t used = 0;
  // Each emitted sample adds in_rate to acc, and each consumed one subtracts out_rate. With 48000
  // in and 8000 out, acc starts at 8000: the first sample is consumed (acc 0) and emitted (acc
  // 48000), then six more are consumed before the next output. This gives one output per six
  // inputs. The loop ends as soon as the input runs out, so a consumed sample may only be emitted
  // in the next frame.
  while (used < count && produced < max_out) {
    if (state.acc < state.out_rate) {
      out[produced++] = state.last;
      state.acc += state.in_rate;
    } else {
      state.last = in[used++];
      state.acc -= state.out_rate;
    }
  }
  return produced;
}

void set_g711_rate(int group, uint32_t ai_samplerate, uint32_t aenc_samplerate) {
  if (group < 0 || group >= group_count) return;
  group_rate& rate = rates()[group];
  std::lock_guard<std::mutex> lock(rate.mutex);
  g711_rate_state& state = rate.state;
  state.in_rate = ai_samplerate ? ai_samplerate : 48000;
  if (config.group[group].rtsp_g711_8k)
    state.out_rate = 8000;
  else
    state.out_rate = aenc_samplerate ? aenc_samplerate : 48000;
  // Starting acc at out_rate makes the first step consume an input, so the first output is a real
  // sample and not the held 0.
  state.acc = state.out_rate;
  state.last = 0;
}

void set_g711_frame_sink(g711_frame_sink new_sink) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  sink() = std::move(new_sink);
}

int encode_g711_audio(int group, const int16_t* samples, uint32_t bytes, uint64_t time_stamp) {
  if (group < 0 || group >= group_count || !samples) return -1;
  int16_t converted[max_frame_samples];
  uint8_t encoded[max_frame_samples];
  uint32_t count = 0;
  uint32_t out_rate = 0;
  {
    group_rate& rate = rates()[group];
    std::lock_guard<std::mutex> lock(rate.mutex);
    // Only out_rate is read under the lock; the encoding runs after the group mutex is released.
    count = convert_g711_rate(rate.state, samples, bytes / 2, converted, max_frame_samples);
    out_rate = rate.state.out_rate;
  }
  if (count == 0) return 0;
  if (config.group[group].rtsp_g711_mu)
    g711_encode_ulaw(converted, count * 2, encoded);
  else
    g711_encode(converted, count * 2, encoded);
  // The hook is copied under the lock and called outside it. A hook that replaces the sink
  // therefore cannot deadlock, and a concurrent replacement cannot destroy the hook while it runs.
  g711_frame_sink hook;
  {
    std::lock_guard<std::mutex> lock(sink_mutex());
    hook = sink();
  }
  if (hook) hook(group, encoded, static_cast<int>(count), time_stamp, out_rate);
  if (auto receiver = installed_media_receivers().g711)
    receiver(group, encoded, static_cast<int>(count), time_stamp, out_rate);
  // Each input sample becomes one byte, so this count equals both the samples converted and the
  // bytes sent.
  return static_cast<int>(count);
}
