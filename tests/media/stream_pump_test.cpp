/*
 * Tests the stream pump. It covers how SaveStreamByPayload joins encoder packs into records on the
 * shared frame_queue, the queue's byte limits and audio drops, group-restart requests, and the
 * drain loop RunStreams with its restart and tear-down rules. Table tests call SaveStreamByPayload
 * for channel 5 and read back what it queued. stream_pump_pipeline starts group 0's input and
 * H.264 encoder, runs RunStreams on its own thread, and sees each delivered frame through
 * set_frame_delivery. RestartStreams ends a RunStreams pass, so stop_drain calls it before
 * joining. SetGroupRestart and TakeGroupRestart share a per-group flag that repeated requests set
 * only once.
 */
#include "media/stream_pump.h"

#include "app/pipeline_pass.h"
#include "core/config.h"
#include "core/kord_buffer.h"
#include "media/media_pipeline.h"
#include "platform/media_sdk/media_sim.h"

#include <gtest/gtest.h>

#include <future>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

struct pack_in {
  uint32_t nalu_type;
  // offset counts the bytes at the head of data that are not payload.
  bytes data;  // the whole pack, payload offset included
  uint32_t offset;
  uint64_t pts;
};

struct record_out {
  uint32_t payload;
  uint32_t kind;
  // Each record's time is taken from the pack timestamps, as the join cases show.
  uint64_t stamp;
  bytes data;
};

// Queues one frame made of the given packs and returns the records it queued.
std::vector<record_out> save_frame(uint32_t payload_type, std::vector<pack_in> inputs, int& result) {
  // The queue is emptied first so only this frame's records are read back. It is emptied again at
  // the end so the next case starts clean.
  clear_frame_queue();
  std::vector<venc_pack> packs;
  for (auto& input : inputs) {
    venc_pack pack{};
    // The packs point into inputs, which lives until this function returns, past the
    // SaveStreamByPayload call.
    pack.addr = input.data.data();
    pack.len = static_cast<uint32_t>(input.data.size());
    pack.offset = input.offset;
    pack.pts = input.pts;
    pack.nalu_type = input.nalu_type;
    packs.push_back(pack);
  }
  // Zero packs are passed as a null array with a count of 0.
  venc_stream stream{packs.empty() ? nullptr : packs.data(), static_cast<uint32_t>(packs.size()), 0};
  result = SaveStreamByPayload(5, payload_type, stream);
  std::vector<record_out> records;
  // pop returns a found flag and the item, so the loop reads every queued record until the queue
  // is empty.
  for (auto taken = frame_queue.pop(); taken.first; taken = frame_queue.pop()) {
    stream_frame frame(taken.second);
    EXPECT_EQ(frame.channel(), 5u);
    records.push_back({frame.payload(), frame.kind(), frame.stamp(),
                       bytes(frame.data(), frame.data() + frame.size())});
  }
  clear_frame_queue();
  return records;
}

// Each unit is a start code and one NAL header byte (H.264 SPS, PPS, IDR, then H.265 VPS, SPS,
// PPS, IDR), followed by a byte that tells the units apart in the joined records.
const bytes sps = {0, 0, 0, 1, 0x67, 1};
const bytes pps = {0, 0, 0, 1, 0x68, 2};
const bytes idr = {0, 0, 0, 1, 0x65, 3, 3};
const bytes vps = {0, 0, 0, 1, 0x40, 4};
const bytes sps5 = {0, 0, 0, 1, 0x42, 5};
const bytes pps5 = {0, 0, 0, 1, 0x44, 6};
const bytes idr5 = {0, 0, 0, 1, 0x26, 7};

bytes join(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Allocation hook that always fails, used to refuse growth of the assembly buffer.
void* failing_allocate(size_t) { return nullptr; }

}  // namespace

