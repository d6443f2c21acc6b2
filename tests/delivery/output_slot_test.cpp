/*
 * Drives muxer_slot with frames from media fixture clips and checks what it hands on through the
 * collector, the HLS segment sink or the disk writer. The helpers write a clip's frames in order,
 * find video frames by kind, and scan raw 188-byte TS packets. The tests share global state:
 * config fields, the collector singleton, the muxer write callback and the disk writer. Each test
 * sets what it needs before configuring a slot and puts it back afterwards. Every test configures
 * first, then writes, then closes, and reads the output only after close has pushed out what the
 * muxer still held.
 */
#include "delivery/output_slot.h"

#include "core/channel_rings.h"
#include "core/config.h"
#include "delivery/disk_writer.h"
#include "delivery/media_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace output_test;

namespace {

const media_fixture::clip& clip() { return media_fixture::media(4); }
const media_fixture::clip& long_clip() { return media_fixture::media(6); }

// Returns the slot's own result: 0 when accepted, -1 when refused, and a negative error when a
// write fails. Video frames keep their kind so the slot can tell parameter sets (2) from plain and
// key frames.
int write_frame(muxer_slot& slot, const media_fixture::frame& f) {
  if (f.audio) return slot.write_audio(f.data.data(), static_cast<uint32_t>(f.data.size()), f.time_stamp);
  return slot.write_video(f.data.data(), static_cast<uint32_t>(f.data.size()), f.kind, f.time_stamp);
}

// Writes the clip's frames from index `from`; returns the video frames written (kinds 0 and 1).
int write_from(muxer_slot& slot, const media_fixture::clip& c, size_t from) {
  int video = 0;
  for (size_t i = from; i < c.frames.size(); ++i) {
    write_frame(slot, c.frames[i]);
    // The bool adds 1 or 0, and parameter-set buffers are left out because they produce no packet
    // of their own.
    video += !c.frames[i].audio && c.frames[i].kind != 2;
  }
  return video;
}

// Audio frames never match. When nothing matches it returns the frame count, so a loop bounded by
// the result simply runs to the end of the clip.
size_t index_of_kind(const media_fixture::clip& c, int kind, size_t from) {
  for (size_t i = from; i < c.frames.size(); ++i) {
    if (!c.frames[i].audio && c.frames[i].kind == kind) return i;
  }
  return c.frames.size();
}

const media_fixture::frame& parameter_sets() { return first_parameter_sets(clip()); }

// True when the PAT (PID 0) comes before the first PES packet of the TS bytes.
bool pat_before_media(const std::vector<uint8_t>& ts) {
  // A trailing partial packet is never looked at; with 400 bytes only the packets at 0 and 188 are
  // scanned.
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const uint8_t* packet = &ts[at];
    // The 13-bit PID is the low five bits of byte 1 followed by all of byte 2.
    int pid = (packet[1] & 0x1F) << 8 | packet[2];
    if (pid == 0) return true;
    bool unit_start = (packet[1] & 0x40) != 0;
    // When the adaptation-field bit is set, the payload also skips the length byte and that many
    // bytes; with packet[4] = 7 it starts at 12.
    size_t payload = 4 + ((packet[3] & 0x20) ? 1 + packet[4] : 0);
    // A unit-start payload that opens with 00 00 01 is a PES header, so media came before any PAT.
    if (unit_start && payload + 3 <= 188 && packet[payload] == 0 && packet[payload + 1] == 0 && packet[payload + 2] == 1)
      return false;
  }
  return false;
}

int write_parameter_sets(muxer_slot& slot) {
  const auto& f = parameter_sets();
  // Kind 2 is forced here rather than taken from the fixture frame, so the slot always sees this
  // buffer as parameter sets.
  return slot.write_video(f.data.data(), static_cast<uint32_t>(f.data.size()), 2, f.time_stamp);
}

}  // namespace

