/*
 * Keeps the system clock, the hardware real-time clock, the time zone file and the NTP daemon in
 * line. At start-up it sets a fixed time, then the RTC's time when the RTC record passes
 * rtc_record_usable. set_clock writes a new time to both clocks, while apply_time_zone and
 * start_ntp apply the settings. Each RTC access opens the device, issues one request through the
 * platform and closes it again.
 */
#include "device/time_service.h"

#include "core/config.h"
#include "device/net_validate.h"
#include "device/netif_address.h"
#include "device/netif_manager.h"
#include "device/network.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const rtc_device = "/dev/hi_rtc";

void run_date(const std::string& when) {
  std::vector<std::string> argv{"date", "-s", when};
  // The command is printed before it runs, as a journal line built from the same argv.
  puts(platform::argv_journal_line(argv).c_str());
  platform::run_argv(argv);
}

int rtc_request(unsigned long request, rtc_time_record& record, const char* failure) {
  int fd = platform::open_path(rtc_device, O_RDWR);
  if (fd < 0) {
    printf("open %s failed\n", rtc_device);
    return -1;
  }
  int status = platform::rtc_request(fd, request, &record);
  ::close(fd);
  if (status != 0) puts(failure);
  return status;
}

}  // namespace

int init_system_time() {
  // This fixed time stays in place when the RTC cannot be read or its record is rejected.
  run_date("2018.03.22-22:22:22");
  rtc_time_record record;
  if (rtc_read_time(record) != 0) return -1;
  set_system_time(record);
  return 0;
}

int rtc_read_time(rtc_time_record& record) {
  return rtc_request(rtc_read_request, record, "ioctl: HI_RTC_RD_TIME failed") == 0 ? 0 : -1;
}

int rtc_set_time(const rtc_time_record& record) {
  rtc_time_record copy = record;
  int fd = platform::open_path(rtc_device, O_RDWR);
  if (fd < 0) {
    printf("open %s failed\n", rtc_device);
    return -1;
  }
  if (platform::rtc_request(fd, rtc_set_request, &copy) != 0) puts("ioctl: HI_RTC_SET_TIME failed");
  ::close(fd);
  return 0;
}

bool rtc_record_usable(const rtc_time_record& r) {
  static const uint32_t month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The hour, minute and second must be below 24, 60 and 60. The day is checked against its
  // month's length, with 29 for February.
  return r.year >= 2018 && r.year <= 9999 && r.month >= 1 && r.month <= 12 && r.day >= 1 &&
         r.day <= month_days[r.month - 1] && r.hour < 24 && r.minute < 60 && r.second < 60;
}

void set_system_time(const rtc_time_record& r) {
  // Records below the lower year limit are dropped without a message, while other out-of-range
  // records are printed.
  if (r.year < 2018) return;
  if (!rtc_record_usable(r)) {
    printf("real-time clock date %u.%u.%u-%u:%u:%u is out of range: not used\n", r.year, r.month, r.day, r.hour,
           r.minute, r.second);
    return;
  }
  char when[64];
  snprintf(when, sizeof when, "%04u.%02u.%02u-%02u:%02u:%02u", r.year, r.month, r.day, r.hour, r.minute, r.second);
  run_date(when);
}

void set_clock(time_t when) {
  struct tm local {};
  if (!localtime_r(&when, &local)) return;
  rtc_time_record record;
  // Both clocks get the local broken-down time; tm_year counts from 1900 and tm_mon from 0, hence
  // the additions.
  record.year = static_cast<uint32_t>(local.tm_year + 1900);
  record.month = static_cast<uint32_t>(local.tm_mon + 1);
  record.day = static_cast<uint32_t>(local.tm_mday);
  record.hour = static_cast<uint32_t>(local.tm_hour);
  record.minute = static_cast<uint32_t>(local.tm_min);
  record.second = static_cast<uint32_t>(local.tm_sec);
  rtc_set_time(record);
  set_system_time(record);
}

void apply_time_zone() {
  const std::string wanted = format_tz();
  // Unchanged zone text is not rewritten, so repeated calls cost only one read.
  if (read_system_file("/etc/TZ", 256) == wanted) return;
  printf("%s", wanted.c_str());
  if (!replace_system_file("/etc/TZ", wanted)) {
    printf("cannot write /etc/TZ\n");
    return;
  }
  platform::follow_zone_file();
}

void start_ntp() {
  // Any running ntpd is stopped first, so turning NTP off or changing the server takes effect.
  kill_ntpd();
  if (config.ntp_enable == 0) return;
  const std::string server = config.ntp_server.str();
  if (!is_valid_ntp_server(server)) {
    printf("ntp_server \"%s\" is not a host name or address: ntpd not started\n", server.c_str());
    return;
  }
  std::vector<std::string> argv{"ntpd", "-p", server};
  printf("%s\n", platform::argv_journal_line(argv, true).c_str());
  platform::spawn_argv(argv);
}

void kill_ntpd() {
  std::string listing;
  platform::run_command_output("ps | grep 'ntpd' | grep -v 'grep'", listing);
  printf("ps_result:\n%s\n", listing.c_str());
  // A listing of 20 characters or fewer is taken to mean no ntpd line.
  if (listing.size() <= 20) return;
  const char* at = listing.c_str();
  while (*at == ' ' || *at == '\t') ++at;
  char* end = nullptr;
  // The PID is the first number of the first ps line after leading blanks. kill_named_process
  // checks the name again before it kills.
  long pid = std::strtol(at, &end, 10);
  if (end == at || pid <= 0 || pid > 0x7fffffffL) {
    printf("ntpd: no process id in the ps line, nothing killed\n");
    return;
  }
  kill_named_process(static_cast<int>(pid), "ntpd");
}
