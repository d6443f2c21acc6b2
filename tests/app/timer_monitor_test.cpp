/*
 * Tests the timer_monitor against the media simulator and a sandboxed file system. A fixture
 * starts group 0's video input with a grey user picture and restores its capture settings
 * afterwards. Ticks are driven by hand, and their effects are read from captured stdout, the
 * simulator and the indicators: losing the signal shows the picture, restarts the input at set
 * seconds, and switches the indicator off. Separate tests cover one watchdog byte per tick, the
 * thread's start and stop, the audio indicator, the scheduled reboot minute (run in forked
 * children), and the ICMP checksum.
 */
#include "app/timer_monitor.h"

#include "core/config.h"
#include "app/pipeline_pass.h"
#include "core/utilities.h"
#include "device/indicators.h"
#include "media/media_pipeline.h"
#include "platform/media_sdk/hi_mpi.h"
#include "platform/media_sdk/media_sim.h"
#include "platform/platform.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Group 0's input runs on the stand-in with a grey user picture set; the other
// groups stay down.
class timer_monitor_signal : public testing::Test {
 protected:
  // The simulator is reset first so that no input state from an earlier test is left behind.
  void SetUp() override {
    media_sim::reset();
    media_sim::set_input(0, media_sim::input_format{true, 320, 180, 30, false});
    group_config& grp = config.group[0];
    // Saved in the order width, height, frame rate, interlaced; TearDown restores them by index in
    // the same order.
    saved_ = {grp.vi_cap_width, grp.vi_cap_height, grp.vi_cap_framerate, grp.vi_cap_interlaced};
    grp.vi_cap_width = 320;
    grp.vi_cap_height = 180;
    grp.vi_cap_framerate = 30;
    grp.vi_cap_interlaced = 0;
    grp.signal_present = 1;
    StartSys();
    StartVi(0, grp, grp.stream[0], config);
    // A 64 x 64 YUV 4:2:0 semi-planar frame takes 4096 luma bytes plus 2048 interleaved chroma
    // bytes. Filling every byte with 0x80 gives mid grey with neutral colour.
    picture_.assign(64 * 64 * 3 / 2, 0x80);
    vi_user_pic pic{};
    pic.is_public = 1;
    pic.frame.width = pic.frame.height = 64;
    pic.frame.field = 4;
    pic.frame.pix_format = pixel_format_yuv420_sp;
    pic.frame.virt_addr[0] = picture_.data();
    // The chroma plane starts straight after the 64 * 64 luma bytes.
    pic.frame.virt_addr[1] = picture_.data() + 64 * 64;
    pic.frame.stride[0] = pic.frame.stride[1] = pic.frame.stride[2] = 64;
    // The picture buffer lives in the fixture, so it stays valid for as long as the input may show
    // it.
    ASSERT_EQ(HI_MPI_VI_SetUserPic(0, &pic), HI_SUCCESS);
  }

  void TearDown() override {
    tear_down_media();
    group_config& grp = config.group[0];
    grp.vi_cap_width = saved_[0];
    grp.vi_cap_height = saved_[1];
    grp.vi_cap_framerate = saved_[2];
    grp.vi_cap_interlaced = saved_[3];
    media_sim::reset();
  }

  // Runs one tick and tells whether it restarted group 0's input.
  bool tick_restarts_input(uint32_t n) {
    // A restart is only visible through its log line, so stdout is captured for the tick.
    testing::internal::CaptureStdout();
    timer.tick(n);
    return testing::internal::GetCapturedStdout().find("RestartVi 0\n") != std::string::npos;
  }

  // Waits until group 0's input has delivered a frame since the call.
  static bool wait_for_a_new_frame() {
    uint32_t first = 0, now = 0, rate = 0;
    // The first result is the input's frame figure; the test waits for it to change. Polling stops
    // after 10 seconds, so a stuck input fails the test instead of hanging it.
    GetViInputStat(0, first, rate);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      GetViInputStat(0, now, rate);
      if (now != first) return true;
    }
    return false;
  }

  timer_monitor timer;

 private:
  std::vector<uint32_t> saved_;
  std::vector<uint8_t> picture_;
};

}  // namespace

