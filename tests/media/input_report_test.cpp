/*
 * Exercises two byte-at-a-time parsers for text reports of the form
 * "channel,WIDTH*HEIGHT{P,I,B}RATE,#". on_input_report_byte writes the named group's capture
 * fields and never requests a restart. on_format_report_byte writes group 0 and, on a real change,
 * drops stream_loop_running to 0 so every stream restarts. Each case starts from default,
 * normalised config, and all eight groups are compared, so a write to the wrong group fails.
 * TearDown runs one stream loop pass so that a restart a form left pending is consumed.
 */
#include "media/input_report_parser.h"

#include "core/config.h"
#include "media/stream_pump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A snapshot of the five group fields the parsers write, compared as a whole.
struct capture {
  uint32_t signal, width, height, rate, interlaced;
  bool operator==(const capture& o) const {
    return signal == o.signal && width == o.width && height == o.height && rate == o.rate && interlaced == o.interlaced;
  }
};

std::ostream& operator<<(std::ostream& out, const capture& c) {
  return out << "{signal " << c.signal << ", " << c.width << "x" << c.height << (c.interlaced ? "i" : "p") << "@"
             << c.rate << "}";
}

capture capture_of(int group) {
  const group_config& g = config.group[group];
  return {g.signal_present, g.vi_cap_width, g.vi_cap_height, g.vi_cap_framerate, g.vi_cap_interlaced};
}

std::vector<capture> all_groups() {
  std::vector<capture> out;
  for (int g = 0; g < 8; ++g) out.push_back(capture_of(g));
  return out;
}

// Sums the restart requests taken from each of the eight groups. SetUp calls it only to drop any
// left over.
uint32_t restart_requests() {
  uint32_t n = 0;
  for (int g = 0; g < 8; ++g) n += TakeGroupRestart(g);
  return n;
}

void feed(const std::string& bytes, void (*sink)(uint8_t)) {
  for (char c : bytes) sink(static_cast<uint8_t>(c));
}

class input_report : public testing::Test {
 protected:
  void SetUp() override {
    set_config_defaults();
    normalize_config();
    restart_requests();
    feed("#", on_input_report_byte);  // whatever an earlier test left collected
    feed("#", on_format_report_byte);
  }
  void TearDown() override {
    set_config_defaults();
    // A pass takes the full restart a form may have asked for; left pending,
    // it would end the next test's pass at once.
    RestartStreams();
    StreamLoop();
    // Both running flags are cleared so the next test starts with no loop marked as running.
    stream_loop_running = 0;
    getstream_running = 0;
  }
};

}  // namespace

TEST_F(input_report, serial_reports_set_the_named_group_without_a_restart) {
  struct report_case {
    const char* name;
    std::string bytes;
    int group;  // -1: nothing changes
    capture expected;
  };
  // In valid reports, 'B' keeps the scan progressive but halves the height, 1080 to 540, and bytes
  // before the channel digit are skipped. Every invalid case, including channel 8, leaves all
  // groups unchanged.
  const report_case cases[] = {
      {"progressive", "3,1280*720P60,#", 3, {1, 1280, 720, 60, 0}},
      {"interlaced", "5,1920*1080I30,#", 5, {1, 1920, 1080, 30, 1}},
      {"B is progressive at half the height", "3,1920*1080B30,#", 3, {1, 1920, 540, 30, 0}},
      {"bytes before the channel digit", "xx2,720*576P50,#", 2, {1, 720, 576, 50, 0}},
      {"no scan letter", "3,1280*720X60,#", -1, {}},
      {"channel 8", "8,1280*720P60,#", -1, {}},
      {"channel byte below 0", "/,1280*720P60,#", -1, {}},
      {"channel byte a letter", "A,1280*720P60,#", -1, {}},
      {"nothing before the first comma", ",1280*720P60,#", -1, {}},
      {"zero width", "3,0*720P60,#", -1, {}},
      {"zero rate", "3,1280*720P0,#", -1, {}},
      {"no second comma", "3,1280*720P60#", -1, {}},
      {"no star", "3,1280x720P60,#", -1, {}},
      {"four bytes or less", "3,1,#", -1, {}},
      {"huge numbers", "3,99999999999*720P60,#", -1, {}},
  };
  for (const auto& c : cases) {
    set_config_defaults();
    normalize_config();
    const std::vector<capture> before = all_groups();
    // The echoed report is captured and thrown away to keep it out of the test log.
    testing::internal::CaptureStdout();
    feed(c.bytes, on_input_report_byte);
    testing::internal::GetCapturedStdout();
    std::vector<capture> expected = before;
    if (c.group >= 0) expected[size_t(c.group)] = c.expected;
    EXPECT_EQ(all_groups(), expected) << c.name;
    if (c.group >= 0) {
      // A valid report also sets the group's audio input rate to 48000.
      EXPECT_EQ(config.group[c.group].ai_samplerate, 48000u) << c.name;
    }
    // Serial reports request no group restart, valid or not.
    EXPECT_EQ(restart_requests(), 0u) << c.name;
  }
}

TEST_F(input_report, unchanged_serial_report_prints_but_changes_nothing) {
  testing::internal::CaptureStdout();
  // The defaults already give group 1 1920x1080P30, so only the echo appears.
  feed("1,1920*1080P30,#", on_input_report_byte);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("1,1920*1080P30"), std::string::npos) << out;
  EXPECT_EQ(capture_of(1), (capture{1, 1920, 1080, 30, 0}));
}

TEST_F(input_report, single_input_form_restarts_everything_on_a_change_only) {
  struct form_case {
    const char* name;
    std::string bytes;
    capture expected;
    bool restarts;
  };
  // Bytes before the first comma are ignored here, as the 'x' shows. The 'I' is only located, so
  // "I60" stores progressive at 60. Heights above 1200 become 1200, and width 0 clears only the
  // signal word.
  const form_case cases[] = {
      {"a new size", "x,1280*720P60,#", {1, 1280, 720, 60, 0}, true},
      {"the letter is only located", "x,1280*720I60,#", {1, 1280, 720, 60, 0}, true},
      {"height limited to 1200", ",1920*1440P30,#", {1, 1920, 1200, 30, 0}, true},
      {"the size already set", ",1920*1080P30,#", {1, 1920, 1080, 30, 0}, false},
      {"zero means no signal", ",0*1080P30,#", {0, 1920, 1080, 30, 0}, false},
      {"no letter", ",1280*720X60,#", {1, 1920, 1080, 30, 0}, false},
  };
  for (const auto& c : cases) {
    set_config_defaults();
    normalize_config();
    // The flag is set to 1 first so that a restart shows as a drop to 0.
    stream_loop_running = 1;
    testing::internal::CaptureStdout();
    feed(c.bytes, on_format_report_byte);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(capture_of(0), c.expected) << c.name;
    EXPECT_EQ(stream_loop_running.load() == 0, c.restarts) << c.name;
    // A restart is also announced on stdout, with exactly the text searched for here.
    EXPECT_EQ(out.find("retart streams") != std::string::npos, c.restarts) << c.name << out;
    // A form restart goes through the loop flag, not through per-group requests.
    EXPECT_EQ(restart_requests(), 0u) << c.name;
  }
}