TEST(muxer_slot, opens_at_the_first_parameter_sets_and_starts_with_the_key_frame_after_them) {
  collecting_scope collect(output_ts);
  muxer_slot slot;
  slot.configure(clip_config(output_ts));
  // Plain frames before any parameter-set buffer are refused and open nothing.
  size_t first_plain = index_of_kind(clip(), 0, 0);
  // The frames between the first plain frame and the next parameter-set buffer are the ones that
  // must be refused.
  size_t second_sets = index_of_kind(clip(), 2, first_plain);
  for (size_t i = first_plain; i < second_sets; ++i) {
    const auto& f = clip().frames[i];
    // Only video is asserted refused here; audio before the opening is written but its result is
    // ignored.
    if (!f.audio) {
      ASSERT_EQ(write_frame(slot, f), -1) << "frame " << i;
    }
  }
  EXPECT_FALSE(slot.is_open());
  ASSERT_EQ(write_frame(slot, clip().frames[second_sets]), 0);
  EXPECT_TRUE(slot.is_open());
  // Counting starts after the parameter-set buffer, so the count matches exactly the video packets
  // the demuxer should find.
  int video = write_from(slot, clip(), second_sets + 1);
  slot.close();

  media_fixture::demuxed d = media_fixture::demux_bytes(collector::instance().joined(), "mpegts");
  const auto* v = d.find(AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->packets, video);  // the parameter-set buffer itself is no packet
}

TEST(muxer_slot, an_mjpeg_output_opens_on_its_first_picture_and_sends_from_the_second) {
  collecting_scope collect(output_rtp_video);
  muxer_slot slot;
  muxer_config cfg = clip_config(output_rtp_video);
  cfg.video_codec = muxer_code::mjpeg;
  slot.configure(cfg);
  std::vector<std::vector<uint8_t>> pictures = media_fixture::jpeg_pictures(3);
  ASSERT_EQ(pictures.size(), 3u);
  for (size_t i = 0; i < pictures.size(); ++i) {
    // Each picture gets a stamp 40000 units after the previous one, starting from the fixture's
    // first stamp.
    uint64_t stamp = media_fixture::first_time_stamp + i * 40000;
    ASSERT_EQ(slot.write_video(pictures[i].data(), static_cast<uint32_t>(pictures[i].size()), 10, stamp), 0);
  }
  int sent = 0;
  for (const auto& packet : collector::instance().chunks) {
    rtp_header h = read_rtp(packet);
    if (h.valid && !h.rtcp) {
      EXPECT_EQ(h.payload_type, 26);  // JPEG
      // The marker bit ends each picture's RTP packets, so counting markers counts pictures sent;
      // two of three means the first one only opened the output.
      sent += h.marker ? 1 : 0;
    }
  }
  EXPECT_EQ(sent, 2);
}

TEST(muxer_slot, a_failed_open_refuses_the_next_20_parameter_sets_and_the_21st_tries_again) {
  muxer_slot slot;
  muxer_config cfg = clip_config(output_rtmp);
  // Nothing listens on this port, so every attempt to open the RTMP output fails.
  cfg.url = "rtmp://127.0.0.1:" + std::to_string(closed_local_port()) + "/live/x";
  slot.configure(cfg);
  testing::internal::CaptureStdout();
  // The first write tries and fails. The next muxer_slot_skip_after_failure writes are refused
  // without trying, so only one failure is printed.
  for (int i = 0; i < 1 + muxer_slot_skip_after_failure; ++i) EXPECT_EQ(write_parameter_sets(slot), -1);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(printed, " open failed."), 1) << printed;

  testing::internal::CaptureStdout();
  // This is the first write after the skip window, so it tries to open again and prints a second
  // failure.
  EXPECT_EQ(write_parameter_sets(slot), -1);
  printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(printed, " open failed."), 1) << printed;
  EXPECT_FALSE(slot.is_open());
}

