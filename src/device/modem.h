// The 4G modem: IMEI, access point name, dialling the data connection with the
// vendor AT commands, the signal and connection queries and their replies, and
// the data interface's traffic counters.
#pragma once

#include <cstdint>
#include <string>

// True when "/dev/ttyUSB0" can be opened for reading and writing.
bool modem_present();

// Start-up: IMEI, APN, the modem port and its reader, the dial, the data
// interface and its DHCP client; only with the modem present and enabled.
void modem_start();
// "AT+GSN" on "/dev/ttyUSB0": the first run of 8 or more digits ("" when none
// arrives within 2 s).
std::string modem_read_imei();
// "AT+CGDCONT=<cid>,"IP","<apn>"" on "/dev/ttyUSB2" for the context ids 0 to 2.
// False, and nothing sent, for an APN that is not a valid access point name.
bool modem_set_apn(const std::string& apn);
// "AT^NDISDUP=1,1" with the APN and credentials when all three are set and valid.
void modem_dial();
void modem_query_signal();
void modem_query_state();
// The modem port reader's consumer: assembles reply lines (CR dropped, LF ends one).
void modem_on_byte(uint8_t byte);
void modem_on_line(const std::string& line);

struct modem_status {
  std::string mode;          // first field of the last "^HCSQ:" reply
  int32_t signal = 0;
  int32_t state = 0;         // 1 connected
  int64_t seconds_connected = 0;
  int32_t cme_error = 0;
};
modem_status modem_get_status();
std::string modem_get_imei();
bool modem_is_connected();
// Clears the replies' state and the IMEI (tests).
void modem_reset_state();

// Byte counters of an interface from "/proc/net/dev", in KiB; 0 when not listed.
void get_interface_traffic(const std::string& ifname, uint64_t& received_kib, uint64_t& sent_kib);
// get_interface_traffic of "usb0", kept for readers that must not read files
// (the status document); and the figures of the last refresh.
void modem_refresh_traffic();
void modem_get_traffic(uint64_t& received_kib, uint64_t& sent_kib);
// The same from the file's text.
bool parse_interface_traffic(const std::string& proc_net_dev, const std::string& ifname, uint64_t& received,
                             uint64_t& sent);

// An access point name: letters, digits, '-' and '.', 1 to 100 characters.
bool is_valid_apn(const std::string& apn);
// A user name or password inside a quoted AT argument: printable ASCII, no '"'.
bool is_valid_modem_credential(const std::string& text);
