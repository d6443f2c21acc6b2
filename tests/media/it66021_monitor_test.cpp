/*
 * Tests the monitor that receives IT66021 input format reports as netlink datagrams and writes
 * them into the group capture settings. on_format normalises a report: field sizes become
 * interlaced frames, frame rates snap to fixed values and audio is stored as 48000. It requests a
 * restart of that group only when the stored format changes. parse_report and
 * hdmi_report_sender_ok decide which datagrams and senders count. Later tests run the monitor's
 * socket against media_sim inputs, and the pipeline fixture encodes groups 0 and 1 to show that a
 * format change restarts only its own group.
 */
#include "media/it66021_monitor.h"

#include "app/pipeline_pass.h"
#include "core/config.h"
#include "media/media_pipeline.h"
#include "delivery/muxer_manager.h"
#include "media/stream_pump.h"
#include "platform/hdmi_reports.h"
#include "platform/media_sdk/media_sim.h"
#include "platform/media_sdk_decode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Polls every 10 ms and returns false only on timeout, so callers can clean up before they assert.
bool wait_until(const std::function<bool()>& done, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The same snapshot as in the parser tests, plus the audio input rate.
struct capture {
  uint32_t signal, width, height, rate, interlaced, ai_rate;
  bool operator==(const capture& o) const {
    return signal == o.signal && width == o.width && height == o.height && rate == o.rate &&
           interlaced == o.interlaced && ai_rate == o.ai_rate;
  }
};

std::ostream& operator<<(std::ostream& out, const capture& c) {
  return out << "{signal " << c.signal << ", " << c.width << "x" << c.height << (c.interlaced ? "i" : "p") << "@"
             << c.rate << ", audio " << c.ai_rate << "}";
}

capture capture_of(int group) {
  const group_config& g = config.group[group];
  return {g.signal_present, g.vi_cap_width, g.vi_cap_height, g.vi_cap_framerate, g.vi_cap_interlaced,
          g.ai_samplerate};
}

// Takes each group's pending restart flag in group order, so one call both checks and clears them.
std::vector<uint32_t> take_restarts() {
  std::vector<uint32_t> out;
  for (int g = 0; g < 8; ++g) out.push_back(TakeGroupRestart(g));
  return out;
}

// Builds the expected restart vector: a 1 for the given group only, or all zeros for -1.
std::vector<uint32_t> only_group(int group) {
  std::vector<uint32_t> out(8, 0);
  if (group >= 0) out[size_t(group)] = 1;
  return out;
}

// The words follow the field order of input_format_message, as the cases below use it.
std::vector<uint8_t> report(std::vector<uint32_t> words) {
  return platform::make_hdmi_report(words.data());
}

class it66021_monitor_settings : public testing::Test {
 protected:
  void SetUp() override {
    set_config_defaults();
    normalize_config();
    take_restarts();
  }
  void TearDown() override {
    it66021_monitor::instance().stop();
    set_config_defaults();
    take_restarts();
  }
  // Starts the monitor and waits until its socket takes datagrams and the
  // receiver's reports of the inputs locked at the start are handled.
  static void start_monitor() {
    it66021_monitor::instance().start();
    const uint8_t probe = 0;  // too short for a report: dropped
    ASSERT_TRUE(wait_until([&] { return platform::send_hdmi_datagram(&probe, 1); }, 5)) << "monitor socket";
    ASSERT_TRUE(wait_until([] { return inputs_known(); }, 5)) << "the locked inputs were not reported";
    // The initial reports requested restarts for the locked groups. They are taken here so each
    // test sees only its own.
    take_restarts();
  }
  // Every group that media_sim shows as locked must already have a matching width and a set signal
  // word. Unlocked groups are not checked.
  static bool inputs_known() {
    for (int g = 0; g < 8; ++g) {
      media_sim::input_format in = media_sim::get_input(g);
      if (in.signal && (config.group[g].vi_cap_width != in.width || config.group[g].signal_present == 0)) return false;
    }
    return true;
  }
};

}  // namespace