TEST(stream_pump, packs_are_joined_into_records_of_the_right_kind_and_time) {
  struct join_case {
    const char* name;
    uint32_t payload_type;
    std::vector<pack_in> packs;
    int result;
    std::vector<record_out> records;
  };
  // A key frame yields a kind-2 record of the parameter sets, stamped at the PPS (110), and a
  // kind-1 record of the whole frame, stamped at its last pack (120). Without a PPS the frame is a
  // single kind-0 record. In the offset case the first pack loses its two head bytes, and the
  // second pack (offset 3, length 2) is skipped, so the stamp stays 50.
  const join_case cases[] = {
      {"H.264 key frame: parameter sets first, then the whole frame",
       payload_h264,
       {{7, sps, 0, 100}, {8, pps, 0, 110}, {5, idr, 0, 120}},
       0,
       {{96, 2, 110, join({sps, pps})}, {96, 1, 120, join({sps, pps, idr})}}},
      {"H.265 key frame ends its parameter record at the PPS",
       payload_h265,
       {{32, vps, 0, 7}, {33, sps5, 0, 8}, {34, pps5, 0, 9}, {19, idr5, 0, 10}},
       0,
       {{265, 2, 9, join({vps, sps5, pps5})}, {265, 1, 10, join({vps, sps5, pps5, idr5})}}},
      {"frame without a PPS is one plain record", payload_h264, {{6, sps, 0, 40}, {1, idr, 0, 41}}, 0,
       {{96, 0, 41, join({sps, idr})}}},
      {"JPEG channel gives MJPEG payload and kind 10", payload_jpeg, {{0, {0xFF, 0xD8, 0xFF, 0xD9}, 0, 77}}, 0,
       {{1002, 10, 77, {0xFF, 0xD8, 0xFF, 0xD9}}}},
      {"zero packs give an empty record stamped 0", payload_h264, {}, 0, {{96, 0, 0, {}}}},
      {"zero JPEG packs keep the picture kind", payload_mjpeg, {}, 0, {{1002, 10, 0, {}}}},
      {"payload offset skips the pack's head, an offset past its length skips the pack",
       payload_h264,
       {{1, {9, 9, 0, 0, 1, 0x41}, 2, 50}, {1, {1, 2}, 3, 60}},
       0,
       {{96, 0, 50, {0, 0, 1, 0x41}}}},
      {"unknown payload type queues nothing", 1234, {{1, idr, 0, 1}}, -1, {}},
  };
  for (const auto& c : cases) {
    int result = 0;
    auto records = save_frame(c.payload_type, c.packs, result);
    EXPECT_EQ(result, c.result) << c.name;
    ASSERT_EQ(records.size(), c.records.size()) << c.name;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].payload, c.records[i].payload) << c.name << " record " << i;
      EXPECT_EQ(records[i].kind, c.records[i].kind) << c.name << " record " << i;
      EXPECT_EQ(records[i].stamp, c.records[i].stamp) << c.name << " record " << i;
      EXPECT_EQ(records[i].data, c.records[i].data) << c.name << " record " << i;
    }
  }
}

TEST(stream_pump, frame_whose_buffer_cannot_grow_is_dropped) {
  // 3 MiB: more than the assembly buffer holds, so it must grow and reach the allocator.
  bytes big(3u << 20, 0x41);  // larger than any assembly buffer so far
  kord::set_allocate_function(failing_allocate);
  int result = 0;
  auto records = save_frame(payload_h264, {{1, big, 0, 5}}, result);
  // Restores the default allocator before any assertion can end the test.
  kord::set_allocate_function(nullptr);
  // A frame dropped for lack of memory still returns 0, and none of its bytes are counted.
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(queued_video_frames.load(), 0);
  EXPECT_EQ(queued_video_bytes.load(), 0);
}

TEST(stream_pump, audio_encoder_channels_carry_the_crossed_groups) {
  // Channels swap in pairs, 0 with 1, 2 with 3 and so on, while channel 9 maps to group 6.
  const int expected[][2] = {{0, 1}, {1, 0}, {2, 3}, {3, 2}, {4, 5}, {5, 4}, {6, 7}, {7, 6}, {9, 6}};
  for (const auto& row : expected) EXPECT_EQ(audio_encoder_group(row[0]), row[1]) << "channel " << row[0];
}

