// Time: the start-up clock from the real-time clock, the time zone file, the
// NTP client and the clock setting of the web interface.
#pragma once

#include <cstdint>
#include <ctime>

// The RTC driver's record: seven 32-bit words.
struct rtc_time_record {
  uint32_t year = 0;
  uint32_t month = 0;
  uint32_t day = 0;
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t second = 0;
  uint32_t weekday = 0;
};
static_assert(sizeof(rtc_time_record) == 28, "the driver's record is 28 bytes");

// HI_RTC_RD_TIME and HI_RTC_SET_TIME of "/dev/hi_rtc".
constexpr unsigned long rtc_read_request = 0x801C7009UL;
constexpr unsigned long rtc_set_request = 0x401C700AUL;

// "date -s 2018.03.22-22:22:22", then the real-time clock's time when it holds a
// plausible date. 0, or -1 when the real-time clock could not be read.
int init_system_time();
int rtc_read_time(rtc_time_record& record);
int rtc_set_time(const rtc_time_record& record);
// True for a year of 2018 to 9999 with month, day, hour, minute and second in range.
bool rtc_record_usable(const rtc_time_record& record);
// "date -s YYYY.MM.DD-hh:mm:ss" of the record, when it is usable.
void set_system_time(const rtc_time_record& record);
// The local time of the given second to the real-time clock and the system clock.
void set_clock(time_t when);
// "/etc/TZ" from `time_zone`, rewritten only when its text differs.
void apply_time_zone();
// With `ntp_enable`: stops a running ntpd and starts "ntpd -p <ntp_server>"
// (none for a server that is not a host name or address). Without: stops ntpd.
void start_ntp();
// Kills the first ntpd that "ps" lists, when it really is one.
void kill_ntpd();
