/*
 * Exercises the audio encoder and its helpers by feeding a synthetic 1 kHz tone in 10 ms capture
 * frames with chosen time stamps. Every frame the encoder hands over is collected per codec name.
 * The collected frames are decoded with libavcodec to check sample rate, channel count, frame size
 * and pitch, using zero crossings in the middle frame. Other tests cover output stamping after
 * resampling and after stamp jumps, MP3 bitrate snapping, codecs that fail to open, gain, AAC
 * configuration checks, the two-encoder group pair, the MP3 close counter and the low-delay AAC
 * forms. Some tests change global config or process-wide counters, so they save and restore the
 * config or run in a child.
 */
#include <gtest/gtest.h>

#include "core/config.h"
#include "media/audio_encoder.h"
#include "platform/hibvt/hibvt_audio.h"
#include "sandbox.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint64_t start_stamp = 1000000000;  // us
constexpr uint32_t capture_samples = 480;     // 10 ms capture frames at 48000 Hz

struct packet {
  std::vector<uint8_t> bytes;
  uint64_t stamp;
};

// Everything the encoders hand over, by codec name.
struct capture {
  // Frames are keyed by codec name. frames.size() therefore counts the codecs that produced
  // anything, which some tests require to be 1.
  std::map<std::string, std::vector<packet>> frames;

  audio_output output() {
    audio_output out;
    out.aac = sink("aac");
    out.mp3 = sink("mp3");
    out.mp2 = sink("mp2");
    out.ac3 = sink("ac3");
    out.opus = sink("opus");
    return out;
  }
  audio_output::sink sink(const std::string& name) {
    // The lambda captures this, so the capture must outlive every encode that uses the sink. Each
    // frame's bytes are copied.
    return [this, name](int, const uint8_t* data, int length, uint64_t stamp) {
      frames[name].push_back({std::vector<uint8_t>(data, data + length), stamp});
    };
  }
  std::vector<uint64_t> stamps(const std::string& name) {
    std::vector<uint64_t> out;
    for (const auto& f : frames[name]) out.push_back(f.stamp);
    return out;
  }
};

// One capture frame of a 1 kHz tone (mono 16-bit), as the pump queues it.
kord::shared_buffer tone_frame(int group, uint32_t first_sample, uint32_t samples, uint32_t rate, uint64_t stamp) {
  kord::shared_buffer frame;
  // Space is reserved for 16-bit mono samples, 2 bytes each, and written through data().
  frame.reserve(samples * 2);
  auto* pcm = reinterpret_cast<int16_t*>(frame.data());
  for (uint32_t i = 0; i < samples; ++i) {
    // The phase continues from first_sample, so consecutive frames join without a jump. At 48000
    // Hz one period is 48 samples, and the amplitude 10000 stays well inside int16.
    pcm[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 1000.0 * (first_sample + i) / rate));
  }
  frame.header[0] = static_cast<uint32_t>(group);
  frame.header[1] = 50;
  frame.set_stamp(stamp);
  return frame;
}

// Feeds `seconds` of 48000 Hz capture; stamp_of(i) gives frame i's time stamp.
template <typename Feed, typename Stamp>
void feed_tone(double seconds, Feed feed, Stamp stamp_of) {
  // Whole 10 ms frames only: 1.0 s gives 100 frames and 0.2 s gives 20.
  const uint32_t frames = static_cast<uint32_t>(seconds * 48000 / capture_samples);
  for (uint32_t i = 0; i < frames; ++i) {
    kord::shared_buffer frame = tone_frame(0, i * capture_samples, capture_samples, 48000, stamp_of(i));
    feed(frame);
  }
}

// Stamps are exactly 10 ms apart. For example, frame 3 is start_stamp + 30000 us.
uint64_t steady_stamp(uint32_t i) { return start_stamp + i * 10000ull; }

