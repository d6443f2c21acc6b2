// Byte-for-byte guard of the TS multiplexer's output: fixed, generated inputs
// through the front end (and the core alone), hashed together with the chunk
// sizes. The hashes were taken from the packet-per-block implementation; any
// change of a byte, of the packet order or of the chunking shows here.
#include <gtest/gtest.h>

#include "core/config.h"
#include "vlc/ts_mux.h"
#include "vlc/vlc_muxer.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// 64-bit FNV-1a: each byte is XORed in, then the value is multiplied by the FNV prime.
struct fnv64 {
  uint64_t value = 0xcbf29ce484222325ULL;
  void add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) value = (value ^ p[i]) * 0x100000001b3ULL;
  }
  // Feeds the 8 bytes least significant first, so the hash does not depend on the host's byte
  // order; used for chunk lengths, stamps and flags.
  void add_number(uint64_t x) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(x >> (8 * i));
    add(b, sizeof b);
  }
};

// Xorshift generator with shifts 13, 7 and 17; next() returns bits 11 to 42 of the state. A given
// seed always yields the same sequence, which keeps the inputs and so the hashes fixed.
struct xorshift {
  uint64_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 11);
  }
  // Inclusive range by modulo: in(200, 900) is 200 + next() % 701.
  uint32_t in(uint32_t low, uint32_t high) { return low + next() % (high - low + 1); }
};

// One elementary-stream frame; `kind` is a muxer_code kind for video and 0 for audio, and `stamp`
// is in microseconds (40000 between video frames at 25 frames/s).
struct es_frame {
  std::vector<uint8_t> data;
  bool audio;
  int kind;
  uint64_t stamp;
};

struct golden_input {
  int video_codec;   // muxer_code
  int audio_codec;   // muxer_code, -1 none
  int seconds;
  int video_every;   // every n-th video frame is written
  bool small_video;  // a low-rate trickle
  int64_t jump_at;   // frame index from which stamps jump 12 s ahead; -1 none
};