TEST_F(it66021_monitor_settings, reported_format_is_normalised_into_the_group_and_restarts_it_once) {
  struct format_case {
    const char* name;
    input_format_message message;
    uint32_t field_to_frame;
    capture expected;
    int restarted;  // group, -1 for none
  };
  // Traces: 1920x540 at 60 is a field, so it is stored as 1920x1080 interlaced at 30, and 44100
  // audio is stored as 48000. With field_to_frame the rate stays 60. 640x240 with the interlaced
  // flag doubles to 480, and 59 ends at 30. Group 3's defaults already hold 1920x1080p30.
  const format_case cases[] = {
      {"field size 1920x540 is interlaced 1080 at half the rate", {2, 1920, 540, 60, 0, 0, 44100}, 0,
       {1, 1920, 1080, 30, 1, 48000}, 2},
      {"field_to_frame keeps the field rate", {2, 1920, 540, 60, 0, 0, 48000}, 1, {1, 1920, 1080, 60, 1, 48000}, 2},
      {"interlaced flag of the message on another size", {6, 640, 240, 59, 1, 0, 0}, 0, {1, 640, 480, 30, 1, 48000}, 6},
      {"59 counts as 60", {1, 1280, 720, 59, 0, 0, 0}, 0, {1, 1280, 720, 60, 0, 48000}, 1},
      {"24 counts as 30", {1, 640, 360, 24, 0, 0, 0}, 0, {1, 640, 360, 30, 0, 48000}, 1},
      {"25 counts as 30", {1, 640, 360, 25, 0, 0, 0}, 0, {1, 640, 360, 30, 0, 48000}, 1},
      {"50 stays 50", {1, 640, 360, 50, 0, 0, 0}, 0, {1, 640, 360, 50, 0, 48000}, 1},
      {"120 counts as 75", {1, 640, 360, 120, 0, 0, 0}, 0, {1, 640, 360, 75, 0, 48000}, 1},
      {"the format already set requests nothing", {3, 1920, 1080, 30, 0, 0, 0}, 0, {1, 1920, 1080, 30, 0, 48000}, -1},
      {"width 0 only clears the signal word", {4, 0, 720, 60, 0, 0, 0}, 0, {0, 1920, 1080, 30, 0, 48000}, -1},
  };
  for (const auto& c : cases) {
    set_config_defaults();
    // field_to_frame is set before normalize_config so the normalised config carries it.
    config.field_to_frame = c.field_to_frame;
    normalize_config();
    testing::internal::CaptureStdout();
    it66021_monitor::instance().on_format(c.message);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(capture_of(int(c.message.group)), c.expected) << c.name;
    EXPECT_EQ(take_restarts(), only_group(c.restarted)) << c.name;
    if (c.restarted >= 0) {
      // Each restart is also logged with its group number.
      EXPECT_NE(out.find("Request Reset Group " + std::to_string(c.restarted)), std::string::npos) << c.name << out;
    }
  }
}

TEST_F(it66021_monitor_settings, same_report_twice_requests_one_restart_and_printed_line_shows_the_class) {
  testing::internal::CaptureStdout();
  // 1280x360 at 50 is a field size and is stored as 1280x720 interlaced at 25. The repeated report
  // then matches what is stored, so only the first one restarts the group.
  it66021_monitor::instance().on_format({5, 1280, 360, 50, 0, 0, 0});
  EXPECT_EQ(take_restarts(), only_group(5));
  it66021_monitor::instance().on_format({5, 1280, 360, 50, 0, 0, 0});
  EXPECT_EQ(take_restarts(), only_group(-1));
  std::string out = testing::internal::GetCapturedStdout();
  // The log line keeps the format as reported, per field, not as stored.
  EXPECT_NE(out.find("5.v:1280x360i@50 a:48000"), std::string::npos) << out;
  EXPECT_EQ(capture_of(5), (capture{1, 1280, 720, 25, 1, 48000}));
}

TEST_F(it66021_monitor_settings, audio_rate_other_than_48000_counts_as_a_change_unless_the_input_is_1) {
  // The stored 44100 differs from 48000 and aenc_input is 0, so the report restarts group 0 and
  // leaves 48000 stored.
  config.group[0].ai_samplerate = 44100;
  config.group[0].aenc_input = 0;
  it66021_monitor::instance().on_format({0, 1920, 1080, 30, 0, 0, 44100});
  EXPECT_EQ(take_restarts(), only_group(0));
  EXPECT_EQ(config.group[0].ai_samplerate, 48000u);
}

