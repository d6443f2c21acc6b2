/*
 * Tests the shell-string runner and the path mapper. run_command and run_command_output journal
 * the text and run nothing. They return a scripted status and output when a row's prefix matches,
 * and 0 with empty output otherwise. map_path moves only system paths under the sandbox root.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "sandbox.h"

TEST(CommandRunner, JournalsEveryCommandAndRunsNothing) {
  sandbox::clear_journal();
  sandbox::script({});
  EXPECT_EQ(platform::run_command("touch /tmp/should-not-exist-encoderd"), 0);
  // The output starts as "stale" to show that an unmatched command clears it.
  std::string out = "stale";
  EXPECT_EQ(platform::run_command_output("printf 'a\nb'", out), 0);
  EXPECT_EQ(out, "");
  // The newline inside the command is journaled as the two characters \n.
  EXPECT_EQ(sandbox::journal(), (std::vector<std::string>{"touch /tmp/should-not-exist-encoderd", "printf 'a\\nb'"}));
  EXPECT_FALSE(sandbox::exists("/../should-not-exist-encoderd"));
}

TEST(CommandRunner, ScriptedResultsFirstMatchingPrefixWins) {
  // Rows are tried in order and the # line is skipped. "wpa_cli -iwlan0 status" hits the wpa_cli
  // row before the wpa row, "wpa_supplicant -B" falls through to wpa, and ifconfig matches
  // nothing.
  sandbox::script({"# comment", "3\twpa_cli -i\tline1\\nline2", "7\twpa\tother", "1\tping -c 1\t"});
  struct row {
    const char* command;
    int status;
    const char* output;
  } rows[] = {
      {"wpa_cli -iwlan0 status", 3, "line1\nline2"},
      {"wpa_supplicant -B", 7, "other"},
      {"ping -c 1 8.8.8.8", 1, ""},
      {"ifconfig eth0 up", 0, ""},
  };
  for (const auto& r : rows) {
    std::string out;
    EXPECT_EQ(platform::run_command_output(r.command, out), r.status) << r.command;
    EXPECT_EQ(out, r.output) << r.command;
  }
  sandbox::script({});
}

TEST(PathMapper, MapsSystemPathsUnderTheSandboxOnly) {
  const std::string& root = platform::sandbox_root();
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(platform::map_path("/enc/enc.ini"), root + "/enc/enc.ini");
  EXPECT_EQ(platform::map_path("/dev/watchdog"), root + "/dev/watchdog");
  // Paths under /proc and relative paths come back unchanged.
  EXPECT_EQ(platform::map_path("/proc/stat"), "/proc/stat");
  EXPECT_EQ(platform::map_path("web/index.html"), "web/index.html");
}
