/*
 * Runs wlan0 in one of two modes. As an access point it uses hostapd, with a config filled from a
 * template, and udhcpd. As a client of up to three configured networks it uses wpa_supplicant,
 * whose config is built from the same entries. In client mode start_wifi also starts a route-check
 * thread; each cycle scans, stores the scan as XML and checks the link with wpa_cli. A new SSID,
 * or the reapply flag set by start_wifi, makes wifi_on_connected apply that entry's DHCP or static
 * address. The thread's stop shares stop_lock with the default sleeper, so stop_route_check cuts
 * its waits short.
 */
#include "device/wifi.h"

#include "core/config.h"
#include "core/thread_registry.h"
#include "core/utilities.h"
#include "device/board_hooks.h"
#include "device/net_validate.h"
#include "device/netif_address.h"
#include "device/netif_manager.h"
#include "device/network.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

constexpr const char* wifi_if = "wlan0";
constexpr const char* supplicant_conf = "/tmp/wpa_supplicant.conf";
constexpr const char* hostapd_template = "/tmp/hostapd.conf";
constexpr const char* hostapd_written = "/tmp/hostapd_run.conf";
constexpr const char* empty_scan_xml = "<wifi>\r\n</wifi>\r\n";
// Newest first; scans beyond six are dropped.
constexpr size_t kept_scans = 6;

std::mutex state_lock;  // joined SSID, re-apply flag, scans, status figures
std::string last_ssid;
bool reapply = false;
std::deque<std::string> scans;
struct status_figures {
  std::string state, ssid, ip, frequency, level;
} status;

// Completed route-check cycles; the first three are followed by short pauses.
std::atomic<uint32_t> cycles{0};

std::mutex sleeper_lock;
// Injected replacement for the pauses; empty means waiting on stop_wake.
route_check_sleeper sleeper;

// The thread and its stop; the default sleeper waits on the stop.
std::mutex thread_lock;
std::thread route_thread;
std::atomic<bool> route_running{false};
std::mutex stop_lock;
std::condition_variable stop_wake;
bool stop_requested = false;

bool wifi_usable() {
  std::lock_guard<std::recursive_mutex> hold(config_mutex());
  return config.wifi_enable != 0 && config.wifi_dev_exist != 0;
}

bool ap_mode() {
  std::lock_guard<std::recursive_mutex> hold(config_mutex());
  return config.wifi_ap_mode != 0;
}

std::string wpa_cli(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"./wpa_cli", std::string("-i") + wifi_if};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string out;
  platform::run_argv_output(argv, out);
  return out;
}

// The sleeper is copied under its lock and called outside it, so set_route_check_sleeper may swap
// it during a long sleep. An injected sleeper is not woken by stop_route_check; the default wait
// is.
void pause_seconds(int seconds) {
  route_check_sleeper chosen;
  {
    std::lock_guard<std::mutex> hold(sleeper_lock);
    chosen = sleeper;
  }
  if (chosen) {
    chosen(seconds);
    return;
  }
  std::unique_lock<std::mutex> hold(stop_lock);
  stop_wake.wait_for(hold, std::chrono::seconds(seconds), [] { return stop_requested; });
}

bool stopping() {
  std::lock_guard<std::mutex> hold(stop_lock);
  return stop_requested;
}

bool printable_ascii(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

bool all_hex(const std::string& text) {
  for (unsigned char c : text)
    if (!std::isxdigit(c)) return false;
  return true;
}

// An SSID wpa_supplicant reads between quotes as it stands; others go as hex.
std::string ssid_line(const std::string& ssid) {
  // Example: Home becomes ssid="Home", while a name with a quote such as x" goes as hex,
  // ssid=7822, as do names with control or non-ASCII bytes.
  bool plain = printable_ascii(ssid) && ssid.find_first_of("\"\\") == std::string::npos;
  if (plain) return "ssid=\"" + ssid + "\"\n";
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : ssid) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return "ssid=" + hex + "\n";
}

// Writes path.part and renames it over the mapped path, so readers never see half a file; on any
// failure the part file is removed and the old file stays. O_CREAT's mode only applies to a new
// file and is reduced by the umask, so fchmod sets 0600 on a leftover part file too. A short
// single write counts as failure.
bool write_private_file(const char* path, const std::string& text) {
  std::string mapped = platform::map_path(path);
  std::string temporary = mapped + ".part";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), mapped.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