TEST_F(timer_monitor_signal, lost_signal_shows_the_picture_and_restarts_the_input_until_frames_return) {
  ASSERT_TRUE(wait_for_a_new_frame());
  uint32_t n = 1;
  // Tick numbers keep rising across the whole test, so each tick counts as a new second for the
  // monitor.
  EXPECT_FALSE(tick_restarts_input(n++));
  EXPECT_FALSE(media_sim::user_picture_enabled(0)) << "frames flow: no picture";
  EXPECT_EQ(get_indicator(0), 1);

  // The receiver's report clears the flag, so a frame still in flight counts as none.
  media_sim::set_signal(0, false);
  config.group[0].signal_present = 0;
  std::vector<uint32_t> restarted_at;  // no-signal seconds of each restart
  // Each pass is one no-signal second. The expected list shows the first restart on the third
  // second and then one every five seconds.
  for (uint32_t seconds = 1; seconds <= 14; ++seconds) {
    if (tick_restarts_input(n++)) restarted_at.push_back(seconds);
    if (seconds == 1) {
      EXPECT_TRUE(media_sim::user_picture_enabled(0)) << "the picture shows within one tick";
      EXPECT_EQ(get_indicator(0), 0);
      EXPECT_EQ(config.group[0].nosig_shown, 1u);
    }
  }
  EXPECT_EQ(restarted_at, (std::vector<uint32_t>{3, 8, 13}));

  media_sim::set_signal(0, true);
  config.group[0].signal_present = 1;
  // Waiting for a fresh frame means the next tick sees frames flowing again.
  ASSERT_TRUE(wait_for_a_new_frame());
  EXPECT_FALSE(tick_restarts_input(n++));
  EXPECT_FALSE(media_sim::user_picture_enabled(0)) << "frames are back: picture hidden";
  EXPECT_EQ(get_indicator(0), 1);
  EXPECT_EQ(config.group[0].nosig_shown, 0u);
}

TEST_F(timer_monitor_signal, frames_without_a_reported_signal_still_count_as_no_signal) {
  // The flag is cleared before frames are counted, so flowing frames alone must not count as a
  // signal.
  config.group[0].signal_present = 0;
  ASSERT_TRUE(wait_for_a_new_frame());
  timer.tick(1);
  // The flag is set back so that TearDown finds the fixture's state.
  config.group[0].signal_present = 1;
  EXPECT_TRUE(media_sim::user_picture_enabled(0));
  EXPECT_EQ(get_indicator(0), 0);
}

TEST(timer_monitor, watchdog_gets_one_byte_per_tick) {
  timer_monitor timer;
  size_t before = sandbox::read("/dev/watchdog").size();
  // Four ticks must add exactly four bytes to the sandbox's watchdog file.
  for (uint32_t n = 1; n <= 4; ++n) timer.tick(n);
  EXPECT_EQ(sandbox::read("/dev/watchdog").size(), before + 4);
}

TEST(timer_monitor, thread_stops_and_starts_again) {
  size_t before = sandbox::read("/dev/watchdog").size();
  start_timer_monitor();
  EXPECT_TRUE(timer_monitor::instance().running());
  // A kick at start and one a second later.
  auto kicked_twice = [&] { return sandbox::read("/dev/watchdog").size() >= before + 2; };
  // Polls every 20 ms for up to 10 seconds, so a slow thread fails the expectation below instead
  // of hanging.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !kicked_twice() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop_timer_monitor();
  EXPECT_FALSE(timer_monitor::instance().running());
  size_t after_first = sandbox::read("/dev/watchdog").size();
  EXPECT_GE(after_first, before + 2) << "a kick at start and one per second";
  start_timer_monitor();
  stop_timer_monitor();
  // A start followed at once by a stop still gives at least the kick made at start.
  EXPECT_GE(sandbox::read("/dev/watchdog").size(), after_first + 1);
}

