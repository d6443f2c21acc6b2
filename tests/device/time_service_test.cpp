/*
 * Tests the time service inside the sandbox, where the real-time clock is the file /dev/hi_rtc
 * holding one raw rtc_time_record and each shell command lands in the journal. init_system_time
 * always sets a fixed default date first and then, only for a plausible clock record, the clock's
 * date. set_clock writes the record and sets the system clock only for the later of its two sample
 * times. apply_time_zone rewrites /etc/TZ only on a change, and start_ntp lists running ntpd
 * processes, kills a matching one and restarts it when enabled.
 */
#include <gtest/gtest.h>

#include "device/time_service.h"
#include "network_fixture.h"
#include "platform/platform.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

// Handed to posix_spawn so the spawned sleeper gets the test's environment.
extern char** environ;

using lines = std::vector<std::string>;
using TimeService = network_settings;

namespace {

void write_rtc(const rtc_time_record& record) {
  // The file's whole content is the record's raw bytes, which is what read_rtc and the code under
  // test read back.
  sandbox::write("/dev/hi_rtc", std::string(reinterpret_cast<const char*>(&record), sizeof record));
}

rtc_time_record read_rtc() {
  rtc_time_record record;
  std::string bytes = sandbox::read("/dev/hi_rtc");
  // The bytes are copied only when the file is exactly one record long.
  if (bytes.size() == sizeof record) memcpy(&record, bytes.data(), sizeof record);
  return record;
}

}  // namespace

// Rows reject year 2017, month 13, 30 February, hour 24 and second 60 without failing, while a
// five-byte file makes the call return -1; the default date is journaled first in every case.
TEST_F(TimeService, StartUpClockFromAPlausibleRealTimeClockOnly) {
  struct row {
    rtc_time_record record;
    bool short_file;
    int result;
    const char* second_date;
  } rows[] = {
      {{2024, 5, 6, 7, 8, 9, 0}, false, 0, "date -s 2024.05.06-07:08:09"},
      {{2017, 5, 6, 7, 8, 9, 0}, false, 0, nullptr},
      {{2024, 13, 6, 7, 8, 9, 0}, false, 0, nullptr},
      {{2024, 2, 30, 7, 8, 9, 0}, false, 0, nullptr},
      {{2024, 5, 6, 24, 8, 9, 0}, false, 0, nullptr},
      {{2024, 5, 6, 7, 8, 60, 0}, false, 0, nullptr},
      {{}, true, -1, nullptr},
  };
  for (const auto& r : rows) {
    sandbox::clear_journal();
    if (r.short_file)
      sandbox::write("/dev/hi_rtc", "short");
    else
      write_rtc(r.record);
    EXPECT_EQ(init_system_time(), r.result);
    lines expected{"date -s 2018.03.22-22:22:22"};
    if (r.second_date) expected.push_back(r.second_date);
    EXPECT_EQ(sandbox::journal(), expected) << r.record.year << "-" << r.record.month;
  }
}