void route_check_loop() {
  set_thread_name("route_check");
  // Pauses one second before each cycle and checks the stop flag again after it, so a stop during
  // the pause runs no further cycle.
  while (!stopping()) {
    pause_seconds(1);
    if (stopping()) break;
    run_route_check_cycle();
  }
  unregister_thread(0);
  // Cleared as the thread's last step so start_wifi knows it may join it and start a new one.
  route_running = false;
}

}  // namespace

void popen_read(const std::string& command, std::string& out) {
  std::string text;
  // Output is appended, not assigned, when the command ran or printed something even though it
  // failed.
  if (platform::run_command_output(command, text) >= 0 || !text.empty()) out += text;
}

// Takes the text after the first occurrence of key up to the next newline; value stays unchanged
// when the key is missing or no newline follows. Keys with a leading "\n" such as "\nssid=" keep
// "ssid=" from matching inside "bssid=".
void extract_field(const std::string& output, const std::string& key, std::string& value) {
  size_t at = output.find(key);
  if (at == std::string::npos) return;
  size_t start = at + key.size();
  size_t end = output.find('\n', start);
  if (end == std::string::npos) return;
  value = output.substr(start, end - start);
}

// Length in bytes, 1 to 32, with any byte values allowed.
bool is_valid_wifi_ssid(const std::string& ssid) { return !ssid.empty() && ssid.size() <= 32; }

bool is_valid_wifi_passphrase(const std::string& key) {
  return key.size() >= 8 && key.size() <= 63 && printable_ascii(key);
}

// Empty means an open network. A 64-character key must be all hex digits and is taken as the raw
// PSK, since passphrases stop at 63.
bool is_valid_wifi_key(const std::string& key) {
  return key.empty() || is_valid_wifi_passphrase(key) || (key.size() == 64 && all_hex(key));
}

bool is_valid_wifi_hw_mode(const std::string& mode) { return mode == "a" || mode == "b" || mode == "g"; }

std::string build_wpa_supplicant_conf() {
  std::string text = "ctrl_interface=/var/run/wpa_supplicant\n";
  bool placeholder_written = false;
  // Exactly three config entries, each read under the config mutex on its own, so the config may
  // change between entries.
  for (int i = 0; i < 3; ++i) {
    std::string essid, psk;
    {
      std::lock_guard<std::recursive_mutex> hold(config_mutex());
      essid = config.ap[i].essid.str();
      psk = config.ap[i].psk.str();
    }
    if (essid.empty()) {
      // Disabled: an open access point of that name must not be joined.
      if (!placeholder_written)
        text += "network={\nssid=\"88888888\"\nkey_mgmt=NONE\ndisabled=1\n}\n";
      // At most one placeholder, however many entries are empty.
      placeholder_written = true;
      continue;
    }
    if (!is_valid_wifi_ssid(essid) || !is_valid_wifi_key(psk)) {
      printf("wifi: network entry %d left out (name 1 to 32 bytes; key empty, 8 to 63 characters or 64 hex)\n", i);
      continue;
    }
    text += "network={\n" + ssid_line(essid);
    if (psk.empty()) {
      text += "key_mgmt=NONE\n}\n";
      continue;
    }
    text += "key_mgmt=WPA-PSK\nproto=WPA RSN\npairwise=CCMP TKIP\ngroup=CCMP TKIP WEP104 WEP40\n";
    // A 64-hex key is the PSK itself and goes unquoted.
    text += psk.size() == 64 ? "psk=" + psk + "\n" : "psk=\"" + psk + "\"\n";
    text += "}\n";
  }
  return text;
}

void wifi_start_client() {
  if (!wifi_usable()) return;
  run_network_command({"ifconfig", wifi_if, "up"});
  if (!write_private_file(supplicant_conf, build_wpa_supplicant_conf()))
    printf("wifi: %s cannot be written\n", supplicant_conf);
  // Started even when the config write failed, in which case it reads whatever file is already
  // there; -B puts it in the background.
  platform::run_argv({"./wpa_supplicant", "-Dwext", std::string("-i") + wifi_if, "-c", supplicant_conf, "-d", "-B"});
}