double sample_value(const AVFrame& frame, int index) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  // For planar data the index stays within plane 0. For packed data it is multiplied by the
  // channel count, so both layouts read channel 0. Values are scaled to roughly [-1, 1].
  const int at = av_sample_fmt_is_planar(format) ? index : index * frame.ch_layout.nb_channels;
  const uint8_t* plane = frame.data[0];
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t*>(plane)[at] / 32768.0;
    case AV_SAMPLE_FMT_S32: return reinterpret_cast<const int32_t*>(plane)[at] / 2147483648.0;
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(plane)[at];
    case AV_SAMPLE_FMT_DBL: return reinterpret_cast<const double*>(plane)[at];
    default: return 0;
  }
}

int zero_crossings(const AVFrame& frame) {
  int crossings = 0;
  // A 1 kHz tone crosses zero twice per millisecond. A 1024-sample frame at 48000 Hz lasts 21.3
  // ms, which gives about 42.7 crossings.
  for (int i = 1; i < frame.nb_samples; ++i) crossings += (sample_value(frame, i - 1) < 0) != (sample_value(frame, i) < 0);
  return crossings;
}

struct decoded {
  int errors = 0;
  int frames = 0;
  int rate = 0;
  int channels = 0;
  std::set<int> frame_samples;
  // It stays -1 when fewer frames decode than the middle index needs.
  int middle_crossings = -1;  // zero crossings of channel 0 in the middle frame
};

struct context_closer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct frame_closer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct packet_closer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// The decoder receives each packet in turn and is drained after each one, then flushed with a null
// packet. errors counts refused packets, and a decoder that cannot be found or opened yields
// errors = 1 and nothing else.
decoded decode(AVCodecID id, const std::vector<packet>& packets) {
  decoded out;
  const AVCodec* codec = avcodec_find_decoder(id);
  std::unique_ptr<AVCodecContext, context_closer> context(avcodec_alloc_context3(codec));
  if (id == AV_CODEC_ID_OPUS) {  // no extradata: tell the decoder what the stream is
    context->sample_rate = 48000;
    av_channel_layout_default(&context->ch_layout, 2);
  }
  std::unique_ptr<AVFrame, frame_closer> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, packet_closer> pkt(av_packet_alloc());
  if (!codec || avcodec_open2(context.get(), codec, nullptr) < 0) {
    out.errors = 1;
    return out;
  }
  // The middle index comes from the packet count but is matched against decoded frames. This works
  // because the tests expect one frame per packet.
  const int middle = static_cast<int>(packets.size() / 2);
  auto drain = [&] {
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
      // The post-increment compares the count before this frame, so the frame at 0-based index
      // middle is measured.
      if (out.frames++ == middle) out.middle_crossings = zero_crossings(*frame);
      out.frame_samples.insert(frame->nb_samples);
      out.rate = frame->sample_rate;
      out.channels = frame->ch_layout.nb_channels;
    }
  };
  for (const auto& p : packets) {
    av_new_packet(pkt.get(), static_cast<int>(p.bytes.size()));
    std::copy(p.bytes.begin(), p.bytes.end(), pkt->data);
    out.errors += avcodec_send_packet(context.get(), pkt.get()) < 0;
    av_packet_unref(pkt.get());
    drain();
  }
  avcodec_send_packet(context.get(), nullptr);
  drain();
  return out;
}

// Bit rate (kbit/s) of an MPEG-1 Layer III frame header.
int mp3_header_kbps(const std::vector<uint8_t>& frame) {
  static const int kbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  // The mask keeps the sync bits plus MPEG-1 Layer III and ignores the protection bit. Header
  // index 0 maps to 0 and index 15 to -1.
  if (frame.size() < 4 || frame[0] != 0xFF || (frame[1] & 0xFE) != 0xFA) return -1;
  const int index = frame[2] >> 4;
  return index < 15 ? kbps[index] : -1;
}

// Sample rate of an ADTS header.
int adts_rate(const std::vector<uint8_t>& frame) {
  static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
  if (frame.size() < 7 || frame[0] != 0xFF) return -1;
  // The sampling-frequency index sits in bits 2 to 5 of byte 2. Indexes 12 to 15 give -1.
  const int index = (frame[2] >> 2) & 0x0F;
  return index < 12 ? rates[index] : -1;
}

// An encoder whose frames land in `sink`, opened for group 0.
struct test_encoder {
  capture sink;
  audio_encoder encoder;