TEST_F(it66021_monitor_settings, groups_above_7_are_ignored_even_when_negative_as_signed) {
  std::vector<capture> before;
  for (int g = 0; g < 8; ++g) before.push_back(capture_of(g));
  // 0xFFFFFFFF and 0x80000000 are negative as int32, and both must be ignored just as 8 is.
  for (uint32_t group : {8u, 0xFFFFFFFFu, 0x80000000u})
    it66021_monitor::instance().on_format({group, 640, 360, 30, 0, 0, 0});
  for (int g = 0; g < 8; ++g) EXPECT_EQ(capture_of(g), before[size_t(g)]) << "group " << g;
  EXPECT_EQ(take_restarts(), only_group(-1));
}

// A datagram counts only if its netlink header's length covers the report words and fits inside
// the datagram. Trailing padding is allowed; error and done message types are not.
TEST(it66021_monitor_reports, only_whole_reports_with_a_matching_header_are_read) {
  auto good = report({3, 1280, 720, 60, 0, 0, 48000});
  auto with_length = [&](uint32_t length) {
    auto d = good;
    // The first four bytes are the header's length field and the next two its type, as in
    // nlmsghdr.
    std::memcpy(d.data(), &length, 4);
    return d;
  };
  auto with_type = [&](uint16_t type) {
    auto d = good;
    std::memcpy(d.data() + 4, &type, 2);
    return d;
  };
  auto padded = good;
  padded.resize(good.size() + 4, 0);
  struct datagram_case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
  };
  const datagram_case cases[] = {
      {"a whole report", good, true},
      {"netlink padding after the words", padded, true},
      {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1), false},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 16), false},
      {"header length shorter than the words", with_length(40), false},
      {"header length past the datagram", with_length(48), false},
      {"netlink error message", with_type(NLMSG_ERROR), false},
      {"netlink done message", with_type(NLMSG_DONE), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    input_format_message m;
    EXPECT_EQ(it66021_monitor::parse_report(c.bytes.data(), c.bytes.size(), m), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_TRUE(m.group == 3 && m.width == 1280 && m.height == 720 && m.frame_rate == 60) << c.name;
    }
  }
}

// Only senders with the AF_NETLINK family, port id 0 and a full sockaddr_nl pass. A user process
// has a nonzero pid.
TEST(it66021_monitor_reports, only_the_kernel_may_send_them_on_the_board) {
  struct sender_case {
    const char* name;
    uint16_t family;
    uint32_t pid;
    socklen_t length;
    bool accepted;
  };
  const sender_case cases[] = {
      {"the kernel", AF_NETLINK, 0, sizeof(sockaddr_nl), true},
      {"a user process", AF_NETLINK, 4242, sizeof(sockaddr_nl), false},
      {"another family", AF_UNIX, 0, sizeof(sockaddr_nl), false},
      {"a short address", AF_NETLINK, 0, 4, false},
  };
  for (const auto& c : cases) {
    sockaddr_nl from{};
    from.nl_family = c.family;
    from.nl_pid = c.pid;
    EXPECT_EQ(platform::hdmi_report_sender_ok(from, c.length), c.accepted) << c.name;
  }
}

TEST_F(it66021_monitor_settings, a_starting_monitor_learns_every_locked_input) {
  media_sim::reset();  // group 0 locked on 1280x720p30 from power-on
  media_sim::set_input(5, {true, 640, 360, 60, false});
  it66021_monitor::instance().start();
  // Once caught up, every report the receivers sent as it subscribed is handled.
  bool caught_up = it66021_monitor::instance().wait_caught_up(std::chrono::seconds(5));
  // The values are read before media_sim::reset and checked after it, so a failed ASSERT still
  // leaves the sim reset.
  bool known = config.group[0].vi_cap_width == 1280 && config.group[5].vi_cap_width == 640;
  media_sim::reset();
  ASSERT_TRUE(caught_up);
  ASSERT_TRUE(known);
  EXPECT_EQ(capture_of(0), (capture{1, 1280, 720, 30, 0, 48000}));
  EXPECT_EQ(capture_of(5), (capture{1, 640, 360, 60, 0, 48000}));
  // Groups 0 and 5 were locked at start, and each requested one restart.
  std::vector<uint32_t> restarted = only_group(0);
  restarted[5] = 1;
  EXPECT_EQ(take_restarts(), restarted);
}

