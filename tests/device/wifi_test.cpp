/*
 * Tests the Wi-Fi layer against the sandbox journal and scripted command output. The fixture
 * enables Wi-Fi in client mode with three blank network entries, then the builders for the
 * supplicant file, scan XML and access point file are checked as pure text. The start paths, the
 * route-check loop with an injected sleeper, joining a network and status reading are checked
 * through the commands they journal. Validators for names, keys and hardware modes close the file.
 */
#include <gtest/gtest.h>

#include "core/config.h"
#include "device/wifi.h"
#include "sandbox.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Entries default to DHCP with no static address.
void set_entry(int i, const char* essid, const char* psk, uint32_t dhcp = 1, const char* ip = "",
               const char* mask = "") {
  config.ap[i].essid = essid;
  config.ap[i].psk = psk;
  config.ap[i].dhcp_enable = dhcp;
  config.ap[i].ip = ip;
  config.ap[i].netmask = mask;
}

struct wifi_fixture : testing::Test {
  void SetUp() override {
    reset_wifi_state();
    config.wifi_enable = 1;
    config.wifi_dev_exist = 1;
    config.wifi_ap_mode = 0;
    // All three entries are blanked so earlier tests cannot leave networks behind.
    for (int i = 0; i < 3; ++i) set_entry(i, "", "");
    sandbox::clear_journal();
    sandbox::script({});
  }
  void TearDown() override {
    config.wifi_enable = 0;
    config.wifi_dev_exist = 0;
    // The injected sleeper is dropped so later tests sleep for real again.
    set_route_check_sleeper(nullptr);
    sandbox::script({});
  }
};