  test_encoder(uint32_t input_rate, uint32_t output_rate, uint32_t bitrate, uint32_t codec) {
    // The output is set before open, so frames produced from open onwards reach the sink.
    encoder.set_output(sink.output());
    encoder.open(0, input_rate, output_rate, bitrate, codec);
  }
  ~test_encoder() { encoder.close(); }

  template <typename Stamp>
  void feed(double seconds, Stamp stamp_of) {
    feed_tone(seconds, [&](kord::shared_buffer& f) { encoder.encode_captured(f, f); }, stamp_of);
  }
};

}  // namespace

TEST(audio_encoder, every_codec_yields_frames_a_decoder_accepts_at_the_rate) {
  struct row {
    uint32_t codec;
    const char* output;
    AVCodecID decoder;
    uint32_t input_frame;  // samples per channel the encoder takes per frame
    int rate;              // of the decoded audio: the HE-AAC stand-ins carry their core at half the rate
    int channels;
    int decoded_frame;
  } rows[] = {
      {audio_codec::aac_lc, "aac", AV_CODEC_ID_AAC, 1024, 48000, 2, 1024},
      {audio_codec::eaac, "aac", AV_CODEC_ID_AAC, 2048, 24000, 2, 1024},
      {audio_codec::eaac_plus, "aac", AV_CODEC_ID_AAC, 2048, 24000, 1, 1024},
      {audio_codec::aac_low_delay, "aac", AV_CODEC_ID_AAC, 1024, 48000, 2, 1024},
      {audio_codec::aac_low_delay_2, "aac", AV_CODEC_ID_AAC, 1024, 48000, 2, 1024},
      {audio_codec::mp3, "mp3", AV_CODEC_ID_MP3, 1152, 48000, 2, 1152},
      {audio_codec::mp2, "mp2", AV_CODEC_ID_MP2, 1152, 48000, 2, 1152},
      {audio_codec::ac3, "ac3", AV_CODEC_ID_AC3, 1536, 48000, 2, 1536},
      {audio_codec::opus, "opus", AV_CODEC_ID_OPUS, 960, 48000, 2, 960},
  };
  // Each codec is opened at 48000 Hz in and out and 128 kbit/s, fed 1 s of tone, and its frames
  // are decoded.
  for (const auto& r : rows) {
    SCOPED_TRACE("codec " + std::to_string(r.codec));
    test_encoder t(48000, 48000, 128000, r.codec);
    EXPECT_EQ(t.encoder.frame_samples(), r.input_frame);
    t.feed(1.0, steady_stamp);
    const std::vector<packet>& frames = t.sink.frames[r.output];
    EXPECT_EQ(t.sink.frames.size(), 1u) << "only the configured codec produces frames";
    // 1 s of capture fills at most 48000 / input_frame whole frames. That is 46 for AAC-LC, 23 for
    // the 2048-sample forms, 31 for AC-3 and 50 for Opus.
    const int cut = 48000 / static_cast<int>(r.input_frame);
    EXPECT_LE(static_cast<int>(frames.size()), cut);
    EXPECT_GE(static_cast<int>(frames.size()), cut - 3) << "at most the encoder's look-ahead is missing";
    decoded d = decode(r.decoder, frames);
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.frames, static_cast<int>(frames.size()));
    EXPECT_EQ(d.rate, r.rate);
    EXPECT_EQ(d.channels, r.channels);
    EXPECT_EQ(d.frame_samples, std::set<int>{r.decoded_frame});
    // For example, AAC-LC gives 2 × 1000 × 1024 / 48000 ≈ 42.7 crossings. A form decoded at 24000
    // Hz gives about 85.3 for the same frame size.
    const double expected_crossings = 2.0 * 1000 * r.decoded_frame / r.rate;
    EXPECT_NEAR(d.middle_crossings, expected_crossings, 3) << "a 1 kHz tone";
  }
}