bool build_hostapd_conf(const std::string& templ, std::string& out) {
  std::string essid, psk, mode;
  uint32_t channel;
  {
    std::lock_guard<std::recursive_mutex> hold(config_mutex());
    essid = config.wifi_hostap_essid.str();
    psk = config.wifi_hostap_psk.str();
    mode = config.wifi_hostap_hw_mode.str();
    channel = config.wifi_hostap_channel;
  }
  // Mode a needs channel 36 or above and any other mode 14 or below: b with 6 passes, while g with
  // 36 or a with 6 is refused.
  if (mode == "a" ? channel < 36 : channel > 14) {
    printf("wifi: channel %u does not suit mode %s\n", channel, mode.c_str());
    return false;
  }
  // The access point name must also be printable ASCII, since it goes into the template as plain
  // text.
  if (!is_valid_wifi_ssid(essid) || !printable_ascii(essid) || !is_valid_wifi_passphrase(psk) ||
      !is_valid_wifi_hw_mode(mode)) {
    printf("wifi: access point name, passphrase or mode refused\n");
    return false;
  }
  const std::pair<const char*, std::string> values[] = {
      {"%%ssid%%", essid}, {"%%password%%", psk}, {"%%channel%%", std::to_string(channel)}, {"%%hw_mode%%", mode}};
  // One pass over the template, so substituted text is never searched again.
  out.clear();
  size_t at = 0;
  // At each position the placeholders are tried in order. Example: "ssid=%%ssid%%" with name Cam
  // gives "ssid=Cam", and a passphrase containing "%%ssid%%" stays as written.
  while (at < templ.size()) {
    bool replaced = false;
    for (const auto& value : values) {
      if (templ.compare(at, std::char_traits<char>::length(value.first), value.first) == 0) {
        out += value.second;
        at += std::char_traits<char>::length(value.first);
        replaced = true;
        break;
      }
    }
    if (!replaced) out += templ[at++];
  }
  return true;
}

bool start_wifi_ap() {
  // An empty or missing template stops the access point before any process starts.
  std::string templ = load_text_file(platform::map_path(hostapd_template));
  std::string text;
  if (templ.empty() || !build_hostapd_conf(templ, text)) {
    printf("wifi: access point not started\n");
    return false;
  }
  if (!write_private_file(hostapd_written, text)) {
    printf("wifi: %s cannot be written\n", hostapd_written);
    return false;
  }
  platform::run_argv({"./hostapd", "-B", hostapd_written});
  std::string address;
  {
    std::lock_guard<std::recursive_mutex> hold(config_mutex());
    address = config.wifi_ap_mode_ip.str();
  }
  // An invalid address only skips ifconfig: hostapd is already running, udhcpd still starts and
  // the result is true.
  if (is_valid_ipv4(address))
    run_network_command({"ifconfig", wifi_if, address});
  else
    printf("wifi: access point address refused\n");
  platform::spawn_argv({"udhcpd", "-fS", "/tmp/udhcpd.conf"});
  return true;
}

void start_wifi() {
  if (!wifi_usable()) return;
  if (ap_mode()) {
    start_wifi_ap();
    std::lock_guard<std::mutex> hold(state_lock);
    // Forgetting the SSID makes a later client start treat any link as new.
    last_ssid.clear();
    return;
  }
  {
    std::lock_guard<std::mutex> hold(state_lock);
    // Forces the next successful link check to apply the entry's address even for the SSID joined
    // before.
    reapply = true;
  }
  wifi_start_client();
  std::lock_guard<std::mutex> hold(thread_lock);
  // A running thread is left alone. A finished one must be joined before route_thread is assigned,
  // because assigning to a joinable std::thread terminates the program.
  if (route_running.load()) return;
  if (route_thread.joinable()) route_thread.join();
  {
    std::lock_guard<std::mutex> stop_hold(stop_lock);
    // Reset so the new thread's first pause is not ended by an earlier stop.
    stop_requested = false;
  }
  route_running = true;
  route_thread = std::thread(route_check_loop);
}

bool wifi_is_connected(std::string& ssid) {
  if (!wifi_usable()) return false;
  std::string out = wpa_cli({"status"});
  std::string state;
  extract_field(out, "wpa_state=", state);
  extract_field(out, "\nssid=", ssid);
  printf("wifi state=%s\n", state.c_str());
  // Only the COMPLETED state counts as connected; ssid is filled in whenever it is present.
  return state == "COMPLETED";
}

