// The TS muxer front end fed by the stand-in's encoders: what libavformat reads
// back, PCR spacing through the TS probe, chunking, FIFO limits and flushing.
#include <gtest/gtest.h>

#include "core/config.h"
#include "vlc/ts_fixture.h"
#include "vlc/vlc_muxer.h"

#include <cstdio>

namespace {

using ts_fixture::clip;

// Collects what the muxer hands its sink: every chunk is appended to bytes, and each call's length
// goes to chunk_sizes. The sink captures this, so an output must outlive the muxer it feeds, which
// is why each test declares it first.
struct output {
  std::vector<uint8_t> bytes;
  std::vector<int> chunk_sizes;
  vlc_muxer::chunk_sink sink() {
    return [this](int, uint8_t* data, int length) {
      bytes.insert(bytes.end(), data, data + length);
      chunk_sizes.push_back(length);
    };
  }
};

// Sets the global config.ts_once for one scope and restores the saved value on exit, so a changed
// chunk limit never leaks into later tests.
struct ts_once_scope {
  explicit ts_once_scope(uint32_t value) : saved(config.ts_once) { config.ts_once = value; }
  ~ts_once_scope() { config.ts_once = saved; }
  uint32_t saved;
};

// Time stamps of one stream in clip order. For video, parameter-set entries are left out so the
// list lines up one for one with the packets libavformat reads back.
std::vector<uint64_t> stamps_of(const clip& c, bool audio) {
  std::vector<uint64_t> out;
  for (const auto& f : c.frames)
    if (f.audio == audio && (audio || f.kind != muxer_code::kind_parameter_sets)) out.push_back(f.time_stamp);
  return out;
}

// Each packet once, in order, at its time stamp (relative to the first).
void expect_times(const std::vector<int64_t>& got, const std::vector<uint64_t>& sent, const char* what) {
  ASSERT_EQ(got.size(), sent.size()) << what;
  for (size_t i = 0; i < sent.size(); ++i) {
    // Offsets are taken from the first packet, so any constant shift between sent stamps and
    // read-back times cancels: sent 1000000 then 1040000 wants a gap of 40000.
    int64_t want = static_cast<int64_t>(sent[i] - sent[0]);
    ASSERT_NEAR(got[i] - got[0], want, 100) << what << " packet " << i;
  }
}

}  // namespace