TEST(audio_encoder, converted_frames_are_stamped_by_the_counter_not_the_capture) {
  for (uint32_t codec : {audio_codec::aac_lc, audio_codec::aac_low_delay}) {
    SCOPED_TRACE("codec " + std::to_string(codec));
    test_encoder t(48000, 44100, 128000, codec);
    ASSERT_TRUE(t.encoder.resampling());
    // Capture stamps jitter by up to 3 ms.
    t.feed(1.0, [](uint32_t i) { return steady_stamp(i) + (i * 7919 % 6001) - 3000; });
    const std::vector<uint64_t> stamps = t.sink.stamps("aac");
    ASSERT_GE(stamps.size(), 40u);
    for (size_t i = 1; i < stamps.size(); ++i) {
      const uint64_t step = stamps[i] - stamps[i - 1];
      // 1024 samples at 44100 Hz last 23219.95 us, so whole-microsecond steps can only be 23219 or
      // 23220.
      EXPECT_TRUE(step == 23219 || step == 23220) << "frame " << i << " step " << step;
    }
    const double mean = double(stamps.back() - stamps.front()) / double(stamps.size() - 1);
    EXPECT_NEAR(mean, 1024 * 1e6 / 44100, 1.0);
    decoded d = decode(AV_CODEC_ID_AAC, t.sink.frames["aac"]);
    EXPECT_EQ(d.rate, 44100);
    EXPECT_NEAR(d.middle_crossings, 2.0 * 1000 * 1024 / 44100, 3);
  }
}

TEST(audio_encoder, time_base_restarts_at_the_capture_stamp_after_a_jump) {
  struct row {
    const char* name;
    int64_t jump;   // us, from 0.5 s on
    bool restart;   // else the counter catches up by skipping frame slots
  } rows[] = {
      {"back 1 s", -1000000, true},
      {"forward 250 ms", 250000, true},
      {"forward 150 ms", 150000, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test_encoder t(48000, 44100, 128000, audio_codec::aac_lc);
    // Frames 50 to 99 (from 0.5 s) carry the shifted stamps.
    auto stamp_of = [&](uint32_t i) { return steady_stamp(i) + (i >= 50 ? r.jump : 0); };
    t.feed(1.0, stamp_of);
    std::set<uint64_t> after_jump;
    for (uint32_t i = 50; i < 100; ++i) after_jump.insert(stamp_of(i));
    const std::vector<uint64_t> stamps = t.sink.stamps("aac");
    // A restart shows as an output stamp exactly equal to some shifted capture stamp.
    auto restart = std::find_if(stamps.begin(), stamps.end(), [&](uint64_t s) { return after_jump.count(s) > 0; });
    EXPECT_EQ(restart != stamps.end(), r.restart);
    int double_steps = 0;
    for (size_t i = 1; i < stamps.size(); ++i) {
      const int64_t step = int64_t(stamps[i]) - int64_t(stamps[i - 1]);
      const bool at_restart = r.restart && stamps.begin() + long(i) == restart;
      const bool steady = step == 23219 || step == 23220;
      // 46439 or 46440 us is two frame durations: the counter skipped one slot.
      double_steps += step == 46439 || step == 46440;
      EXPECT_TRUE(at_restart || steady || (!r.restart && (step == 46439 || step == 46440)))
          << "frame " << i << " step " << step;
    }
    if (!r.restart) {
      EXPECT_GT(double_steps, 0) << "the counter skips ahead to the capture";
    }
  }
}

TEST(audio_encoder, mp3_bitrate_snaps_up_to_the_layer_three_table) {
  struct row {
    uint32_t in;
    uint32_t out;
  } rows[] = {{100000, 112000}, {20000, 20000}, {128000, 128000}, {128999, 128000}, {33000, 40000},
              {319999, 320000}, {330000, 330000}, {31000, 31000}, {0, 0}};
  // The rows expect values between 32 and 320 kbit/s to snap up to the next table entry after
  // dropping the sub-kbit part (128999 gives 128000, 33000 gives 40000). Values outside that
  // range, including 0, stay as they are. Each call prints "mp3:" and the result.
  for (const auto& r : rows) {
    uint32_t bitrate = r.in;
    testing::internal::CaptureStdout();
    snap_mp3_bitrate(bitrate);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(bitrate, r.out) << r.in;
    EXPECT_EQ(printed, "mp3:" + std::to_string(r.out) + "\n") << r.in;
  }
}

TEST(audio_encoder, mp3_frames_carry_the_snapped_or_default_bitrate) {
  struct row {
    uint32_t bitrate;
    int kbps;
  } rows[] = {{100000, 112}, {20000, 128}, {330000, 128}, {192000, 192}};
  // 20000 and 330000 pass snapping unchanged, yet the frames carry 128 kbit/s.
  for (const auto& r : rows) {
    test_encoder t(48000, 48000, r.bitrate, audio_codec::mp3);
    t.feed(0.2, steady_stamp);
    ASSERT_FALSE(t.sink.frames["mp3"].empty()) << r.bitrate;
    EXPECT_EQ(mp3_header_kbps(t.sink.frames["mp3"].front().bytes), r.kbps) << r.bitrate;
  }
}

TEST(audio_encoder, codec_that_fails_to_open_drops_its_frames_silently) {
  struct row {
    const char* name;
    uint32_t output_rate;
    uint32_t bitrate;
    uint32_t codec;
    const char* message;
  } rows[] = {
      {"mp3 at 22050 Hz", 22050, 128000, audio_codec::mp3, "mp3 encoder open failed"},
      {"aac at 8000 Hz", 8000, 128000, audio_codec::aac_lc, "aac encoder open failed"},
      {"opus at 44100 Hz", 44100, 128000, audio_codec::opus, "opus encoder open failed"},
      {"mp2 at 40 kbit/s", 48000, 40000, audio_codec::mp2, "mp2 encoder open failed"},
      {"aac at 50 Hz", 50, 128000, audio_codec::aac_lc, "aac encoder open failed"},
      {"ac3 at 50 Hz", 50, 128000, audio_codec::ac3, "ac3 encoder open failed"},
      {"mp2 at 99 Hz", 99, 128000, audio_codec::mp2, "mp2 encoder open failed"},
  };
  // open must return -1 and print the codec's message. Feeding afterwards must print nothing and
  // hand over no frame.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    capture sink;
    audio_encoder encoder;
    encoder.set_output(sink.output());
    testing::internal::CaptureStdout();
    EXPECT_EQ(encoder.open(0, 48000, r.output_rate, r.bitrate, r.codec), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(r.message), std::string::npos);
    testing::internal::CaptureStdout();
    feed_tone(1.0, [&](kord::shared_buffer& f) { encoder.encode_captured(f, f); }, steady_stamp);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(sink.frames.empty());
    encoder.close();
  }
}