void wifi_refresh_status() {
  // Figures are gathered into a local and copied in under state_lock in one step, so readers never
  // see a mix of old and new values; without Wi-Fi the stored figures become empty.
  status_figures now;
  if (wifi_usable()) {
    std::string out = wpa_cli({"status"});
    std::string bssid;
    extract_field(out, "wpa_state=", now.state);
    extract_field(out, "\nssid=", now.ssid);
    extract_field(out, "\nip_address=", now.ip);
    extract_field(out, "bssid=", bssid);
    // The BSSID comes from a program's output: only a MAC address is passed on.
    if (bssid.size() == 17 && is_valid_mac(bssid)) {
      // The bss output is appended to the status text and searched with the same helper.
      out += wpa_cli({"bss", bssid});
      extract_field(out, "\nfreq=", now.frequency);
      extract_field(out, "\nlevel=", now.level);
    }
  }
  std::lock_guard<std::mutex> hold(state_lock);
  status = now;
}

void wifi_get_status(std::string& state, std::string& ssid, std::string& ip, std::string& frequency,
                     std::string& level) {
  std::lock_guard<std::mutex> hold(state_lock);
  state = status.state;
  ssid = status.ssid;
  ip = status.ip;
  frequency = status.frequency;
  level = status.level;
}

void wifi_scan() {
  if (wifi_usable()) wpa_cli({"scan"});
}

std::string build_scan_xml(const std::string& scan_output) {
  std::ostringstream xml;
  xml << "<wifi>\r\n";
  // The first line of the scan output is a header and is skipped.
  size_t newline = scan_output.find('\n');
  std::istringstream lines(newline == std::string::npos ? std::string() : scan_output.substr(newline + 1));
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    // The first line shorter than 20 characters ends the list, not just that line.
    if (line.size() < 20) break;
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Needs exactly five tab fields: MAC (17 characters), frequency, level, flags and a non-empty
    // SSID; the flags are not written. Example: aa:bb:cc:dd:ee:ff, 2412, -50, [ESS], Home gives ap
    // id 0 with that MAC, frequency, level and SSID. Refused lines do not use up an id.
    if (fields.size() != 5 || fields[0].size() != 17 || fields[4].empty()) continue;
    xml << "<ap id=\"" << n++ << "\">\r\n";
    write_xml_element(xml, "mac", fields[0]);
    write_xml_element(xml, "frequency", fields[1]);
    write_xml_element(xml, "level", fields[2]);
    write_xml_element(xml, "ssid", fields[4]);
    xml << "</ap>\r\n";
  }
  xml << "</wifi>\r\n";
  return xml.str();
}

void wifi_scan_results() {
  if (!wifi_usable()) return;
  std::string out = wpa_cli({"scan_r"});
  // Output without any newline has no rows and leaves the stored scans as they are.
  if (out.find('\n') == std::string::npos) return;
  std::string xml = build_scan_xml(out);
  std::lock_guard<std::mutex> hold(state_lock);
  scans.push_front(std::move(xml));
  // Example: the seventh scan pushes out the oldest, so six remain.
  if (scans.size() > kept_scans) scans.pop_back();
}

std::string wifi_get_scan_xml() {
  std::lock_guard<std::mutex> hold(state_lock);
  return scans.empty() ? std::string(empty_scan_xml) : scans.front();
}

void reset_route_check_cycles() { cycles = 0; }

bool wifi_check_link() {
  std::string ssid;
  if (!wifi_is_connected(ssid)) return false;
  // The link indicator is set as soon as the state is COMPLETED, even when the SSID turns out
  // empty.
  board_show_wifi_link(1);
  if (ssid.empty()) return false;
  {
    std::lock_guard<std::mutex> hold(state_lock);
    // Same network and no reapply request: nothing to redo.
    if (ssid == last_ssid && !reapply) return true;
  }
  // Called without state_lock held, since it runs commands and takes the config mutex.
  wifi_on_connected(ssid);
  std::lock_guard<std::mutex> hold(state_lock);
  last_ssid = ssid;
  reapply = false;
  return true;
}