TEST(vlc_muxer, every_codec_pair_reads_back_frame_for_frame_with_pcr_every_70ms) {
  struct row {
    uint32_t video;
    int audio;
    AVCodecID video_id;
    AVCodecID audio_id;
  };
  // Each video codec is paired with a different audio codec: AAC, MP2 and AC-3.
  const row rows[] = {
      {payload_h264, muxer_code::aac_lc, AV_CODEC_ID_H264, AV_CODEC_ID_AAC},
      {payload_h265, muxer_code::mp2, AV_CODEC_ID_HEVC, AV_CODEC_ID_MP2},
      {payload_h264, muxer_code::ac3, AV_CODEC_ID_H264, AV_CODEC_ID_AC3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.video_id);
    const clip& c = ts_fixture::media(r.video, r.audio);
    // More than 50 frames of each stream gives the clip enough length for the PCR count and
    // spacing checks below.
    ASSERT_GT(c.video_frames, 50);
    ASSERT_GT(c.audio_frames, 50);
    output out;
    {
      vlc_muxer muxer(out.sink());
      muxer_config cfg = ts_fixture::config_for(r.video, r.audio);
      cfg.extradata = c.parameter_sets;
      ASSERT_EQ(muxer.open(cfg), 0);
      ASSERT_TRUE(muxer.audio_muxed());
      // PID 68 carries the PCR, and the readback below expects video on 68 and audio on 69.
      EXPECT_EQ(muxer.core().pcr_pid(), 68);
      ts_fixture::write_clip(muxer, c);
      muxer.flush();
    }
    // Every chunk is a whole number of 188-byte transport packets, so the total must be too.
    ASSERT_EQ(out.bytes.size() % 188, 0u);
    ts_fixture::read_result got = ts_fixture::read_ts(out.bytes);
    ASSERT_TRUE(got.opened);
    EXPECT_EQ(got.decode_errors, 0);
    const auto* video = got.find(AVMEDIA_TYPE_VIDEO);
    const auto* audio = got.find(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(video && audio);
    EXPECT_EQ(video->codec_id, r.video_id);
    EXPECT_EQ(audio->codec_id, r.audio_id);
    EXPECT_EQ(video->pid, 68);
    EXPECT_EQ(audio->pid, 69);
    expect_times(video->pts, stamps_of(c, false), "video");
    expect_times(audio->pts, stamps_of(c, true), "audio");
    EXPECT_EQ(ts_fixture::continuity_errors(out.bytes), 0);

    // PCRs on 68, at most 100 ms apart and about 70 ms on average, 400 ms
    // before the video they accompany.
    auto pcrs = ts_fixture::pcrs_of(out.bytes);
    ASSERT_GT(pcrs.size(), 10u);
    int64_t widest = 0;
    // Gaps must be strictly positive, so a repeated or backwards PCR fails here; the widest gap is
    // kept for the 100 ms bound.
    for (size_t i = 1; i < pcrs.size(); ++i) {
      EXPECT_EQ(pcrs[i].pid, 68);
      int64_t gap = pcrs[i].pcr_us - pcrs[i - 1].pcr_us;
      EXPECT_GT(gap, 0);
      widest = std::max(widest, gap);
    }
    EXPECT_LE(widest, 100000);
    // The mean gap is the total span over the number of gaps: 11 PCRs spanning 700000 us give
    // 70000.
    double mean = double(pcrs.back().pcr_us - pcrs.front().pcr_us) / double(pcrs.size() - 1);
    EXPECT_NEAR(mean, 70000, 15000);
    int64_t first_pts = video->pts.front();
    EXPECT_NEAR(first_pts - pcrs.front().pcr_us, 400000, 60000);
  }
}

// With audio code -1 there is no audio stream, so video alone must drive the PCRs even when frames
// arrive 200 ms apart.
TEST(vlc_muxer, sparse_low_rate_video_still_gets_a_pcr_every_70ms) {
  const clip& c = ts_fixture::media(payload_h264, -1);
  output out;
  {
    vlc_muxer muxer(out.sink());
    muxer_config cfg = ts_fixture::config_for(payload_h264, -1);
    cfg.extradata = c.parameter_sets;
    ASSERT_EQ(muxer.open(cfg), 0);
    // Every fifth frame, tiny: a 5 frames/s trickle.
    int n = 0;
    for (const auto& f : c.frames) {
      if (f.kind == muxer_code::kind_parameter_sets) continue;
      // n counts only non-parameter-set frames, so frames 0, 5, 10 and so on are written.
      // Parameter sets reach the muxer only through extradata here.
      if (n++ % 5 == 0) muxer.write_video(f.data.data(), static_cast<uint32_t>(f.data.size()), f.kind, f.time_stamp);
    }
    muxer.flush();
  }
  auto pcrs = ts_fixture::pcrs_of(out.bytes);
  ASSERT_GT(pcrs.size(), 20u);
  // Only the upper bound is checked: no gap may exceed 100 ms, even though the frames are far
  // sparser than that.
  for (size_t i = 1; i < pcrs.size(); ++i)
    EXPECT_LE(pcrs[i].pcr_us - pcrs[i - 1].pcr_us, 100000) << "PCR " << i << " at " << pcrs[i].pcr_us;
  EXPECT_EQ(ts_fixture::continuity_errors(out.bytes), 0);
  EXPECT_EQ(ts_fixture::read_ts(out.bytes).decode_errors, 0);
}

TEST(vlc_muxer, chunks_are_min_of_ts_once_and_43_packets_and_flush_sends_the_rest) {
  const clip& c = ts_fixture::media(payload_h264, muxer_code::aac_lc);
  for (uint32_t ts_once : {7u, 100u}) {
    ts_once_scope scope(ts_once);
    output out;
    vlc_muxer muxer(out.sink());
    muxer_config cfg = ts_fixture::config_for(payload_h264, muxer_code::aac_lc);
    cfg.extradata = c.parameter_sets;
    ASSERT_EQ(muxer.open(cfg), 0);
    ts_fixture::write_clip(muxer, c);
    // ts_once 7 gives chunks of 7*188 = 1316 bytes. ts_once 100 is capped at 43 packets, giving
    // 43*188 = 8084 bytes.
    const int chunk = static_cast<int>(std::min<uint32_t>(ts_once, 43) * 188);
    ASSERT_FALSE(out.chunk_sizes.empty());
    // Before the flush every delivered chunk is exactly full size, and a partial chunk is held
    // back.
    for (int size : out.chunk_sizes) EXPECT_EQ(size, chunk);
    muxer.flush();
    // flush delivers the held remainder, which may be shorter than a full chunk but is still whole
    // packets.
    EXPECT_LE(out.chunk_sizes.back(), chunk);
    EXPECT_EQ(out.chunk_sizes.back() % 188, 0);
    // After the flush every frame written is in the output.
    auto got = ts_fixture::read_ts(out.bytes);
    ASSERT_TRUE(got.find(AVMEDIA_TYPE_VIDEO));
    // The muxer is still alive here, so this count shows that flush alone delivers every written
    // video frame.
    EXPECT_EQ(static_cast<int>(got.find(AVMEDIA_TYPE_VIDEO)->pts.size()), c.video_frames);
  }
}

TEST(vlc_muxer, key_frame_empties_the_video_fifo_at_36_blocks_not_35) {
  const clip& c = ts_fixture::media(payload_h264, muxer_code::aac_lc);
  // Video frames are split into key and non-key, with parameter sets dropped. plain fills the
  // queue and key[0] is the frame written last.
  std::vector<const ts_fixture::frame*> plain, key;
  for (const auto& f : c.frames) {
    if (f.audio || f.kind == muxer_code::kind_parameter_sets) continue;
    (f.kind == muxer_code::kind_key ? key : plain).push_back(&f);
  }
  ASSERT_GE(plain.size(), 45u);
  for (size_t queued : {35u, 36u}) {
    output out;
    vlc_muxer muxer(out.sink());
    muxer_config cfg = ts_fixture::config_for(payload_h264, muxer_code::aac_lc);
    cfg.extradata = c.parameter_sets;
    ASSERT_EQ(muxer.open(cfg), 0);
    // No audio arrives: the core waits for it (its first window taken), the
    // video queues up.
    size_t i = 0;
    // Non-key frames at evenly spaced stamps go in until the FIFO holds exactly queued blocks. The
    // ASSERT after the loop catches a clip too short to get there.
    for (; i < plain.size() && muxer.video_depth() < queued; ++i)
      muxer.write_video(plain[i]->data.data(), static_cast<uint32_t>(plain[i]->data.size()), 0,
                        ts_fixture::first_stamp + i * ts_fixture::frame_interval);
    ASSERT_EQ(muxer.video_depth(), queued);
    muxer.write_video(key[0]->data.data(), static_cast<uint32_t>(key[0]->data.size()), muxer_code::kind_key,
                      ts_fixture::first_stamp + i * ts_fixture::frame_interval);
    // At 36 queued blocks the key frame empties the FIFO and is left alone in it (depth 1). At 35
    // it is simply appended, making 36.
    EXPECT_EQ(muxer.video_depth(), queued == 36 ? 1u : 36u);
  }
}

TEST(vlc_muxer, audio_fifo_stays_within_two_seconds_while_video_stalls) {
  const clip& c = ts_fixture::media(payload_h264, muxer_code::aac_lc);
  output out;
  vlc_muxer muxer(out.sink());
  muxer_config cfg = ts_fixture::config_for(payload_h264, muxer_code::aac_lc);
  cfg.extradata = c.parameter_sets;
  ASSERT_EQ(muxer.open(cfg), 0);
  const ts_fixture::frame* aac = nullptr;
  // aac ends as the clip's last audio frame, and it is reused for every write.
  for (const auto& f : c.frames)
    if (f.audio) aac = &f;
  for (int i = 0; i < 300; ++i)  // 6.4 s of AAC frames, no video
    muxer.write_audio(aac->data.data(), static_cast<uint32_t>(aac->data.size()),
                      ts_fixture::first_stamp + static_cast<uint64_t>(i) * 21333);
  // 2000000/21333 is 93 in integer division, so the depth must be 91 to 95: about two seconds'
  // worth of frames rather than all 300.
  EXPECT_LE(muxer.audio_depth(), 2000000u / 21333 + 2);
  EXPECT_GE(muxer.audio_depth(), 2000000u / 21333 - 2);
}

TEST(vlc_muxer, open_refuses_what_it_cannot_carry_and_mux_video_alone_without_a_mapping) {
  enum zeroed { none, width, height, frame_rate, video_bitrate, channels, audio_bitrate };
  struct row {
    int32_t video;
    int32_t audio;
    int32_t has_audio;
    int32_t sample_rate;
    int expected;
    bool audio_muxed;
    zeroed zero = none;
  };
  // expected is the open result: muxer_open_unusable for a video codec it cannot carry, -1 while a
  // needed setting is still zero, 0 otherwise. audio_muxed is true only in the MP2, MP3 and AC-3
  // rows.
  const row rows[] = {
      {muxer_code::mjpeg, muxer_code::aac_lc, 1, 48000, muxer_open_unusable, false},
      // Settings not yet whole: -1, so that the slot tries again.
      {payload_h264, muxer_code::aac_lc, 1, 0, -1, false},
      {payload_h264, muxer_code::aac_lc, 1, 48000, -1, false, width},
      {payload_h264, muxer_code::aac_lc, 1, 48000, -1, false, height},
      {payload_h264, muxer_code::aac_lc, 1, 48000, -1, false, frame_rate},
      {payload_h264, muxer_code::aac_lc, 1, 48000, -1, false, video_bitrate},
      {payload_h264, muxer_code::aac_lc, 1, 48000, -1, false, channels},
      {payload_h264, muxer_code::aac_lc, 1, 48000, -1, false, audio_bitrate},
      {payload_h264, muxer_code::aac_lc, 0, 0, 0, false},  // no audio: its fields are not needed
      {payload_h264, muxer_code::g711a, 1, 8000, 0, false},
      {payload_h264, muxer_code::opus, 1, 48000, 0, false},
      {payload_h264, 13, 1, 48000, 0, false},
      {payload_h264, muxer_code::mp2, 1, 48000, 0, true},
      {payload_h264, muxer_code::mp3, 1, 48000, 0, true},
      {payload_h265, muxer_code::ac3, 1, 48000, 0, true},
  };
  for (const row& r : rows) {
    vlc_muxer muxer([](int, uint8_t*, int) {});
    muxer_config cfg = ts_fixture::config_for(static_cast<uint32_t>(r.video), r.audio);
    cfg.has_audio = r.has_audio;
    cfg.sample_rate = r.sample_rate;
    // With has_audio 0 the audio fields are zeroed too, showing that open does not require them
    // when there is no audio.
    if (!r.has_audio) cfg.channels = cfg.audio_bitrate = 0;
    // At most one field is zeroed per row, chosen by zero.
    if (r.zero == width) cfg.width = 0;
    if (r.zero == height) cfg.height = 0;
    if (r.zero == frame_rate) cfg.frame_rate = 0;
    if (r.zero == video_bitrate) cfg.video_bitrate = 0;
    if (r.zero == channels) cfg.channels = 0;
    if (r.zero == audio_bitrate) cfg.audio_bitrate = 0;
    EXPECT_EQ(muxer.open(cfg), r.expected) << r.video << "/" << r.audio << " zero " << r.zero;
    EXPECT_EQ(muxer.audio_muxed(), r.audio_muxed) << r.video << "/" << r.audio;
  }
}

TEST(vlc_muxer, aac_frames_lose_their_own_header_and_short_ones_are_dropped) {
  vlc_muxer muxer([](int, uint8_t*, int) {});
  muxer_config cfg = ts_fixture::config_for(payload_h264, muxer_code::aac_lc);
  ASSERT_EQ(muxer.open(cfg), 0);
  const uint8_t header_only[7] = {0xFF, 0xF1, 0x4C, 0x80, 0x00, 0xFF, 0xFC};
  const uint8_t short_frame[3] = {0xFF, 0xF1, 0x4C};
  const uint8_t with_crc[12] = {0xFF, 0xF0, 0x4C, 0x80, 0x01, 0x9F, 0xFC, 0xAA, 0xBB, 0x21, 0x10, 0x04};
  muxer.write_audio(header_only, sizeof header_only, 1000000);
  muxer.write_audio(short_frame, sizeof short_frame, 1020000);
  // Neither the 7-byte frame nor the 3-byte frame reaches the FIFO.
  EXPECT_EQ(muxer.audio_depth(), 0u);
  muxer.write_audio(with_crc, sizeof with_crc, 1040000);
  // The 12-byte frame is kept, and only 12 - 9 = 3 bytes of it are counted.
  ASSERT_EQ(muxer.audio_depth(), 1u);
  EXPECT_EQ(muxer.audio_bytes(), 3u);  // the 9-byte header with its CRC skipped
}