TEST(audio_encoder, gain_scales_in_tenths_and_saturates) {
  struct row {
    int32_t gain;
    int16_t in;
    int16_t out;
  } rows[] = {{5, 30000, 32767}, {5, -30000, -32768}, {5, 1000, 1500}, {10, -100, -200}, {0, 1234, 1234},
              {-10, 1000, 500}, {-10, -3, -1}, {-10, 3, 1}, {-5, 300, 200}, {-2147483647 - 1, 30000, 0}};
  // Gain counts in tenths: 5 multiplies by 1.5, 10 doubles and -10 halves, with results clamped to
  // the int16 range. The rows also expect -3 halved to -1 and the lowest int32 gain to give
  // silence. The length argument is in bytes, here 4 for two samples.
  for (const auto& r : rows) {
    int16_t samples[2] = {r.in, r.in};
    apply_audio_gain(samples, sizeof samples, r.gain);
    EXPECT_EQ(samples[0], r.out) << "gain " << r.gain << " on " << r.in;
    EXPECT_EQ(samples[1], r.out) << "gain " << r.gain << " on " << r.in;
  }
}

TEST(audio_encoder, check_aac_config_corrects_or_refuses) {
  struct row {
    int32_t format, sample_rate, bit_rate, channels_out;
    int32_t result;
    int32_t format_after, bit_rate_after, channels_after;
    const char* message;
  } rows[] = {
      {0, 48000, 128000, 2, 0, 0, 128000, 2, ""},
      {0, 48000, 20000, 2, 0, 0, 128000, 2, "AACLC 32000 Hz bitRate(20000) should not be 48000 ~ 320000\n"},
      {0, 22050, 200000, 2, 0, 0, 64000, 2, "AACLC 22025 Hz bitRate(200000) should not be 16000 ~ 128000\n"},
      {0, 8000, 64000, 2, hibvt::err_invalid_sample_rate, 0, 64000, 2,
       "AACLC invalid samplerate(8000) should be 16000~48000\n"},
      {3, 48000, 128000, 0, 0, 0, 128000, 2, "aacenc coderFormat(3) invalid\nAACLC nChannelsOut(0) should be 1\n"},
      {1, 32000, 128000, 2, 0, 1, 22000, 2, "EAAC 32000 Hz bitRate(128000) should be 18000 ~ 23000\n"},
      {1, 22050, 48000, 2, hibvt::err_invalid_sample_rate, 1, 48000, 2,
       "EAAC invalid samplerate(22050) should be 32000/44100/48000\n"},
      {2, 48000, 128000, 2, 0, 2, 32000, 1,
       "EAACPLUS nChannelsOut(2) should be 1\nEAACPLUS 48000 Hz bitRate(128000) should  be 12000 ~ 35000\n"},
  };
  // check_aac_config may rewrite format, bit rate and channel count in place, printing one line
  // per correction. It may also refuse a sample rate with err_invalid_sample_rate. The printed
  // text is compared byte for byte.
  for (const auto& r : rows) {
    hibvt::aac_config config{r.format, 1, 16, r.sample_rate, r.bit_rate, 2, r.channels_out, 0, 0};
    testing::internal::CaptureStdout();
    const int32_t result = check_aac_config(config);
    const std::string printed = testing::internal::GetCapturedStdout();
    SCOPED_TRACE(printed);
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(config.format, r.format_after);
    EXPECT_EQ(config.bit_rate, r.bit_rate_after);
    EXPECT_EQ(config.channels_out, r.channels_after);
    EXPECT_EQ(printed, r.message);
  }
}

