/*
 * Tests the argv-based process runners in the platform layer against the sandbox. It covers
 * journal-line formatting, scripted results that run no process, refusal of programs off the
 * allowlist, real execution with a time limit and a cancel flag, process-name lookup, and the RTC
 * request on a sandbox file. Scripted tests clear the journal first, so the equality checks see
 * only their own lines. They reset to an empty script at the end, so later tests meet no leftover
 * rows.
 */
#include <gtest/gtest.h>

#include "platform/argv_exec.h"
#include "platform/platform.h"
#include "sandbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

// Plain words stay bare; the rest are double-quoted, with a backslash before each ", \, ` and $,
// and an empty argument is written as "". A spawned command gets a trailing " &". For example,
// $(reboot) becomes "\$(reboot)", while the ; inside a quoted word needs no escape.
TEST(ArgvRunner, JournalLinesQuoteOnlyWhatAShellWouldRead) {
  struct row {
    std::vector<std::string> argv;
    bool spawned;
    const char* line;
  } rows[] = {
      {{"ifconfig", "eth0", "192.0.2.10", "netmask", "255.255.255.0"}, false,
       "ifconfig eth0 192.0.2.10 netmask 255.255.255.0"},
      {{"udhcpc", "-i", "eth0", "-s", "/tmp/udhcpc.script", "-p", "/tmp/pid_eth0", "-x", "hostname:Encoder_12"},
       true,
       "udhcpc -i eth0 -s /tmp/udhcpc.script -p /tmp/pid_eth0 -x hostname:Encoder_12 &"},
      {{"ntpd", "-p", "a b"}, true, "ntpd -p \"a b\" &"},
      {{"ping", ""}, false, "ping \"\""},
      {{"ping", "$(reboot)"}, false, "ping \"\\$(reboot)\""},
      {{"x", "a\"b\\c`d;e"}, false, "x \"a\\\"b\\\\c\\`d;e\""},
      {{"x", "1|2", "a&", "<f"}, false, "x \"1|2\" \"a&\" \"<f\""},
  };
  for (const auto& r : rows) EXPECT_EQ(platform::argv_journal_line(r.argv, r.spawned), r.line);
}

TEST(ArgvRunner, JournalsScriptedArgvAndRunsNothing) {
  sandbox::clear_journal();
  sandbox::script({"3\tping 8.8.8.8\t", "0\tps\tline\\n"});
  EXPECT_EQ(platform::run_argv({"ping", "8.8.8.8", "-4"}), 3);
  std::string out;
  EXPECT_EQ(platform::run_argv_output({"ps", "w"}, out), 0);
  EXPECT_EQ(out, "line\n");
  EXPECT_EQ(platform::spawn_argv({"touch", "/tmp/argv-spawned"}), 0);
  EXPECT_EQ(sandbox::journal(), (std::vector<std::string>{"ping 8.8.8.8 -4", "ps w", "touch /tmp/argv-spawned &"}));
  // The touch command has no script row, yet it returns 0 and is journaled with " &"; the missing
  // file shows that no process ran.
  EXPECT_FALSE(sandbox::exists("/tmp/argv-spawned"));
  sandbox::script({});
}

TEST(ArgvRunner, ExecRowOfAProgramOffTheAllowlistIsRefused) {
  sandbox::clear_journal();
  // The exec row names touch, which is off the allowlist, so both calls return -1. Both are still
  // journaled, which gives the count of 2.
  sandbox::script({"exec\ttouch\t"});
  EXPECT_EQ(platform::run_argv({"touch", "/tmp/argv-refused"}), -1);
  EXPECT_EQ(platform::spawn_argv({"touch", "/tmp/argv-refused"}), -1);
  EXPECT_EQ(sandbox::journal().size(), 2u);
  EXPECT_FALSE(sandbox::exists("/tmp/argv-refused"));
  sandbox::script({});
}

TEST(ArgvRunner, ExecCapturesOutputStatusAndKillsPastTheLimitOrOnCancel) {
  std::string out;
  // exec_argv really runs the program here, returning its exit status 3 and its captured stdout.
  EXPECT_EQ(platform::exec_argv({"sh", "-c", "echo hi; exit 3"}, &out, 5000), 3);
  EXPECT_EQ(out, "hi\n");
  auto begun = std::chrono::steady_clock::now();
  // With a 200 ms limit, sleep 20 is killed and -1 comes back well inside 10 s. The cancel flag
  // set after 200 ms does the same under a 20 s limit.
  EXPECT_EQ(platform::exec_argv({"sleep", "20"}, nullptr, 200), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  std::atomic<bool> cancel{false};
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  begun = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::exec_argv({"sleep", "20"}, nullptr, 20000, &cancel), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  canceller.join();
  EXPECT_EQ(platform::exec_argv({"no-such-program-encoderd"}, &out, 1000), -1);
  // exec_allowed accepts the full path /usr/sbin/udhcpc and rejects date.
  EXPECT_TRUE(platform::exec_allowed("/usr/sbin/udhcpc"));
  EXPECT_FALSE(platform::exec_allowed("date"));
}

TEST(ArgvRunner, ProcessNameIsTheBaseNameOfArgvZero) {
  // The running test binary reports as unit_tests. Pid 0, a negative pid and a large unused pid
  // all give an empty name.
  EXPECT_EQ(platform::process_name(getpid()), "unit_tests");
  EXPECT_EQ(platform::process_name(0), "");
  EXPECT_EQ(platform::process_name(-1), "");
  EXPECT_EQ(platform::process_name(0x7ffffffe), "");
}

TEST(RtcRequest, SandboxFileHoldsTheSevenWords) {
  const unsigned long read_time = 0x801C7009UL, set_time = 0x401C700AUL;
  uint32_t record[7] = {2024, 5, 6, 7, 8, 9, 0};
  // Starting from an empty file makes the first read short whatever earlier runs left. The set
  // request then writes seven 32-bit words (28 bytes), and a read returns them unchanged.
  sandbox::write("/dev/hi_rtc", "");
  int fd = platform::open_path("/dev/hi_rtc", O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t back[7] = {};
  EXPECT_EQ(platform::rtc_request(fd, read_time, back), -1);  // short file
  EXPECT_EQ(platform::rtc_request(fd, set_time, record), 0);
  EXPECT_EQ(platform::rtc_request(fd, read_time, back), 0);
  close(fd);
  EXPECT_EQ(std::vector<uint32_t>(back, back + 7), std::vector<uint32_t>(record, record + 7));
  EXPECT_EQ(sandbox::read("/dev/hi_rtc").size(), 28u);
}