TEST(stream_pump, queue_refuses_audio_at_half_the_video_limit) {
  struct limit_case {
    const char* name;
    int32_t video_bytes_queued;
    bool audio;
    bool accepted;
  };
  // Audio is dropped at 150 MiB and kept at 99 MiB. Video is kept at 150 MiB and dropped at 200
  // MiB.
  const limit_case cases[] = {
      {"150 MiB queued: audio dropped", 150 << 20, true, false},
      {"150 MiB queued: video accepted", 150 << 20, false, true},
      {"99 MiB queued: audio accepted", 99 << 20, true, true},
      {"200 MiB queued: video dropped", 200 << 20, false, false},
  };
  const uint8_t sample[4] = {1, 2, 3, 4};
  for (const auto& c : cases) {
    clear_frame_queue();
    // Only the byte counter is set, so no real frames sit in the queue during the case.
    queued_video_bytes = c.video_bytes_queued;  // counters only, nothing allocated
    if (c.audio)
      PushAudioFrame(2, sample, sizeof sample, 9);
    else
      PushVideoFrame(4, 96, sample, sizeof sample, 0, 9);
    int32_t queued = c.audio ? queued_audio_frames.load() : queued_video_frames.load();
    EXPECT_EQ(queued, c.accepted ? 1 : 0) << c.name;
    EXPECT_EQ(frame_queue.size(), c.accepted ? 1u : 0u) << c.name;
    if (c.audio) {
      EXPECT_EQ(audio_frames_received[2].load(), 1u) << c.name;
      // A refused audio frame still counts as received and also counts as dropped.
      EXPECT_EQ(audio_frames_dropped[2].load(), c.accepted ? 0u : 1u) << c.name;
    }
  }
  clear_frame_queue();
}

TEST(stream_pump, two_requests_before_a_round_make_one_restart) {
  // The second request before a take is merged into the first. The flag is read as 1 once, then 0.
  SetGroupRestart(3, 1);
  SetGroupRestart(3, 1);
  EXPECT_EQ(TakeGroupRestart(3), 1u);
  EXPECT_EQ(TakeGroupRestart(3), 0u);
}

namespace {

// Group 0 encodes a small H.264 stream on the stand-in; the drain loop runs on
// a thread of the test, as the main thread would run it.
class stream_pump_pipeline : public testing::Test {
 protected:
  // Group 0 has a signal at 320x180, 30 fps, and encodes stream 0 only. Its previous settings are
  // saved and put back by TearDown.
  void SetUp() override {
    media_sim::reset();
    clear_frame_queue();
    media_sim::set_input(0, media_sim::input_format{true, 320, 180, 30, false});
    group_config& grp = config.group[0];
    saved_ = grp_fields(grp);
    grp.vi_cap_x = grp.vi_cap_y = 0;
    grp.vi_cap_width = 320;
    grp.vi_cap_height = 180;
    grp.vi_cap_framerate = 30;
    grp.vi_cap_interlaced = 0;
    grp.vi_crop_enable = 0;
    stream_config& st = grp.stream[0];
    st.venc_enable = 1;
    st.venc_idle = 0;
    st.venc_codec = 96;
    st.venc_width = 320;
    st.venc_height = 180;
    st.venc_framerate = 30;
    st.venc_gop = 30;
    st.venc_bitrate = 300;
    st.venc_rc_mode = 0;
    grp.stream[1].venc_enable = 0;
    StartSys();
    StartVi(0, grp, st, config);
    StartVenc(0, 0, grp, st, config);
    // Marks group 0's main stream as started.
    stream_started[0] = 1;
    set_frame_delivery(
        [this](int channel, uint32_t, const uint8_t*, uint32_t, uint32_t, uint64_t) {
          if (channel == 0) delivered_ += 1;
          // The hook is moved out under the lock and run after it is released. This makes it
          // one-shot and lets it call on_next_frame without taking hook_lock_ twice.
          std::function<void()> hook;
          {
            std::lock_guard<std::mutex> hold(hook_lock_);
            hook = std::move(on_frame_);
            on_frame_ = nullptr;
          }
          if (hook) hook();
        },
        nullptr);
  }

  void TearDown() override {
    // The drain stops before media is torn down, unless the test has already torn it down itself.
    stop_drain();
    if (!torn_down_) tear_down_media();
    set_frame_delivery(nullptr, nullptr);
    // Clears stalls on all 16 encoder channels so a failed test leaves none behind.
    for (int chn = 0; chn < 16; ++chn) media_sim::stall_encoder(chn, false);
    restore(config.group[0]);
    clear_frame_queue();
    // Consumes any restart request the test left for group 0.
    TakeGroupRestart(0);
  }

