// The TS multiplexer core against libavformat's TS output: the same recorded
// frames (1080p H.264 at about 8 Mbit/s with 128 kbit/s AAC, 60 s) through
// vlc_muxer and through ffmpeg_muxer's TS output. Prints TS packets and Mbit/s
// per second of CPU, and heap allocations per TS packet (not under ASan).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "core/config.h"
#include "delivery/ffmpeg_muxer.h"
#include "vlc/vlc_muxer.h"

#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}
// Counts every call to malloc, calloc, realloc, aligned_alloc and posix_memalign from every
// thread. free is not counted, so run() reports allocations made, not live blocks. Relaxed order
// is enough because only totals read between passes are used.
static std::atomic<uint64_t> g_allocations{0};
extern "C" void* malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
// Each realloc counts as one allocation, whatever the new size.
extern "C" void* realloc(void* p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
extern "C" void* aligned_alloc(size_t a, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(a, n);
}
extern "C" int posix_memalign(void** out, size_t a, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  *out = __libc_memalign(a, n);
  return *out ? 0 : 12;
}
// Read by run() to decide whether the allocations-per-packet figure is printed.
static bool counting = true;
#else
// Under ASan the counter exists only so run() compiles; it stays at zero.
static std::atomic<uint64_t> g_allocations{0};
static bool counting = false;
#endif

namespace {

// clip_frames at 25 fps is a 2 s clip (50 / 25), which record() repeats to fill seconds.
constexpr int width = 1920, height = 1080, fps = 25, seconds = 60, clip_frames = 50;

// One access unit. kind is 1 for an H.264 key packet and 0 otherwise, and always 0 for audio.
// stamp is in microseconds and is set only when the clip is laid out on the 60 s timeline.
struct frame {
  std::vector<uint8_t> data;
  bool audio;
  int kind;
  uint64_t stamp;
};

// CPU time of the calling thread only, in seconds; work done on other threads is not included.
double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Filled by record() from the first key packet and copied by config_of(), so record() must run
// before any muxer is opened.
std::vector<uint8_t> parameter_sets;

std::vector<frame> record() {
  std::vector<frame> video, audio;
  const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* c = avcodec_alloc_context3(x264);
  c->width = width;
  c->height = height;
  c->time_base = {1, fps};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  // A key frame every 25 frames, scenecut=0 and no B-frames: packets come out in display order,
  // and key frames fall on fixed frames of the clip.
  c->gop_size = fps;
  c->max_b_frames = 0;
  c->bit_rate = 8000000;
  c->rc_max_rate = 8000000;
  c->rc_buffer_size = 8000000;
  av_opt_set(c->priv_data, "preset", "ultrafast", 0);
  // repeat-headers=1 makes x264 put the parameter sets in front of each key packet, which is where
  // parameter_sets is taken from.
  av_opt_set(c->priv_data, "x264-params", "scenecut=0:nal-hrd=cbr:repeat-headers=1", 0);
  avcodec_open2(c, x264, nullptr);
  AVFrame* pic = av_frame_alloc();
  pic->format = c->pix_fmt;
  pic->width = width;
  pic->height = height;
  av_frame_get_buffer(pic, 0);
  AVPacket* pkt = av_packet_alloc();
  uint32_t noise = 1;
  // Runs one step past the last picture. The final pass sends nullptr, which drains the packets
  // the encoder still holds.
  for (int n = 0; n <= clip_frames; ++n) {
    if (n < clip_frames) {
      av_frame_make_writable(pic);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          // A linear congruential step. Its top bits add up to 15 of noise to a pattern that
          // shifts 8 pixels per frame, so every picture differs and costs real bits.
          noise = noise * 1103515245 + 12345;
          pic->data[0][y * pic->linesize[0] + x] = static_cast<uint8_t>(((x + n * 8) ^ y) + ((noise >> 24) & 15));
        }
      // Chroma planes have height / 2 rows in 4:2:0. Each picture gets a flat value of 128 + n, at
      // most 177 for n = 49.
      for (int p = 1; p < 3; ++p) memset(pic->data[p], 128 + n, static_cast<size_t>(pic->linesize[p]) * height / 2);
      pic->pts = n;
    }
    avcodec_send_frame(c, n < clip_frames ? pic : nullptr);
    while (avcodec_receive_packet(c, pkt) == 0) {
      bool key = pkt->flags & AV_PKT_FLAG_KEY;
      video.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), false, key ? 1 : 0, 0});
      // Keeps at most the first 64 bytes of the first key packet.
      if (key && parameter_sets.empty()) parameter_sets.assign(pkt->data, pkt->data + std::min(pkt->size, 64));
      av_packet_unref(pkt);
    }
  }
  avcodec_free_context(&c);
  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  AVCodecContext* a = avcodec_alloc_context3(aac);
  a->sample_rate = 48000;
  a->sample_fmt = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&a->ch_layout, 2);
  a->bit_rate = 128000;
  avcodec_open2(a, aac, nullptr);
  AVFrame* pcm = av_frame_alloc();
  pcm->nb_samples = a->frame_size;
  pcm->format = a->sample_fmt;
  av_channel_layout_copy(&pcm->ch_layout, &a->ch_layout);
  av_frame_get_buffer(pcm, 0);
  // Enough frames for about 2 s of 48 kHz audio. With a frame_size of 1024 that is 96000 / 1024 =
  // 93 frames.
  for (int i = 0; i < 48000 * 2 / a->frame_size; ++i) {
    av_frame_make_writable(pcm);
    for (int ch = 0; ch < 2; ++ch)
      for (int k = 0; k < a->frame_size; ++k)
        reinterpret_cast<float*>(pcm->data[ch])[k] = 0.3f * std::sin((i * a->frame_size + k) * 0.05f);
    pcm->pts = i * a->frame_size;
    avcodec_send_frame(a, pcm);
    while (avcodec_receive_packet(a, pkt) == 0) {
      std::vector<uint8_t> adts = {0xFF, 0xF1, 0x4C, 0x80, 0, 0x1F, 0xFC};
      // The 13-bit ADTS frame length counts the 7-byte header as well as the AAC payload.
      size_t len = pkt->size + 7;
      // The length is split over three bytes: bits 11 and up into byte 3, bits 3 to 10 into byte
      // 4, and bits 0 to 2 into the top of byte 5. For a 365-byte packet, len 372 gives 0x80, 46
      // and (4 << 5) | 0x1F = 0x9F.
      adts[3] = static_cast<uint8_t>(0x80 | (len >> 11));
      adts[4] = static_cast<uint8_t>(len >> 3);
      adts[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);
      adts.insert(adts.end(), pkt->data, pkt->data + pkt->size);
      audio.push_back({adts, true, 0, 0});
      av_packet_unref(pkt);
    }
  }
  avcodec_free_context(&a);
  av_frame_free(&pic);
  av_frame_free(&pcm);
  av_packet_free(&pkt);
  // 60 s: the clips again and again, stamped anew, merged by time.
  std::vector<frame> out;
  // Stamps are microseconds and start at 1 s.
  const uint64_t start = 1000000;
  size_t vi = 0, ai = 0;
  uint64_t vt = start, at = start;
  const uint64_t end = start + seconds * 1000000ULL;
  // Both clips wrap through the modulo index. Video steps 40000 µs and audio 1024 * 1000000 /
  // 48000 = 21333 µs (integer division), so 60 s holds 1500 video and 2813 audio frames. On equal
  // stamps, video goes first.
  while (vt < end || at < end) {
    if (vt <= at && vt < end) {
      frame f = video[vi++ % video.size()];
      f.stamp = vt;
      vt += 1000000 / fps;
      out.push_back(std::move(f));
    } else {
      frame f = audio[ai++ % audio.size()];
      f.stamp = at;
      at += 1024 * 1000000ULL / 48000;
      out.push_back(std::move(f));
    }
  }
  return out;
}