TEST(muxer_slot, a_write_error_drops_the_muxer_and_the_next_parameter_sets_reopen_it) {
  collecting_scope collect(output_flv);
  muxer_slot slot;
  slot.configure(clip_config(output_flv));
  ASSERT_EQ(write_parameter_sets(slot), 0);
  // From here on the collector answers every write with -5.
  collector::instance().fail_with = -5;  // EIO from the consumer
  size_t next = index_of_kind(clip(), 1, 0);
  int result = 0;
  testing::internal::CaptureStdout();
  // The loop stops at the first nonzero result and skips parameter-set buffers, so it fails on an
  // ordinary video write.
  for (size_t i = next; i < clip().frames.size() && result == 0; ++i) {
    if (!clip().frames[i].audio && clip().frames[i].kind != 2) result = write_frame(slot, clip().frames[i]);
  }
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_LT(result, 0);
  EXPECT_NE(printed.find("write_video id(0), type(2), failed with"), std::string::npos) << printed;
  EXPECT_FALSE(slot.is_open());

  collector::instance().fail_with = 0;
  // The muxer is gone, so a plain frame is refused again until parameter sets arrive.
  EXPECT_EQ(write_frame(slot, clip().frames[index_of_kind(clip(), 0, 0)]), -1);
  EXPECT_EQ(write_parameter_sets(slot), 0);  // no skipping after a write error
  EXPECT_TRUE(slot.is_open());
}

TEST(muxer_slot, hevc_in_flv_fails_once_without_retrying) {
  muxer_slot slot;
  muxer_config cfg = clip_config(output_flv);
  cfg.video_codec = muxer_code::h265;
  for (int round = 0; round < 2; ++round) {
    // Closing and configuring again starts a new round; each round must print its one failure and
    // then never retry, even across three skip windows.
    slot.close();
    slot.configure(cfg);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3 * muxer_slot_skip_after_failure; ++i) EXPECT_EQ(write_parameter_sets(slot), -1);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(printed, " open failed."), 1) << "round " << round << ": " << printed;
  }
}

TEST(muxer_slot, hls_segments_end_at_the_first_key_frame_after_the_splitter_time) {
  struct hls_case {
    uint32_t splitter_seconds;
    std::vector<int> durations_ms;
  };
  // The same clip makes two 2000 ms segments with splitter 2 and five 1000 ms segments with
  // splitter 0.
  const hls_case cases[] = {{2, {2000, 2000}}, {0, {1000, 1000, 1000, 1000, 1000}}};
  const int stream = 5;
  struct segment {
    std::vector<uint8_t> bytes;
    int duration;
  };
  std::vector<segment> segments;
  set_hls_segment_sink([&](int index, const kord::shared_buffer& s) {
    // Only stream 5's segments are kept. The duration is read from header word 3 of the shared
    // buffer.
    if (index == stream) segments.push_back({std::vector<uint8_t>(s.data(), s.data() + s.size()), static_cast<int>(s.header[3])});
  });
  for (const hls_case& c : cases) {
    setting_scope<uint32_t> splitter(config.hls_splitter_time, c.splitter_seconds);
    // Integer division maps stream 5 to group 2.
    reset_group_rings(stream / 2);
    segments.clear();
    muxer_slot slot;
    slot.configure(clip_config(output_hls, stream));
    write_from(slot, long_clip(), 0);
    slot.close();

    ASSERT_EQ(segments.size(), c.durations_ms.size()) << "splitter " << c.splitter_seconds;
    for (size_t i = 0; i < segments.size(); ++i) {
      const auto& bytes = segments[i].bytes;
      EXPECT_EQ(segments[i].duration, c.durations_ms[i]) << "segment " << i;
      ASSERT_GE(bytes.size(), 188u);
      EXPECT_EQ(bytes.size() % 188, 0u);
      // Each segment brings its own PAT and PMT, so it plays on its own.
      EXPECT_EQ(bytes[0], 0x47);
      EXPECT_TRUE(pat_before_media(bytes)) << "segment " << i;
      media_fixture::demuxed d = media_fixture::demux_bytes(bytes, "mpegts");
      const auto* v = d.find(AVMEDIA_TYPE_VIDEO);
      ASSERT_TRUE(v && d.find(AVMEDIA_TYPE_AUDIO)) << "segment " << i;
      // A 2000 ms segment at 25 frames per second would have to hold 50 video packets.
      EXPECT_EQ(v->packets, c.durations_ms[i] * media_fixture::frame_rate / 1000) << "segment " << i;
    }
  }
  // The sink captures the local segments vector by reference, so it is removed before that vector
  // goes out of scope.
  set_hls_segment_sink(nullptr);
}