TEST(audio_encoder, aac_frames_no_longer_than_their_header_are_not_forwarded) {
  struct row {
    std::vector<uint8_t> bytes;
    bool forwarded;
  } rows[] = {
      {{}, false},
      {{0xFF, 0xF1, 0x50, 0x80, 0x00, 0xFF, 0xFC}, false},              // ADTS header alone
      {{0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0x21}, true},        // header and one byte
      {{0xFF, 0xF0, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0x00, 0x00}, false}, // header with CRC alone
      {{0x21, 0x10, 0x04}, true},                                      // raw frame
  };
  for (const auto& r : rows) {
    // The rows expect an ADTS header of 7 bytes, or 9 with CRC (protection bit clear, 0xF0), to
    // count as empty, while a byte beyond the header or a raw frame passes.
    EXPECT_EQ(aac_frame_has_payload(r.bytes.data(), static_cast<int>(r.bytes.size())), r.forwarded)
        << r.bytes.size() << " bytes";
  }
}

TEST(audio_encoder_pair, aac_only_outputs_get_eaac_from_the_second_encoder) {
  struct row {
    uint32_t codec;
    uint32_t flv_in_use;
    const char* first_output;
    bool second_fed;
  } rows[] = {
      {audio_codec::mp2, 1, "mp2", true},
      {audio_codec::mp2, 0, "mp2", false},
      {audio_codec::opus, 1, "opus", true},
      {audio_codec::aac_lc, 1, "aac", false},
  };
  constexpr int group = 5;
  // Group 5's config and the global flv_in_use are saved here and written back after the loop.
  const group_config saved = config.group[group];
  const uint32_t saved_flv = config.flv_in_use;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.first_output + std::string(r.flv_in_use ? " with FLV" : " without FLV"));
    config.group[group].ai_samplerate = 48000;
    config.group[group].aenc_samplerate = 48000;
    config.group[group].aenc_bitrate = 128000;
    config.group[group].aenc_codec = r.codec;
    config.flv_in_use = r.flv_in_use;
    capture first, second;
    // The pair belongs to the group, not to this test. Sinks are attached before opening and
    // replaced by empty outputs after closing, so the local captures are not used once they go out
    // of scope.
    audio_encoder_pair& pair = group_audio_encoders(group);
    pair.first.set_output(first.output());
    pair.second.set_output(second.output());
    open_group_audio_encoders(group);
    // The rows expect the second encoder only for non-AAC codecs while FLV is in use.
    EXPECT_EQ(pair.second_in_use.load(), r.second_fed);
    feed_tone(1.0, [&](kord::shared_buffer& f) {
      // header[0] routes each frame to group 5's pair.
      f.header[0] = group;
      encode_audio(f);
    }, steady_stamp);
    close_group_audio_encoders(group);
    pair.first.set_output(audio_output{});
    pair.second.set_output(audio_output{});
    EXPECT_GE(first.frames[r.first_output].size(), 20u);
    EXPECT_EQ(first.frames.size(), 1u);
    if (r.second_fed) {
      ASSERT_GE(second.frames["aac"].size(), 20u);
      EXPECT_EQ(adts_rate(second.frames["aac"].front().bytes), 24000) << "EAAC: its core at half the rate";
    } else {
      EXPECT_TRUE(second.frames.empty());
    }
  }
  config.group[group] = saved;
  config.flv_in_use = saved_flv;
}