// TS bytes written in the current pass by either muxer; run() zeroes it.
std::atomic<uint64_t> g_bytes{0};
// Write callback for the libavformat muxer; it only counts the bytes.
int count_bytes(void*, uint8_t*, int len) {
  g_bytes += static_cast<uint64_t>(len);
  return 0;
}

muxer_config config_of() {
  muxer_config c;
  c.enable = 1;
  c.output_type = output_ts;
  c.video_codec = muxer_code::h264;
  c.audio_codec = muxer_code::aac_lc;
  c.width = width;
  c.height = height;
  c.frame_rate = fps;
  c.video_bitrate = 8000000;
  c.has_audio = 1;
  c.sample_rate = 48000;
  c.channels = 2;
  c.audio_bitrate = 128000;
  // Seven 188-byte TS packets, 1316 bytes, per output chunk.
  c.ts_chunk_bytes = 7 * 188;
  c.extradata = parameter_sets;
  c.audio_specific_config = {0x11, 0x90};
  return c;
}

// Messages of the muxers go to /dev/null while they run.
class quiet_stdout {
 public:
  // Flushes first so text already buffered reaches the real stdout. It then keeps a duplicate of
  // fd 1 and points fd 1 at /dev/null.
  quiet_stdout() {
    fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  // Flushes what the muxers printed into /dev/null before fd 1 is restored and the duplicate is
  // closed.
  ~quiet_stdout() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

// Packets per CPU second of one pass.
double run(const char* name, i_muxer& muxer, const std::vector<frame>& frames) {
  // The quiet block ends before printf, so the results reach the real stdout. Allocations and CPU
  // are measured from after open() through flush(), so setup is left out. A failed open returns 0
  // without printing.
  g_bytes = 0;
  uint64_t allocations = 0;
  double cpu = 0;
  {
    quiet_stdout quiet;
    if (muxer.open(config_of()) != 0) return 0;
    allocations = g_allocations;
    cpu = cpu_now();
    for (const frame& f : frames) {
      if (f.audio) muxer.write_audio(f.data.data(), static_cast<uint32_t>(f.data.size()), f.stamp);
      else muxer.write_video(f.data.data(), static_cast<uint32_t>(f.data.size()), f.kind, f.stamp);
    }
    muxer.flush();
    cpu = cpu_now() - cpu;
    allocations = g_allocations - allocations;
  }
  // Every TS packet is 188 bytes. For example, 20000000 bytes are 106383 packets, and over 0.05 s
  // of CPU that is 3200 Mbit/s.
  double packets = g_bytes / 188.0;
  printf("%-20s %8.0f TS packets %7.3f s CPU %9.0f packets/s %6.0f Mbit/s per core  ", name, packets, cpu,
         packets / cpu, g_bytes * 8 / 1e6 / cpu);
  if (counting) printf("%.2f allocations/packet\n", allocations / packets);
  else printf("(allocations not counted under ASan)\n");
  return packets / cpu;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this takes the upper of the two middle values; an empty vector gives 0.
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Passes of each muxer, alternating; one pass takes a few tens of ms.
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
  av_log_set_level(AV_LOG_ERROR);
  config.ts_once = 7;
  printf("recording 60 s of 1080p H.264 (~8 Mbit/s) and AAC...\n");
  std::vector<frame> frames = record();
  uint64_t video_bytes = 0;
  // Sums audio and video frames alike.
  for (const auto& f : frames) video_bytes += f.data.size();
  printf("%zu frames, %.1f Mbit/s of elementary streams\n", frames.size(), video_bytes * 8 / 1e6 / seconds);
  // Both muxers' output lands in g_bytes: libavformat's through count_bytes, and vlc_muxer's
  // through the lambda given to its constructor.
  set_muxer_write_callback(output_ts, &count_bytes);
  std::vector<double> core_rates, av_rates, ratios;
  for (int round = 0; round < rounds; ++round) {
    // Each round builds fresh muxers and runs vlc_muxer and then libavformat on the same frames,
    // so each ratio compares two passes made close together.
    vlc_muxer core([](int, uint8_t*, int length) { g_bytes += static_cast<uint64_t>(length); });
    core_rates.push_back(run("vlc_muxer", core, frames));
    std::unique_ptr<i_muxer> av = ffmpeg_muxer_new();
    av_rates.push_back(run("libavformat mpegts", *av, frames));
    ratios.push_back(core_rates.back() / av_rates.back());
  }
  // The ratio of each pair of neighbouring passes shares their load.
  printf("median of %d passes: vlc_muxer %.0f packets/s, libavformat %.0f packets/s per core (ratio %.2f; "
         "median ratio of neighbouring passes %.2f)\n",
         rounds, median(core_rates), median(av_rates), median(core_rates) / median(av_rates), median(ratios));
  return 0;
}