TEST(muxer_slot, recording_splits_come_from_stream_0_key_frames_after_the_split_time) {
  struct split_case {
    int stream;
    int end_of_file_chunks;
  };
  // Stream 0: the first key frame after the start, then one per split.
  const split_case cases[] = {{0, 3}, {1, 0}};
  // Split time 2 with recording on. last_split_time is reset for each case so both streams start
  // from the same point.
  setting_scope<uint32_t> split(config.file_split_time, 2);
  config.recording = 1;
  for (const split_case& c : cases) {
    config.last_split_time = 0;
    collecting_scope collect(output_ts);
    muxer_slot slot;
    slot.configure(clip_config(output_ts, c.stream));
    write_from(slot, long_clip(), 0);
    slot.close();
    // nulls counts the end-of-file chunks. Stream 1 never produces one because splits are decided
    // only on stream 0.
    EXPECT_EQ(collector::instance().nulls, c.end_of_file_chunks) << "stream " << c.stream;
  }
  config.recording = 0;
}

namespace {

// The TS bytes a slot hands on before its first end-of-file chunk; all of them
// go on to the recorder, as the fan-out's callback sends them.
struct until_end_of_file {
  // Function-local statics give the capture-less callback somewhere to keep its state; each case
  // clears them before use.
  static std::vector<uint8_t>& bytes() {
    static std::vector<uint8_t> kept;
    return kept;
  }
  static int& ends() {
    static int count = 0;
    return count;
  }
  static int write(void* opaque, uint8_t* buf, int len) {
    // A null buffer is an end-of-file chunk.
    if (!buf) ++ends();
    // Bytes are kept only up to the first end-of-file chunk.
    if (buf && ends() == 0) bytes().insert(bytes().end(), buf, buf + len);
    // The opaque pointer carries the stream index through intptr_t. Every chunk, including the end
    // marker with length 0, still reaches the disk writer.
    disk_writer::push(static_cast<int>(reinterpret_cast<intptr_t>(opaque)), buf, buf ? static_cast<uint32_t>(len) : 0);
    return 0;
  }
};

}  // namespace