// Counts journal lines that start with the prefix.
int count(const std::vector<std::string>& journal, const std::string& prefix) {
  return static_cast<int>(std::count_if(journal.begin(), journal.end(),
                                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

}  // namespace

TEST_F(wifi_fixture, supplicant_file_holds_valid_entries_only) {
  const std::string head = "ctrl_interface=/var/run/wpa_supplicant\n";
  const std::string placeholder = "network={\nssid=\"88888888\"\nkey_mgmt=NONE\ndisabled=1\n}\n";
  const std::string wpa = "key_mgmt=WPA-PSK\nproto=WPA RSN\npairwise=CCMP TKIP\ngroup=CCMP TKIP WEP104 WEP40\n";
  // With no valid entry the file still holds one disabled placeholder network.
  EXPECT_EQ(build_wpa_supplicant_conf(), head + placeholder);

  // A seven-character key is left out, while an empty key makes an open network with
  // key_mgmt=NONE.
  set_entry(0, "home", "1234567");  // too short: left out, never an open network
  set_entry(1, "office", "12345678");
  set_entry(2, "cafe", "");
  EXPECT_EQ(build_wpa_supplicant_conf(), head + "network={\nssid=\"office\"\n" + wpa + "psk=\"12345678\"\n}\n" +
                                             "network={\nssid=\"cafe\"\nkey_mgmt=NONE\n}\n");

  std::string hex_key(64, 'a');
  set_entry(0, "say \"hi\"", hex_key.c_str());
  set_entry(1, "", "");
  set_entry(2, "", "");
  // A name containing quotes is written unquoted in the form shown, and a 64-character hex key is
  // written unquoted.
  EXPECT_EQ(build_wpa_supplicant_conf(),
            head + "network={\nssid=7361792022686922\n" + wpa + "psk=" + hex_key + "\n}\n" + placeholder);
}

TEST_F(wifi_fixture, scan_xml_keeps_complete_lines_and_escapes_names) {
  const std::string out =
      "bssid / frequency / signal level / flags / ssid\n"
      "00:11:22:33:44:55\t2437\t-40\t[WPA2-PSK-CCMP][ESS]\tA<&B\n"
      "00:11:22:33:44:66\t2412\t-70\t[ESS]\t\n"
      "short line\n"
      "00:11:22:33:44:77\t2412\t-70\t[ESS]\tlate\n";
  // Only the first entry reaches the XML; the line with an empty name, the short line and the
  // entry after it are all absent, and the name's < and & are escaped.
  EXPECT_EQ(build_scan_xml(out),
            "<wifi>\r\n<ap id=\"0\">\r\n<mac>00:11:22:33:44:55</mac>\r\n<frequency>2437</frequency>\r\n"
            "<level>-40</level>\r\n<ssid>A&lt;&amp;B</ssid>\r\n</ap>\r\n</wifi>\r\n");
  // Before any scan the stored XML is an empty wifi element.
  EXPECT_EQ(wifi_get_scan_xml(), "<wifi>\r\n</wifi>\r\n");
}

TEST_F(wifi_fixture, access_point_file_substitutes_each_placeholder_once_and_refuses_bad_values) {
  const std::string templ = "ssid=%%ssid%%\nwpa_passphrase=%%password%%\nchannel=%%channel%%\nhw_mode=%%hw_mode%%\n";
  config.wifi_hostap_essid = "net%%password%%";
  config.wifi_hostap_psk = "secret123";
  config.wifi_hostap_hw_mode = "g";
  config.wifi_hostap_channel = 6;
  std::string out;
  ASSERT_TRUE(build_hostapd_conf(templ, out));
  // Placeholder text inside a substituted value is not expanded again.
  EXPECT_EQ(out, "ssid=net%%password%%\nwpa_passphrase=secret123\nchannel=6\nhw_mode=g\n");

  struct row {
    const char* essid;
    const char* psk;
    const char* mode;
    uint32_t channel;
  } refused[] = {{"net", "short", "g", 6}, {"net", "secret123", "n", 6}, {"", "secret123", "g", 6},
                 {"net", "secret123", "g", 36}, {"net", "secret123", "a", 6}};
  for (const row& r : refused) {
    config.wifi_hostap_essid = r.essid;
    config.wifi_hostap_psk = r.psk;
    config.wifi_hostap_hw_mode = r.mode;
    config.wifi_hostap_channel = r.channel;
    EXPECT_FALSE(build_hostapd_conf(templ, out)) << r.essid << " " << r.psk << " " << r.mode;
  }
}

TEST_F(wifi_fixture, access_point_start_runs_the_written_file) {
  sandbox::write("/tmp/hostapd.conf", "ssid=%%ssid%%\nwpa_passphrase=%%password%%\n");
  config.wifi_ap_mode = 1;
  config.wifi_ap_mode_ip = "192.168.8.8";
  config.wifi_hostap_essid = "encoder";
  config.wifi_hostap_psk = "secret123";
  config.wifi_hostap_hw_mode = "g";
  config.wifi_hostap_channel = 6;
  start_wifi();
  EXPECT_EQ(sandbox::journal(), (std::vector<std::string>{"./hostapd -B /tmp/hostapd_run.conf",
                                                          "ifconfig wlan0 192.168.8.8", "udhcpd -fS /tmp/udhcpd.conf &"}));
  // The filled copy goes to hostapd_run.conf, which hostapd is run with, and the template at
  // hostapd.conf stays untouched.
  EXPECT_EQ(sandbox::read("/tmp/hostapd_run.conf"), "ssid=encoder\nwpa_passphrase=secret123\n");
  EXPECT_EQ(sandbox::read("/tmp/hostapd.conf"), "ssid=%%ssid%%\nwpa_passphrase=%%password%%\n");
}

TEST_F(wifi_fixture, route_check_pauses_short_for_three_cycles_after_a_reset) {
  std::vector<int> pauses;
  set_route_check_sleeper([&](int seconds) { pauses.push_back(seconds); });
  for (int i = 0; i < 4; ++i) run_route_check_cycle();
  // Each of the first three cycles pauses 8 then 5 seconds, and the fourth pauses 8 then 120.
  EXPECT_EQ(pauses, (std::vector<int>{8, 5, 8, 5, 8, 5, 8, 120}));
  reset_route_check_cycles();
  pauses.clear();
  run_route_check_cycle();
  // A reset brings back the short pauses for the next cycle.
  EXPECT_EQ(pauses, (std::vector<int>{8, 5}));
  EXPECT_GE(count(sandbox::journal(), "./wpa_cli -iwlan0 scan_r"), 5);
}

TEST_F(wifi_fixture, joining_a_network_applies_its_addressing_once_until_restarted) {
  set_entry(1, "home", "12345678", 0, "192.168.5.20", "255.255.255.0");
  // The scripted status shows a completed join to "home", which matches entry 1.
  sandbox::script({"0\t./wpa_cli -iwlan0 status\tbssid=00:11:22:33:44:55\\nssid=home\\nwpa_state=COMPLETED\\n"});
  EXPECT_TRUE(wifi_check_link());
  // The static address and netmask of entry 1 are applied exactly once.
  EXPECT_EQ(count(sandbox::journal(), "ifconfig wlan0 192.168.5.20 netmask 255.255.255.0"), 1);
  EXPECT_EQ(config.wifi_network_index, 1u);
  sandbox::clear_journal();
  EXPECT_TRUE(wifi_check_link());
  // A second check of the same joined network applies no address again.
  EXPECT_EQ(count(sandbox::journal(), "ifconfig wlan0"), 0);

  set_entry(1, "home", "12345678", 1);
  // A no-op sleeper so the thread start_wifi launches does not pause the test.
  set_route_check_sleeper([](int) {});
  sandbox::clear_journal();
  start_wifi();  // client start sets the re-apply flag
  stop_route_check();  // its thread may have checked the link already
  EXPECT_TRUE(wifi_check_link());
  auto journal = sandbox::journal();
  // After a client start the DHCP entry runs udhcpc exactly once on the next check.
  EXPECT_EQ(count(journal, "udhcpc -i wlan0 "), 1);
  // A DHCP entry gets no static address first (the client start only brings the link up).
  EXPECT_EQ(count(journal, "ifconfig wlan0 "), count(journal, "ifconfig wlan0 up"));
}

TEST_F(wifi_fixture, status_reads_the_joined_access_point) {
  sandbox::script({"0\t./wpa_cli -iwlan0 status\tbssid=00:11:22:33:44:55\\nssid=home\\nip_address=10.0.0.5\\nwpa_state=COMPLETED\\n",
                   "0\t./wpa_cli -iwlan0 bss 00:11:22:33:44:55\tbssid=00:11:22:33:44:55\\nfreq=2437\\nlevel=-40\\n"});
  wifi_refresh_status();
  std::string state, ssid, ip, freq, level;
  wifi_get_status(state, ssid, ip, freq, level);
  EXPECT_EQ(state, "COMPLETED");
  EXPECT_EQ(ssid, "home");
  EXPECT_EQ(ip, "10.0.0.5");
  EXPECT_EQ(freq, "2437");
  EXPECT_EQ(level, "-40");
}

TEST(wifi_validators, names_and_keys) {
  // A key is valid when empty, 8 or more characters, or exactly 64 hex digits; 65 characters are
  // refused.
  EXPECT_TRUE(is_valid_wifi_key(""));
  EXPECT_FALSE(is_valid_wifi_key("1234567"));
  EXPECT_TRUE(is_valid_wifi_key("12345678"));
  EXPECT_TRUE(is_valid_wifi_key(std::string(64, 'F')));
  EXPECT_FALSE(is_valid_wifi_key(std::string(64, 'g')));
  EXPECT_FALSE(is_valid_wifi_key(std::string(65, 'a')));
  // An empty name and a 33-character name are refused.
  EXPECT_FALSE(is_valid_wifi_ssid(""));
  EXPECT_FALSE(is_valid_wifi_ssid(std::string(33, 'a')));
  EXPECT_TRUE(is_valid_wifi_hw_mode("a"));
  EXPECT_FALSE(is_valid_wifi_hw_mode("n"));
}