TEST_F(TimeService, SetClockWritesTheRealTimeClockAndTheSystemClock) {
  sandbox::write("/dev/hi_rtc", "");
  struct row {
    time_t when;
    bool system_set;
  } rows[] = {{1714979289, true}, {1500000000, false}};  // 2024-05-06, 2017-07-14
  for (const auto& r : rows) {
    sandbox::clear_journal();
    // The clock record is written for both times, but only the 2024 time also runs date -s.
    set_clock(r.when);
    struct tm local {};
    localtime_r(&r.when, &local);
    rtc_time_record back = read_rtc();
    // The record keeps the full year and a month counted from 1, unlike struct tm.
    EXPECT_EQ(back.year, static_cast<uint32_t>(local.tm_year + 1900));
    EXPECT_EQ(back.month, static_cast<uint32_t>(local.tm_mon + 1));
    EXPECT_EQ(back.day, static_cast<uint32_t>(local.tm_mday));
    EXPECT_EQ(back.second, static_cast<uint32_t>(local.tm_sec));
    char expected[64];
    snprintf(expected, sizeof expected, "date -s %04d.%02d.%02d-%02d:%02d:%02d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    EXPECT_EQ(sandbox::journal(), r.system_set ? lines{expected} : lines{});
  }
}

TEST_F(TimeService, ZoneFileRewrittenOnlyOnChange) {
  sandbox::remove("/etc/TZ");
  struct row {
    int zone;
    const char* text;
    bool rewritten;
  } rows[] = {{8, "ABC-8\n", true}, {8, "ABC-8\n", false}, {-5, "ABC5\n", true}};
  // Starts at 0 so the first write, into a removed file, counts as a rewrite.
  ino_t last = 0;
  for (const auto& r : rows) {
    // POSIX TZ text inverts the sign, so zone 8 gives ABC-8 and zone -5 gives ABC5.
    config.time_zone = r.zone;
    apply_time_zone();
    EXPECT_EQ(sandbox::read("/etc/TZ"), r.text);
    struct stat st {};
    ASSERT_EQ(stat(platform::map_path("/etc/TZ").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino != last, r.rewritten) << r.zone;  // a rewrite renames a new file in
    last = st.st_ino;
  }
  // A rewrite must not leave its temporary file behind.
  EXPECT_FALSE(sandbox::exists("/etc/TZ.tmp"));
}

TEST_F(TimeService, NtpClientStartsAfterTheKillCheckAndStopsWhenDisabled) {
  // A process named ntpd to be found by the listing.
  std::string link = platform::sandbox_root() + "/ntpd";
  unlink(link.c_str());
  // A real process whose name holds ntpd, so the listing's pid can be checked against the kill
  // line.
  ASSERT_EQ(symlink("/bin/sleep", link.c_str()), 0);
  char* argv[] = {const_cast<char*>(link.c_str()), const_cast<char*>("30"), nullptr};
  pid_t ntpd = -1;
  ASSERT_EQ(posix_spawn(&ntpd, link.c_str(), nullptr, nullptr, argv, environ), 0);
  const std::string ps = "ps | grep 'ntpd' | grep -v 'grep'";
  const std::string kill_line = "kill -9 " + std::to_string(ntpd);
  struct row {
    uint32_t enable;
    const char* server;
    std::string listing;
    lines expected;
  } rows[] = {
      {1, "pool.ntp.org", "", {ps, "ntpd -p pool.ntp.org &"}},
      {1, "pool.ntp.org", "  " + std::to_string(ntpd) + " root      1234 S    ntpd -p pool.ntp.org",
       {ps, kill_line, "ntpd -p pool.ntp.org &"}},
      {1, "x;reboot", "", {ps}},
      {1, "10.0.0.1", "   -1 root      1234 S    ntpd -p 10.0.0.1", {ps, "ntpd -p 10.0.0.1 &"}},
      {1, "10.0.0.1", "    1 root      1234 S    init ntpd -p 10.0.0.1", {ps, "ntpd -p 10.0.0.1 &"}},
      {1, "10.0.0.1", "zz root      1234 S    ntpd -p 10.0.0.1 and more", {ps, "ntpd -p 10.0.0.1 &"}},
      {0, "pool.ntp.org", "  " + std::to_string(ntpd) + " root      1234 S    ntpd -p pool.ntp.org",
       {ps, kill_line}},
  };
  for (const auto& r : rows) {
    sandbox::clear_journal();
    // Every command starting with "ps " gets the row's listing as its output.
    sandbox::script({"0\tps \t" + r.listing});
    config.ntp_enable = r.enable;
    config.ntp_server = r.server;
    start_ntp();
    // A server with a shell separator starts nothing, and listings with pid -1, pid 1 running
    // init, or no numeric pid cause no kill; a disabled client is killed but not restarted.
    EXPECT_EQ(sandbox::journal(), r.expected) << r.server << " " << r.listing;
  }
  kill(ntpd, SIGKILL);
  waitpid(ntpd, nullptr, 0);
}