// Fixed extradata per codec, passed to the front end and the core unchanged; any change to these
// bytes changes the hashes.
std::vector<uint8_t> parameter_sets(bool hevc) {
  if (hevc)
    return {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0, 0, 0, 1, 0x42, 0x01, 0x01, 0x01,
            0x60, 0, 0, 3, 0, 0, 0, 1, 0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};
  return {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x84,
          0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
}

// Video at 25 frames/s (a key frame every 25, some over 64 KiB) and audio frames
// of 1024 samples at 48 kHz, merged by time, stamps slightly uneven.
std::vector<es_frame> frames_of(const golden_input& in, uint64_t seed) {
  // Every value comes from this one generator in a fixed order (video sizes, bytes and jitter,
  // then audio), so reordering any draw changes every later frame.
  xorshift rng{seed};
  const bool hevc = in.video_codec == muxer_code::h265;
  std::vector<es_frame> video, audio;
  const int video_count = in.seconds * 25;
  for (int i = 0; i < video_count; ++i) {
    const bool key = i % 25 == 0;
    uint32_t size = in.small_video ? rng.in(200, 900) : key ? rng.in(40000, 90000) : rng.in(1500, 40000);
    es_frame f{std::vector<uint8_t>(size), false, key ? muxer_code::kind_key : muxer_code::kind_plain, 0};
    // The frame is filled with random bytes, then its start is overwritten with a start code and a
    // header byte that differs between key and plain frames.
    for (auto& b : f.data) b = static_cast<uint8_t>(rng.next());
    const uint8_t start[] = {0, 0, 0, 1};
    memcpy(f.data.data(), start, 4);
    if (hevc) {
      f.data[4] = key ? 0x26 : 0x02;
      f.data[5] = 0x01;
    } else {
      f.data[4] = key ? 0x65 : 0x41;
    }
    // 7 s plus 40 ms a frame, jittered by -300 to +300 microseconds: frame 2 lands between 7079700
    // and 7080300.
    int64_t stamp = 7000000 + int64_t{i} * 40000 + static_cast<int64_t>(rng.in(0, 600)) - 300;
    if (in.jump_at >= 0 && i >= in.jump_at) stamp += 12000000;
    f.stamp = static_cast<uint64_t>(stamp);
    // Skipped frames still consume their random draws, so video_every only thins the frames and
    // leaves each kept frame's bytes as they would be with every frame written.
    if (i % in.video_every == 0) video.push_back(std::move(f));
  }
  if (in.audio_codec >= 0) {
    // Integer division: 8 s give 8 * 48000 / 1024 = 375 frames.
    const int audio_count = in.seconds * 48000 / 1024;
    for (int i = 0; i < audio_count; ++i) {
      const bool aac = in.audio_codec == muxer_code::aac_lc;
      uint32_t size = aac ? rng.in(250, 420) : 576;
      es_frame f{std::vector<uint8_t>(size), true, 0, 0};
      for (auto& b : f.data) b = static_cast<uint8_t>(rng.next());
      if (aac) {
        const uint8_t adts[] = {0xFF, 0xF1, 0x4C, 0x80, 0x00, 0x1F, 0xFC};
        memcpy(f.data.data(), adts, sizeof adts);
      } else {
        f.data[0] = 0xFF;
        f.data[1] = 0xFD;
      }
      // About 21333 microseconds a frame (frame 3 at 7064000) plus 0 to 200 microseconds, never
      // before its nominal time.
      int64_t stamp = 7000000 + int64_t{i} * 1024 * 1000000 / 48000 + static_cast<int64_t>(rng.in(0, 200));
      // Audio compares its own stamp with the video jump time, 7000000 + jump_at * 40000 (11 s for
      // jump_at 100), so both streams jump at the same moment.
      if (in.jump_at >= 0 && stamp >= 7000000 + in.jump_at * 40000) stamp += 12000000;
      f.stamp = static_cast<uint64_t>(stamp);
      audio.push_back(std::move(f));
    }
  }
  std::vector<es_frame> out;
  size_t v = 0, a = 0;
  // Merge by stamp; on a tie the video frame goes first.
  while (v < video.size() || a < audio.size()) {
    if (a == audio.size() || (v < video.size() && video[v].stamp <= audio[a].stamp)) out.push_back(std::move(video[v++]));
    else out.push_back(std::move(audio[a++]));
  }
  return out;
}

// Sets the shared config.ts_once for one row and restores the saved value on every return from the
// scope, so rows and other tests do not see each other's value.
struct ts_once_scope {
  explicit ts_once_scope(uint32_t value) : saved(config.ts_once) { config.ts_once = value; }
  ~ts_once_scope() { config.ts_once = saved; }
  uint32_t saved;
};

// The hash, and how many packets carried a PCR and nothing else.
std::pair<uint64_t, int> front_end_hash(const golden_input& in, uint32_t ts_once, uint64_t seed) {
  ts_once_scope scope(ts_once);
  fnv64 hash;
  uint64_t total = 0;
  int pcr_only = 0;
  {
    // Each chunk adds its bytes and then its length, so the chunking is pinned too. Packets whose
    // adaptation_field_control is 2 (adaptation field only) with the PCR flag set count as
    // PCR-only; a trailing partial packet is not examined.
    vlc_muxer muxer([&](int, uint8_t* chunk, int length) {
      hash.add(chunk, static_cast<size_t>(length));
      hash.add_number(static_cast<uint64_t>(length));
      total += static_cast<uint64_t>(length);
      for (int i = 0; i + 188 <= length; i += 188)
        if ((chunk[i + 3] & 0x30) == 0x20 && (chunk[i + 5] & 0x10)) ++pcr_only;
    });
    muxer_config c;
    c.enable = 1;
    c.output_type = output_ts;
    c.video_codec = in.video_codec;
    // Without audio the codec still gets a valid value, with has_audio 0.
    c.audio_codec = in.audio_codec >= 0 ? in.audio_codec : muxer_code::aac_lc;
    c.width = 1920;
    c.height = 1080;
    c.frame_rate = 25;
    c.video_bitrate = 8000000;
    c.has_audio = in.audio_codec >= 0 ? 1 : 0;
    c.sample_rate = 48000;
    c.channels = 2;
    c.audio_bitrate = 128000;
    c.extradata = parameter_sets(in.video_codec == muxer_code::h265);
    c.audio_specific_config = {0x11, 0x90};
    EXPECT_EQ(muxer.open(c), 0);
    for (const es_frame& f : frames_of(in, seed)) {
      if (f.audio) muxer.write_audio(f.data.data(), static_cast<uint32_t>(f.data.size()), f.stamp);
      else muxer.write_video(f.data.data(), static_cast<uint32_t>(f.data.size()), f.kind, f.stamp);
    }
    // After the flush the scope ends and destroys the muxer before the totals are checked, so
    // anything it emits on the way out is counted.
    muxer.flush();
  }
  // The output splits into whole 188-byte packets.
  EXPECT_EQ(total % 188, 0u);
  EXPECT_GT(total, 0u);
  return {hash.value, pcr_only};
}

// The core alone through its chain output, with key-frame tables and an SDT.
uint64_t core_hash(uint64_t seed) {
  fnv64 hash;
  // Feeds ts_mux directly: per block the hash takes the bytes, the DTS and only the header, clock
  // and I-frame flags, so other flag bits do not affect it.
  ts_input video(es_video, fourcc("h264"));
  ts_input audio(es_audio, fourcc("mpga"));
  video.format.extra = parameter_sets(false);
  audio.format.sample_rate = 48000;
  audio.format.languages = {"en"};
  {
    ts_mux mux;
    ts_mux_config c;
    c.use_key_frames = true;
    c.keep_audio_frames = true;
    c.services = "provider,service";
    c.pcr_ms = 40;
    c.shaping_ms = 300;
    EXPECT_EQ(mux.open(c, [&](block_t* chain) {
      for (block_t* b = chain; b; b = b->p_next) {
        hash.add(b->p_buffer, b->i_buffer);
        hash.add_number(static_cast<uint64_t>(b->i_dts));
        hash.add_number(b->i_flags & (block_flag_header | block_flag_clock | block_flag_type_i));
      }
      // The callback releases each chain after hashing it.
      block_ChainRelease(chain);
    }), 0);
    EXPECT_EQ(mux.add_stream(video), 0);
    EXPECT_EQ(mux.add_stream(audio), 0);
    // Six seconds of H.264 with MPEG audio, every video frame written, no stamp jump.
    golden_input in{muxer_code::h264, muxer_code::mp2, 6, 1, false, -1};
    for (const es_frame& f : frames_of(in, seed)) {
      block_t* b = block_Alloc(f.data.size());
      memcpy(b->p_buffer, f.data.data(), f.data.size());
      b->i_pts = b->i_dts = static_cast<int64_t>(f.stamp);
      if (f.kind == muxer_code::kind_key) b->i_flags |= block_flag_type_i;
      (f.audio ? audio : video).fifo.put(b);
      // mux(false) after every frame lets the core emit what is ready; mux(true) afterwards drains
      // the rest.
      mux.mux(false);
    }
    mux.mux(true);
    // Both streams are removed before the mux leaves its scope.
    mux.del_stream(audio);
    mux.del_stream(video);
  }
  return hash.value;
}

}  // namespace