void wifi_on_connected(const std::string& ssid) {
  if (!wifi_usable()) return;
  int entry = -1;
  std::string ip, netmask;
  uint32_t dhcp = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(config_mutex());
    // The first entry whose name matches wins; its index is stored in the config for
    // apply_wifi_subnet_route.
    for (int i = 0; i < 3 && entry < 0; ++i) {
      if (config.ap[i].essid.str() != ssid) continue;
      entry = i;
      ip = config.ap[i].ip.str();
      netmask = config.ap[i].netmask.str();
      dhcp = config.ap[i].dhcp_enable;
      config.wifi_network_index = static_cast<uint32_t>(i);
    }
  }
  if (entry < 0) return;
  if (dhcp != 0) {
    // The lease gives the address; a static one first would only conflict.
    stop_udhcpc(wifi_if);
    // The DHCP path returns here, without request_network_apply.
    start_udhcpc(wifi_if);
    return;
  }
  if (is_valid_ipv4(ip) && is_valid_ipv4(netmask)) {
    printf("ifconfig %s %s netmask %s\n", wifi_if, ip.c_str(), netmask.c_str());
    platform::run_argv({"ifconfig", wifi_if, ip, "netmask", netmask});
  } else {
    printf("wifi: entry %d has no valid address and netmask\n", entry);
  }
  // Requested after a static entry whether or not its address was valid.
  request_network_apply();
}

void apply_wifi_subnet_route() {
  if (!wifi_usable() || ap_mode()) return;
  std::string ssid;
  if (!wifi_is_connected(ssid)) return;
  std::string address = get_wifi_address();
  std::string mask;
  {
    std::lock_guard<std::recursive_mutex> hold(config_mutex());
    // The modulo keeps a stored index of 3 or more inside the three entries.
    const wifi_network& entry = config.ap[config.wifi_network_index % 3];
    if (entry.dhcp_enable != 0) {
      // Under DHCP the mask comes from wlan0's lease text, cut at its first newline.
      mask = netif_manager::instance().wlan0_text(&dhcp_lease::mask);
      size_t lf = mask.find('\n');
      if (lf != std::string::npos) mask.resize(lf);
    } else {
      mask = entry.netmask.str();
    }
  }
  if (!is_valid_ipv4(address) || !is_valid_ipv4(mask)) return;
  std::string network = format_ipv4(parse_ipv4(address) & parse_ipv4(mask));
  // The route is deleted and added again so any existing one is replaced with metric 0; each
  // command is logged first.
  for (const char* verb : {"del", "add"}) {
    std::vector<std::string> argv{"route", verb, "-net", network, "netmask", mask, "dev", wifi_if, "metric", "0"};
    printf("%s\n", platform::argv_journal_line(argv).c_str());
    platform::run_argv(argv);
  }
}

void set_route_check_sleeper(route_check_sleeper chosen) {
  std::lock_guard<std::mutex> hold(sleeper_lock);
  sleeper = std::move(chosen);
}

void run_route_check_cycle() {
  // In AP mode a cycle only forgets the SSID and the count and returns without a pause, so the
  // loop's one-second pause sets the pace.
  if (ap_mode()) {
    std::lock_guard<std::mutex> hold(state_lock);
    last_ssid.clear();
    cycles = 0;
    return;
  }
  wifi_scan();
  // Eight seconds for the scan to finish before its results are read.
  pause_seconds(8);
  wifi_scan_results();
  wifi_check_link();
  uint32_t done = ++cycles;
  // Cycles 1 to 3 wait 5 s and later ones 120 s. With the loop's 1 s and the 8 s scan wait, that
  // is about 14 s per cycle and then 129 s. reset_route_check_cycles brings back the short waits.
  pause_seconds(done <= 3 ? 5 : 120);
}

uint32_t route_check_cycles() { return cycles.load(); }

void stop_route_check() {
  {
    std::lock_guard<std::mutex> hold(stop_lock);
    // Set under stop_lock and then notified, so the default pause wakes at once.
    stop_requested = true;
  }
  stop_wake.notify_all();
  std::lock_guard<std::mutex> hold(thread_lock);
  // Joined under thread_lock, which start_wifi also takes, so no new thread starts during the
  // join.
  if (route_thread.joinable()) route_thread.join();
}

void reset_wifi_state() {
  std::lock_guard<std::mutex> hold(state_lock);
  last_ssid.clear();
  reapply = false;
  scans.clear();
  status = status_figures();
  // Leaves the thread and the stop flag as they are.
  cycles = 0;
}
