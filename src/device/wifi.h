// Wi-Fi: client of up to three configured networks (wpa_supplicant, wpa_cli) or
// an access point of its own (hostapd, udhcpd). The "route_check" thread scans,
// keeps the scan result as XML for the web pages, and applies the addressing of
// the network the device has joined.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Runs a fixed shell command line and appends its standard output to out.
void popen_read(const std::string& command, std::string& out);
// value = the text between key and the next "\n"; unchanged when either is missing.
void extract_field(const std::string& output, const std::string& key, std::string& value);

// At start-up and after the Wi-Fi settings changed.
void start_wifi();
void wifi_start_client();
// False, with a message and nothing started, when a value is invalid.
bool start_wifi_ap();

bool wifi_is_connected(std::string& ssid);
// Runs "wpa_cli status" (and "bss" for the joined BSSID) and keeps the figures.
void wifi_refresh_status();
// The figures of the last refresh (no command runs here).
void wifi_get_status(std::string& state, std::string& ssid, std::string& ip, std::string& frequency,
                     std::string& level);
void wifi_scan();
void wifi_scan_results();
std::string wifi_get_scan_xml();
void reset_route_check_cycles();
bool wifi_check_link();
void wifi_on_connected(const std::string& ssid);
void apply_wifi_subnet_route();

// The texts written to files, for tests: "/tmp/wpa_supplicant.conf" from the
// three client entries, the scan XML from "wpa_cli scan_r" lines, and the
// access point's file from the template (false when a value or a placeholder
// is left invalid).
std::string build_wpa_supplicant_conf();
std::string build_scan_xml(const std::string& scan_output);
bool build_hostapd_conf(const std::string& templ, std::string& out);

// Network names and keys: SSID 1 to 32 bytes; a key empty (open), 8 to 63
// printable ASCII, or 64 hex digits.
bool is_valid_wifi_ssid(const std::string& ssid);
bool is_valid_wifi_key(const std::string& key);
// An access point's passphrase: 8 to 63 printable ASCII.
bool is_valid_wifi_passphrase(const std::string& key);
bool is_valid_wifi_hw_mode(const std::string& mode);

// The route_check cycle: pauses go through the sleeper (seconds), so tests run
// cycles without waiting. run_route_check_cycle does one cycle's steps 2 to 4.
using route_check_sleeper = std::function<void(int seconds)>;
void set_route_check_sleeper(route_check_sleeper sleeper);
void run_route_check_cycle();
uint32_t route_check_cycles();
// Ends the thread (tests).
void stop_route_check();
// Clears the scan results, the joined SSID and the cycle counter (tests).
void reset_wifi_state();