TEST(timer_monitor, audio_indicator_follows_group_0_audio_frames) {
  timer_monitor timer;
  clear_audio_frame_counts();
  // The first tick follows the clear and sets the baseline for the steps below.
  timer.tick(1);
  const struct {
    int frames_before_tick;
    int indicator;
  } steps[] = {{2, 1}, {0, 0}, {1, 1}, {0, 0}};
  uint32_t n = 2;
  for (const auto& step : steps) {
    for (int i = 0; i < step.frames_before_tick; ++i) count_audio_frame(0);
    // Group 1 frames are counted on every step but must never light the group 0 indicator.
    count_audio_frame(1);  // other groups do not light it
    timer.tick(n++);
    EXPECT_EQ(get_indicator8(), step.indicator) << "tick " << n - 1;
  }
  // Ticks do not clear the counts: group 0 collects 2 + 0 + 1 + 0 = 3 frames.
  EXPECT_EQ(get_audio_frame_count(0), 3u);
  clear_audio_frame_counts();
  EXPECT_EQ(get_audio_frame_count(0), 0u);
}

TEST(timer_monitor, scheduled_restart_reboots_only_in_its_minute) {
  // A negative minute means the clock cannot be trusted, so the test is skipped.
  if (get_minutes_of_day() < 0) GTEST_SKIP() << "the clock shows an implausible date";
  uint32_t saved[2] = {config.schedule_restart_enable, config.schedule_restart_time};
  struct restart_case {
    const char* name;
    uint32_t enable;
    int from_now;  // minutes
    bool reboots;
  };
  const restart_case cases[] = {
      {"this minute", 1, 0, true},
      {"another minute", 1, 30, false},
      {"switched off", 0, 0, false},
  };
  // Run again when the clock's minute turned meanwhile: "this minute" was another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int minute = get_minutes_of_day();
    std::vector<bool> rebooted;
    for (const auto& c : cases) {
      config.schedule_restart_enable = c.enable;
      // Adding 1440 (the minutes in a day) as a modulus wraps a target past midnight back to the
      // start of the day.
      config.schedule_restart_time = static_cast<uint32_t>((minute + c.from_now) % 1440);
      sandbox::clear_journal();
      // The emulated reboot ends the process: let a child take it.
      pid_t child = fork();
      if (child == 0) {
        timer_monitor timer;
        timer.five_second_duties();
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      // Every case, the rebooting one included, must leave its child with a normal exit and status
      // 0.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": the child ended with status " << status;
      auto journal = sandbox::journal();
      // A reboot is detected by its command line in the sandbox journal. The journal was cleared
      // before the fork.
      rebooted.push_back(std::find(journal.begin(), journal.end(), "reboot -d 6 &") != journal.end());
    }
    // If the minute changed during the run, the "this minute" case may have aimed at the wrong
    // minute, so the cases are run again.
    if (get_minutes_of_day() != minute) continue;
    for (size_t i = 0; i < rebooted.size(); ++i) EXPECT_EQ(rebooted[i], cases[i].reboots) << cases[i].name;
    break;
  }
  config.schedule_restart_enable = saved[0];
  config.schedule_restart_time = saved[1];
}

TEST(timer_monitor, icmp_checksum_is_the_internet_checksum) {
  const uint8_t rfc1071[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The words 0x0001, 0xf203, 0xf4f5 and 0xf6f7 sum to 0x2ddf0. Folding the carry gives 0xddf0 + 2
  // = 0xddf2, and the checksum is its complement.
  EXPECT_EQ(icmp_checksum(rfc1071, sizeof rfc1071), static_cast<uint16_t>(~0xddf2 & 0xffff));
  const uint8_t odd[] = {0x08, 0x00, 0x01};
  // An odd trailing byte becomes the high byte of a final word: 0x0800 + 0x0100 = 0x0900.
  EXPECT_EQ(icmp_checksum(odd, sizeof odd), static_cast<uint16_t>(~0x0900 & 0xffff));
}