TEST_F(it66021_monitor_settings, malformed_datagrams_on_the_socket_change_nothing) {
  start_monitor();
  std::vector<capture> before;
  for (int g = 0; g < 8; ++g) before.push_back(capture_of(g));
  auto good = report({2, 640, 360, 30, 0, 0, 48000});
  // Each of these must be dropped: a report cut by four bytes, groups 8 and 0xFFFFFFFF, and 2000
  // bytes of filler.
  std::vector<std::vector<uint8_t>> malformed = {
      std::vector<uint8_t>(good.begin(), good.end() - 4),
      report({8, 640, 360, 30, 0, 0, 48000}),
      report({0xFFFFFFFF, 640, 360, 30, 0, 0, 48000}),
      std::vector<uint8_t>(2000, 0x5A),  // longer than the receive buffer
  };
  // A header length of 200 runs past the datagram's end.
  auto bad_length = good;
  uint32_t length = 200;
  std::memcpy(bad_length.data(), &length, 4);
  malformed.push_back(bad_length);
  auto oversized = good;
  oversized.resize(1100, 0);  // cut by the 1040-byte buffer
  length = 1100;
  std::memcpy(oversized.data(), &length, 4);
  malformed.push_back(oversized);
  for (const auto& d : malformed) ASSERT_TRUE(platform::send_hdmi_datagram(d.data(), d.size()));
  // A well-formed report last: once it shows, every datagram before it was handled.
  auto sentinel = report({7, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(platform::send_hdmi_datagram(sentinel.data(), sentinel.size()));
  ASSERT_TRUE(wait_until([] { return config.group[7].signal_present == 0; }, 5));
  // The only expected effect is the sentinel's own: group 7 losing its signal.
  before[7].signal = 0;
  for (int g = 0; g < 8; ++g) EXPECT_EQ(capture_of(g), before[size_t(g)]) << "group " << g;
  // Clearing a signal requests no restart, and no malformed datagram got through.
  EXPECT_EQ(take_restarts(), only_group(-1));
}

TEST_F(it66021_monitor_settings, stand_in_reports_a_lock_every_change_and_a_lost_signal) {
  media_sim::reset();
  // Group 3 starts unlocked, so start_monitor waits for no report from it.
  media_sim::set_input(3, {false, 1920, 1080, 30, false});
  start_monitor();
  testing::internal::CaptureStdout();
  media_sim::set_input(3, {true, 640, 360, 30, false});  // locks
  bool locked = wait_until([] { return config.group[3].vi_cap_width == 640; }, 5);
  auto first = take_restarts();
  // 1920x1080 interlaced is reported as 1920x540 fields at 60 and stored as 1080 interlaced at 30.
  media_sim::set_input(3, {true, 1920, 1080, 30, true});  // interlaced: reported per field
  bool changed = wait_until([] { return config.group[3].vi_cap_interlaced == 1; }, 5);
  auto second = take_restarts();
  media_sim::set_signal(3, false);
  bool lost = wait_until([] { return config.group[3].signal_present == 0; }, 5);
  // Output is collected and the sim reset before any ASSERT can end the test early.
  std::string out = testing::internal::GetCapturedStdout();
  media_sim::reset();
  ASSERT_TRUE(locked) << out;
  EXPECT_EQ(first, only_group(3));
  ASSERT_TRUE(changed) << out;
  EXPECT_EQ(second, only_group(3));
  // Losing the signal clears only the signal word. The last size and scan stay stored.
  EXPECT_EQ(capture_of(3), (capture{0, 1920, 1080, 30, 1, 48000}));
  EXPECT_NE(out.find("3.v:1920x540i@60 a:48000"), std::string::npos) << out;
  ASSERT_TRUE(lost);
  EXPECT_EQ(take_restarts(), only_group(-1));
}

namespace {

// Groups 0 and 1 encode 320x180 H.264 on the stand-in; the pump and the drain
// loop run as in a pass, and the monitor watches the receivers.
class it66021_monitor_pipeline : public it66021_monitor_settings {
 protected:
  // Both groups get 320x180 at 30 in the sim and in config before normalize_config, so the
  // encoders start matching their input.
  void SetUp() override {
    it66021_monitor_settings::SetUp();
    media_sim::reset();
    clear_frame_queue();
    for (int g = 0; g < 2; ++g) {
      media_sim::set_input(g, {true, 320, 180, 30, false});
      group_config& grp = config.group[g];
      grp.vi_cap_width = 320;
      grp.vi_cap_height = 180;
      grp.vi_cap_framerate = 30;
      grp.stream[0].venc_bitrate = 300;
      grp.stream[0].venc_gop = 15;
    }
    normalize_config();
    StartSys();
    // Channels 0 and 2 are stream 0 of groups 0 and 1, as stream_started[2 * g] marks them.
    for (auto& started : stream_started) started = 0;
    for (int g = 0; g < 2; ++g) {
      group_config& grp = config.group[g];
      StartVi(g, grp, grp.stream[0], config);
      StartVenc(g, 0, grp, grp.stream[0], config);
      stream_started[2 * g] = 1;
    }
    set_frame_delivery(
        [this](int channel, uint32_t payload, const uint8_t* data, uint32_t size, uint32_t kind, uint64_t) {
          // Parameter frames and every channel other than 0 and 2 are skipped. Each of the two
          // channels has its own decoder.
          if (kind == frame_kind_parameters || (channel != 0 && channel != 2)) return;
          // The callback runs on the drain thread while the test reads last() and frames2(), so
          // both sides take lock_.
          std::lock_guard<std::mutex> hold(lock_);
          rig::decoder& d = channel == 0 ? *decoder0_ : *decoder2_;
          rig::picture picture;
          if (d.decode(std::vector<uint8_t>(data, data + size), picture)) {
            (channel == 0 ? last0_ : last2_) = picture;
            // Only decoded pictures on channel 2, the group that gets restarted, are counted.
            if (channel == 2) frames2_ += 1;
          }
          (void)payload;
        },
        nullptr);
  }
  void TearDown() override {
    // RestartStreams is called before join so that the RunStreams loop on drain_ ends.
    if (drain_.joinable()) {
      RestartStreams();
      drain_.join();
    }
    set_frame_delivery(nullptr, nullptr);
    tear_down_media();
    muxer_manager::instance().stop_all();  // the group restart set group 1's outputs up
    clear_frame_queue();
    media_sim::reset();
    it66021_monitor_settings::TearDown();
  }
  void start_drain() {
    // RunStreams runs the pump and the drain loop on this thread until RestartStreams.
    drain_ = std::thread([] { RunStreams(); });
  }
  rig::picture last(int channel) {
    std::lock_guard<std::mutex> hold(lock_);
    return channel == 0 ? last0_ : last2_;
  }
  int frames2() {
    std::lock_guard<std::mutex> hold(lock_);
    return frames2_;
  }

  std::thread drain_;

 private:
  std::mutex lock_;
  std::unique_ptr<rig::decoder> decoder0_ = std::make_unique<rig::decoder>(payload_h264);
  std::unique_ptr<rig::decoder> decoder2_ = std::make_unique<rig::decoder>(payload_h264);
  rig::picture last0_, last2_;
  int frames2_ = 0;
};

}  // namespace

TEST_F(it66021_monitor_pipeline, format_change_restarts_only_its_group_at_the_new_size) {
  start_monitor();
  testing::internal::CaptureStdout();
  start_drain();
  // Both streams must decode at 320 wide first, so a later width of 640 can only come from a
  // restart.
  bool flowing = wait_until([this] { return last(0).width == 320 && last(2).width == 320; }, 10);
  media_sim::set_input(1, {true, 640, 360, 30, false});
  // Group 1's new 640x360 input must reach channel 2's decoder as 640-wide pictures.
  bool resized = wait_until([this] { return last(2).width == 640; }, 15);
  int after = frames2();
  // More than ten further pictures show that the restarted group keeps encoding.
  bool keeps_going = wait_until([&] { return frames2() > after + 10; }, 10);
  // stdout is read only after the drain thread has joined, so every log line is in.
  RestartStreams();
  drain_.join();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(flowing) << out;
  ASSERT_TRUE(resized) << "group 1 was not restarted at 640x360\n" << out;
  EXPECT_TRUE(keeps_going);
  EXPECT_EQ(last(2).height, 360);
  EXPECT_EQ(last(0).width, 320) << "group 0 changed size";
  EXPECT_NE(out.find("Request Reset Group 1"), std::string::npos) << out;
  EXPECT_NE(out.find("Restart Group 1"), std::string::npos) << out;
  // Group 0 must not be restarted at all.
  EXPECT_EQ(out.find("Restart Group 0"), std::string::npos) << out;
  // The restart also rewrote group 1's stream 0 encoder width.
  EXPECT_EQ(config.group[1].stream[0].venc_width, 640u);
}