TEST(audio_encoder, device_restarts_on_the_2001st_mp3_close) {
  sandbox::clear_journal();
  // The close count and the reboot journal are process-wide, so the counting runs in a child and
  // the parent only reads its exit status.
  pid_t child = fork();
  if (child == 0) {
    // The count is process-wide and other tests closed MP3 encoders before.
    capture sink;
    audio_encoder encoder;
    encoder.set_output(sink.output());
    auto reboots = [] {
      const auto lines = sandbox::journal();
      return std::count(lines.begin(), lines.end(), "reboot -d 2 &");
    };
    // Bring the count to exactly 2000 closes, none of which may trigger a reboot.
    while (mp3_close_count() < 2000) {
      encoder.open(0, 48000, 48000, 128000, audio_codec::mp3);
      encoder.close();
    }
    if (reboots() != 0) _exit(2);
    encoder.open(0, 48000, 48000, 128000, audio_codec::opus);
    encoder.close();  // no MP3 open: not counted
    if (reboots() != 0 || mp3_close_count() != 2000) _exit(3);
    // The 2001st MP3 close must add exactly one reboot line to the journal.
    encoder.open(0, 48000, 48000, 128000, audio_codec::mp3);
    encoder.close();
    _exit(reboots() == 1 ? 0 : 4);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: rebooted early, 3: counted a close without MP3, 4: no reboot";
}

TEST(hibvt_aac, low_delay_forms_read_512_samples_and_emit_every_second_call) {
  for (int32_t format : {hibvt::aac_format_ld, hibvt::aac_format_eld}) {
    hibvt::aac_config config{};
    ASSERT_EQ(hibvt::aac_init_default_config(config, format), hibvt::success);
    hibvt::aac_encoder* handle = nullptr;
    ASSERT_EQ(hibvt::aac_encoder_open(&handle, config), hibvt::success);
    EXPECT_EQ(hibvt::aac_encoder_frame_samples(handle), 512);
    // Two channels of 512 samples with a constant value 1000 are fed 8 times.
    std::vector<int16_t> pcm(2 * 512, 1000);
    uint8_t out[hibvt::aac_max_frame_bytes];
    std::vector<uint32_t> lengths;
    for (int i = 0; i < 8; ++i) {
      uint32_t length = 0;
      EXPECT_EQ(hibvt::aac_encoder_frame(handle, pcm.data(), out, sizeof out, &length), hibvt::success);
      lengths.push_back(length);
    }
    hibvt::aac_encoder_close(handle);
    // The 0-based calls 0, 2, 4 and 6 must return no bytes, and the last call must return more
    // than 7.
    for (size_t i = 0; i < lengths.size(); i += 2) EXPECT_EQ(lengths[i], 0u) << "call " << i;
    EXPECT_GT(lengths[7], 7u);
  }
}