TEST(muxer_slot, a_stopped_recording_ends_at_stream_0s_next_write_after_its_last_whole_frame) {
  struct stop_case {
    int stream;
    bool overflow;  // the disk could not keep up while the stop waited
    int end_of_file_chunks;
  };
  // Stream 0 flushes its muxer once per stop, and not at all once nothing reaches a file.
  const stop_case cases[] = {{0, false, 1}, {1, false, 0}, {0, true, 0}};
  disk_writer_options options;
  // Without its thread nothing drains the writer, so the test sees every chunk in the order it was
  // pushed.
  options.start_thread = false;
  options.end_wait = std::chrono::minutes(1);
  config.exist = 1;
  // With the last split at the clip's first stamp and a split time of 1000, no split falls inside
  // the clip.
  config.last_split_time = static_cast<int64_t>(long_clip().frames.front().time_stamp);
  setting_scope<uint32_t> split(config.file_split_time, 1000);
  // Mid-GOP, with frames still in the muxer's interleaving queue and chunk buffer.
  const size_t stop_at = index_of_kind(long_clip(), 1, 0) + 2 * media_fixture::gop / 3;
  // The same frames with the muxer closed: every byte of them handed on.
  std::vector<uint8_t> whole;
  {
    collecting_scope collect(output_ts);
    muxer_slot slot;
    slot.configure(clip_config(output_ts));
    for (size_t i = 0; i < stop_at; ++i) write_frame(slot, long_clip().frames[i]);
    slot.close();
    for (const auto& chunk : collector::instance().chunks) whole.insert(whole.end(), chunk.begin(), chunk.end());
  }
  const auto all = media_fixture::demux_bytes(whole, "mpegts");
  const auto* expected = all.find(AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(expected);
  for (const stop_case& c : cases) {
    // Each case gets a fresh writer, so one case's stop request cannot carry over to the next.
    auto writer = std::make_shared<disk_writer>(options);
    set_disk_writer(writer);
    // Recording, with no split due.
    config.recording = 1;
    config.slow = 0;
    until_end_of_file::bytes().clear();
    until_end_of_file::ends() = 0;
    set_muxer_write_callback(output_ts, &until_end_of_file::write);
    muxer_slot slot;
    slot.configure(clip_config(output_ts, c.stream));
    for (size_t i = 0; i < stop_at; ++i) write_frame(slot, long_clip().frames[i]);
    // Requests the stop; the slot's next write on stream 0 must flush and end the file.
    writer->end_recording();
    if (c.overflow) {
      config.recording = 0;  // what an overflow does
      config.slow = 1;
    }
    // Writing the rest of the clip gives stream 0 the next write at which the stop takes effect.
    write_from(slot, long_clip(), stop_at);
    slot.close();
    set_muxer_write_callback(output_ts, nullptr);
    EXPECT_EQ(until_end_of_file::ends(), c.end_of_file_chunks) << "stream " << c.stream << " overflow " << c.overflow;
    // Only stream 0 without overflow has an end-of-file chunk to check against the reference run.
    if (c.stream != 0 || c.overflow) continue;
    // The end request has been consumed by the slot's end-of-file chunk.
    EXPECT_FALSE(disk_writer::end_requested());
    const auto& before_end = until_end_of_file::bytes();
    // The cut falls on a whole TS packet.
    EXPECT_EQ(before_end.size() % 188, 0u);
    const auto got = media_fixture::demux_bytes(before_end, "mpegts");
    const auto* video = got.find(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->packets, expected->packets) << "every frame written before the stop";
    EXPECT_EQ(video->bytes, expected->bytes) << "the last one whole";
  }
  set_disk_writer(nullptr);
  config.recording = 0;
  config.exist = 0;
  config.slow = 0;
  config.last_split_time = 0;
}

TEST(muxer_slot, a_disabled_slot_refuses_video_and_drops_audio_and_data) {
  muxer_slot slot;
  muxer_config cfg = clip_config(output_ts);
  cfg.enable = 0;
  slot.configure(cfg);
  const media_fixture::frame* audio = nullptr;
  // Keeps the first audio frame; later audio frames leave the pointer unchanged.
  for (const auto& f : clip().frames) audio = (!audio && f.audio) ? &f : audio;
  ASSERT_TRUE(audio);
  const auto size = static_cast<uint32_t>(audio->data.size());
  // A disabled slot refuses video with -1, yet returns 0 for audio and data while opening nothing.
  EXPECT_EQ(write_parameter_sets(slot), -1);
  EXPECT_EQ(slot.write_audio(audio->data.data(), size, audio->time_stamp), 0);
  EXPECT_EQ(slot.write_data(audio->data.data(), size), 0);
  EXPECT_FALSE(slot.is_open());
}

TEST(muxer_slot, audio_specific_config_follows_the_codec_rate_and_channels) {
  struct asc_case {
    int codec, rate, channels;
    uint8_t byte0, byte1;
  };
  const asc_case cases[] = {
      {muxer_code::aac_lc, 44100, 2, 0x12, 0x10},
      {muxer_code::eaac, 48000, 2, 0x13, 0x10},
      {muxer_code::eaac_plus, 48000, 2, 0x13, 0x08},
      {muxer_code::aac_lc, 48000, 2, 0x11, 0x90},
      {muxer_code::aac_lc, 96000, 1, 0x10, 0x08},
  };
  for (const asc_case& c : cases) {
    uint8_t asc[2] = {};
    // Fills both bytes of asc from the codec, rate and channel count.
    make_audio_specific_config(c.codec, c.rate, c.channels, asc);
    EXPECT_EQ(asc[0], c.byte0) << c.codec << " " << c.rate;
    EXPECT_EQ(asc[1], c.byte1) << c.codec << " " << c.rate;
  }
  // Each rate maps to its position in the AAC sampling-frequency table. 1234 is not in the table
  // and gets 0, the same index as 96000.
  const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350, 1234};
  const int indexes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0};
  for (size_t i = 0; i < sizeof rates / sizeof rates[0]; ++i) EXPECT_EQ(aac_sampling_index(rates[i]), indexes[i]);
}