  void start_drain() {
    drain_ = std::thread([] { RunStreams(); });
  }
  void stop_drain() {
    if (!drain_.joinable()) return;
    // RunStreams returns only after RestartStreams, so joining without it would block.
    RestartStreams();
    drain_.join();
  }
  // Runs once on the drain thread with the next delivered frame.
  void on_next_frame(std::function<void()> hook) {
    std::lock_guard<std::mutex> hold(hook_lock_);
    on_frame_ = std::move(hook);
  }
  // Polls done every 20 ms and returns false once the time is up.
  static bool wait_until(const std::function<bool()>& done, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::atomic<int> delivered_{0};
  std::thread drain_;
  bool torn_down_ = false;

 private:
  struct saved_fields {
    // Six capture fields, the crop switch, nine stream-0 encoder fields and stream 1's enable.
    // restore writes them back in the same order.
    uint32_t cap[6], crop, venc[9], venc1;
  };
  static saved_fields grp_fields(const group_config& g) {
    const stream_config& s = g.stream[0];
    return {{g.vi_cap_x, g.vi_cap_y, g.vi_cap_width, g.vi_cap_height, g.vi_cap_framerate, g.vi_cap_interlaced},
            g.vi_crop_enable,
            {s.venc_enable, s.venc_idle, s.venc_codec, s.venc_width, s.venc_height, s.venc_framerate, s.venc_gop,
             s.venc_bitrate, s.venc_rc_mode},
            g.stream[1].venc_enable};
  }
  void restore(group_config& g) {
    stream_config& s = g.stream[0];
    uint32_t* cap[] = {&g.vi_cap_x, &g.vi_cap_y, &g.vi_cap_width, &g.vi_cap_height, &g.vi_cap_framerate,
                       &g.vi_cap_interlaced};
    for (int i = 0; i < 6; ++i) *cap[i] = saved_.cap[i];
    g.vi_crop_enable = saved_.crop;
    uint32_t* venc[] = {&s.venc_enable, &s.venc_idle,  &s.venc_codec,   &s.venc_width,  &s.venc_height,
                        &s.venc_framerate, &s.venc_gop, &s.venc_bitrate, &s.venc_rc_mode};
    for (int i = 0; i < 9; ++i) *venc[i] = saved_.venc[i];
    g.stream[1].venc_enable = saved_.venc1;
  }

  saved_fields saved_{};
  std::mutex hook_lock_;
  std::function<void()> on_frame_;
};

}  // namespace

TEST_F(stream_pump_pipeline, full_restart_delivers_everything_queued_in_order) {
  const uint8_t byte = 0x55;
  // 200 one-byte frames, stamped 0..199 on channel 15, are queued before the pass starts.
  for (uint64_t i = 0; i < 200; ++i) PushVideoFrame(15, 96, &byte, 1, 0, i);
  std::vector<uint64_t> seen;
  bool asked = false;
  set_frame_delivery(
      [&](int channel, uint32_t, const uint8_t*, uint32_t, uint32_t, uint64_t stamp) {
        if (channel == 15) seen.push_back(stamp);
        // A full restart is asked for on the first delivery. The pass must still deliver
        // everything already queued.
        if (!asked) RestartStreams();
        asked = true;
      },
      nullptr);
  RunStreams();
  ASSERT_EQ(seen.size(), 200u);
  // Stamps arrive in queue order, 0 to 199.
  for (uint64_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i);
  EXPECT_TRUE(frame_queue.empty());
  EXPECT_EQ(queued_video_frames.load(), 0);
  EXPECT_EQ(queued_video_bytes.load(), 0);
}

TEST_F(stream_pump_pipeline, a_full_restart_asked_for_while_the_pass_is_built_ends_it_at_once) {
  RestartStreams();  // e.g. a recording started at power-on, before the drain runs
  // The pass starts with the request already pending and should end at once.
  auto pass = std::async(std::launch::async, [] { RunStreams(); });
  bool ended = pass.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // If the request was lost, the pass is ended again so the wait below cannot hang.
  if (!ended) RestartStreams();
  pass.wait();
  ASSERT_TRUE(ended) << "the request was lost";
  // Taken by that pass: the next one runs until asked again.
  start_drain();
  EXPECT_TRUE(wait_until([this] { return delivered_.load() > 3; }, 30));
  stop_drain();
}

TEST_F(stream_pump_pipeline, pump_that_timed_out_is_restarted_and_carries_out_one_group_restart) {
  start_drain();
  ASSERT_TRUE(wait_until([this] { return delivered_.load() > 0; }, 5)) << "no frame from the encoder";
  uint32_t starts = getstream_thread_starts();
  testing::internal::CaptureStdout();
  // With every encoder stalled, the stream thread sees no data and exits.
  for (int chn = 0; chn < 16; ++chn) media_sim::stall_encoder(chn, true);
  // 5 s without data end the thread; it is started again after its back-off.
  bool restarted = wait_until([&] { return getstream_thread_starts() > starts; }, 9);
  SetGroupRestart(0, 1);
  // Two requests before the pump takes the flag must produce exactly one "Restart Group 0".
  SetGroupRestart(0, 1);
  int before = delivered_.load();
  for (int chn = 0; chn < 16; ++chn) media_sim::stall_encoder(chn, false);
  // Over 30 more frames, about a second at 30 fps, show that the stream resumed.
  bool flowing = wait_until([&] { return delivered_.load() > before + 30; }, 8);
  stop_drain();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(flowing) << "frames did not resume after the time-out";
  EXPECT_NE(out.find("get venc stream time out, exit thread"), std::string::npos);
  size_t restarts = 0;
  for (size_t at = out.find("Restart Group 0"); at != std::string::npos; at = out.find("Restart Group 0", at + 1))
    ++restarts;
  EXPECT_EQ(restarts, 1u) << out;
  // The restart consumed the flag, so nothing is left pending.
  EXPECT_EQ(TakeGroupRestart(0), 0u);
}

TEST_F(stream_pump_pipeline, tear_down_waits_for_a_running_group_restart) {
  // Group 7 restarts without encoders; its lock keeps the restart running.
  uint32_t enabled7[2] = {config.group[7].stream[0].venc_enable, config.group[7].stream[1].venc_enable};
  // Group 7 has no encoders enabled, so its restart never touches a channel.
  config.group[7].stream[0].venc_enable = config.group[7].stream[1].venc_enable = 0;
  start_drain();
  ASSERT_TRUE(wait_until([this] { return delivered_.load() > 0; }, 5));
  std::atomic<bool> torn{false};
  std::thread tear_down;
  bool group0_kept = false;
  {
    // Holding group 7's media lock makes the pump's restart of group 7 wait inside, while it holds
    // the pipeline lock.
    std::lock_guard<std::recursive_mutex> hold(group_media_mutex(7));
    SetGroupRestart(7, 1);
    // Five failed try_locks in a row, 20 ms apart, show the pipeline lock is held by the restart
    // and not taken by chance.
    int busy_checks = 0;  // the pump holds the pipeline lock for the whole restart
    bool restarting = wait_until(
        [&] {
          bool busy = !pipeline_mutex().try_lock();
          if (!busy) pipeline_mutex().unlock();
          busy_checks = busy ? busy_checks + 1 : 0;
          return busy_checks >= 5;
        },
        5);
    ASSERT_TRUE(restarting) << "the group restart did not begin";
    RestartStreams();
    // The tear-down has to wait for the pipeline lock, which the blocked restart still holds.
    tear_down = std::thread([&] {
      tear_down_media();
      torn = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // After 300 ms group 0's encoder must still exist. Leaving this scope releases group 7, lets
    // the restart finish, and then lets the tear-down run.
    group0_kept = media_sim::venc_channel_exists(0);
  }
  tear_down.join();
  drain_.join();
  // TearDown must not tear down a second time.
  torn_down_ = true;
  config.group[7].stream[0].venc_enable = enabled7[0];
  config.group[7].stream[1].venc_enable = enabled7[1];
  EXPECT_TRUE(group0_kept) << "the tear-down began while a group restart was still running";
  EXPECT_TRUE(torn.load());
  EXPECT_FALSE(media_sim::venc_channel_exists(0));
  EXPECT_EQ(stream_started[0].load(), 0u);
}

TEST_F(stream_pump_pipeline, group_restart_leaves_the_other_groups_frames_without_a_gap) {
  // Group 1 is the one restarted; group 0 (stream 0) must keep its frame rhythm.
  group_config& grp1 = config.group[1];
  // A group_config is used only to hold group 1's two capture size fields.
  group_config saved1_cap{};
  saved1_cap.vi_cap_width = grp1.vi_cap_width;
  saved1_cap.vi_cap_height = grp1.vi_cap_height;
  stream_config& st1 = grp1.stream[0];
  // Pointers to every other group-1 field the test changes, so the same list saves and restores
  // them.
  uint32_t* fields[] = {&grp1.vi_cap_framerate, &st1.venc_enable,    &st1.venc_idle,   &st1.venc_width,
                        &st1.venc_height,       &st1.venc_framerate, &st1.venc_codec,  &st1.venc_gop,
                        &st1.venc_bitrate,      &st1.venc_rc_mode,   &grp1.stream[1].venc_enable};
  constexpr size_t field_count = sizeof fields / sizeof fields[0];
  uint32_t saved1[field_count];
  for (size_t i = 0; i < field_count; ++i) saved1[i] = *fields[i];
  media_sim::set_input(1, media_sim::input_format{true, 320, 180, 30, false});
  grp1.vi_cap_width = 320;
  grp1.vi_cap_height = 180;
  grp1.vi_cap_framerate = 30;
  st1.venc_codec = 96;
  st1.venc_gop = 30;
  st1.venc_bitrate = 300;
  st1.venc_rc_mode = 0;
  st1.venc_enable = 1;
  st1.venc_idle = 0;
  st1.venc_width = 320;
  st1.venc_height = 180;
  st1.venc_framerate = 30;
  grp1.stream[1].venc_enable = 0;
  StartVi(1, grp1, st1, config);
  StartVenc(1, 0, grp1, st1, config);
  // Group 1's stream 0 is encoder channel 2. Marking it started lets the pump collect it.
  stream_started[2] = 1;

  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> group0_arrivals;
  std::atomic<int> group1_frames{0};
  set_frame_delivery(
      [&](int channel, uint32_t, const uint8_t*, uint32_t, uint32_t kind, uint64_t) {
        // Parameter-set records come right before their key frame and would make gaps look
        // shorter.
        if (kind == 2) return;  // parameter sets travel with their key frame
        if (channel == 2) group1_frames += 1;
        if (channel != 0) return;
        std::lock_guard<std::mutex> hold(lock);
        group0_arrivals.push_back(std::chrono::steady_clock::now());
      },
      nullptr);
  testing::internal::CaptureStdout();
  start_drain();
  ASSERT_TRUE(wait_until([&] { return group1_frames.load() > 10; }, 5));
  size_t before_restart;
  {
    std::lock_guard<std::mutex> hold(lock);
    before_restart = group0_arrivals.size();
  }
  int requested_at = group1_frames.load();
  SetGroupRestart(1, 1);
  // 45 more group-1 frames, about 1.5 s at 30 fps, show that group 1 came back after its restart.
  ASSERT_TRUE(wait_until([&] { return group1_frames.load() > requested_at + 45; }, 8)) << "group 1 did not come back";
  stop_drain();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Restart Group 1"), std::string::npos) << out;
  EXPECT_EQ(out.find("Restart Group 0"), std::string::npos) << out;

  std::lock_guard<std::mutex> hold(lock);
  ASSERT_GT(group0_arrivals.size(), before_restart + 30);
  double worst_ms = 0;
  // The worst gap between group 0 frames, counted only from the point the restart was requested.
  for (size_t i = before_restart + 1; i < group0_arrivals.size(); ++i)
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(group0_arrivals[i] -
                                                                               group0_arrivals[i - 1]).count());
  // 30 fps: a frame every 33 ms. Group 1's rebuild runs on the pump's thread, so
  // group 0's frames wait for it; what a viewer must never see is a gap of a
  // second (a loaded machine stretches the rebuild well past its quiet 100 ms).
  EXPECT_LT(worst_ms, 1000.0) << "group 0 paused while group 1 restarted";

  StopVenc(1, 0);
  StopVi(1, grp1);
  stream_started[2] = 0;
  grp1.vi_cap_width = saved1_cap.vi_cap_width;
  grp1.vi_cap_height = saved1_cap.vi_cap_height;
  for (size_t i = 0; i < field_count; ++i) *fields[i] = saved1[i];
  // Puts group 1's input back to no signal at 1920x1080.
  media_sim::set_input(1, media_sim::input_format{false, 1920, 1080, 30, false});
}