TEST(vlc_golden, front_end_output_is_byte_for_byte_unchanged) {
  struct row {
    const char* name;
    golden_input input;
    uint32_t ts_once;
    bool pcr_only;  // PCR-only packets fill the gaps
    uint64_t hash;
  };
  // ts_once is the only difference between the first two rows; the sparse row writes every fifth
  // small video frame with no audio.
  const row rows[] = {
      {"h264+aac, 7 packets a chunk", {muxer_code::h264, muxer_code::aac_lc, 8, 1, false, -1}, 7, false,
       0x77aafc52401f1af6ULL},
      {"h264+aac, 43 packets a chunk", {muxer_code::h264, muxer_code::aac_lc, 8, 1, false, -1}, 43, false,
       0x627605661e012f01ULL},
      {"h265+mp2, 3 packets a chunk", {muxer_code::h265, muxer_code::mp2, 6, 1, false, -1}, 3, false,
       0xe8029c4e075e9675ULL},
      {"sparse small video: PCR-only packets", {muxer_code::h264, -1, 10, 5, true, -1}, 7, true,
       0x083f4371f3e535bbULL},
      {"time stamp jump of 12 s", {muxer_code::h264, muxer_code::aac_lc, 8, 1, false, 100}, 100, true,
       0x66c69806bfd0c9eaULL},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // All rows share one seed, so each row's frames depend only on its input.
    auto [got, pcr_only] = front_end_hash(r.input, r.ts_once, 0x9e3779b97f4a7c15ULL);
    // On a mismatch the new value is printed in hex, in the table's form.
    EXPECT_EQ(got, r.hash) << std::hex << "0x" << got;
    // Only whether any PCR-only packet occurred is checked, not how many.
    EXPECT_EQ(pcr_only > 0, r.pcr_only) << pcr_only;
  }
}

TEST(vlc_golden, core_chain_output_is_byte_for_byte_unchanged) {
  uint64_t got = core_hash(0x2545f4914f6cdd1dULL);
  EXPECT_EQ(got, 0x0adb6308288b0398ULL) << std::hex << "0x" << got;
}
