/*
 * Tests loading and saving of the settings store. It covers the defaults written on first start,
 * the parsing rules for the line-based "key:value" files and the typed lookup helpers. It also
 * covers the line-break filter on text settings, the file modes and atomic replacement on save,
 * and the names derived from the board identity. fresh_device removes the sandboxed files between
 * rows. Golden files under TEST_DATA_DIR hold the expected default file, and setting
 * ENCODERD_UPDATE_GOLDEN rewrites them from the current output before the comparison.
 */
#include <gtest/gtest.h>

#include "core/config.h"
#include "platform/platform.h"
#include "sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

const char* const config_files[] = {"/enc/enc.ini", "/enc/enc_persistent.ini", "/tmp/web/enc.ini",
                                    "/tmp/web/enc_persistent.ini"};

void fresh_device() {
  for (const char* file : config_files) sandbox::remove(file);
  sandbox::remove("/dev/ttyUSB0");
  sandbox::remove("/.platform/board_identity");
}

std::string golden_path(const std::string& name) { return std::string(TEST_DATA_DIR) + "/" + name; }

std::string read_golden(const std::string& name) {
  std::ifstream in(golden_path(name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns 0 when stat fails, so a missing file fails the 0600 check instead of passing unnoticed;
// the mask keeps only the permission bits.
unsigned mode_of(const std::string& system_path) {
  struct stat st {};
  if (::stat(platform::map_path(system_path).c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

TEST(ConfigStore, FirstStartWritesTheDefaultsToAllThreeFiles) {
  struct row {
    const char* golden;
    bool modem;
  } rows[] = {{"enc_defaults.ini", false}, {"enc_defaults_4g.ini", true}};
  // The presence of "/dev/ttyUSB0" selects the second set of defaults.
  for (const auto& r : rows) {
    fresh_device();
    if (r.modem) sandbox::write("/dev/ttyUSB0", "");
    load_config();
    std::string saved = sandbox::read("/enc/enc.ini");
    if (std::getenv("ENCODERD_UPDATE_GOLDEN")) std::ofstream(golden_path(r.golden), std::ios::binary) << saved;
    std::string expected = read_golden(r.golden);
    ASSERT_FALSE(expected.empty()) << r.golden;
    EXPECT_EQ(saved, expected) << r.golden;
    size_t mac = expected.rfind("mac:");
    ASSERT_NE(mac, std::string::npos);
    // The MAC line must be last because the web copies are the saved file cut just before "mac:".
    EXPECT_EQ(expected.find('\n', mac), expected.size() - 1) << "the MAC line is last";
    EXPECT_EQ(sandbox::read("/tmp/web/enc.ini"), expected.substr(0, mac)) << r.golden;
    EXPECT_EQ(sandbox::read("/tmp/web/enc_persistent.ini"), expected.substr(0, mac)) << r.golden;
    for (const char* file : {"/enc/enc.ini", "/tmp/web/enc.ini", "/tmp/web/enc_persistent.ini"}) {
      EXPECT_EQ(mode_of(file), 0600u) << file;
      // A leftover ".tmp" would mean a temporary file was not renamed over its target.
      EXPECT_FALSE(sandbox::exists(file + ".tmp"s)) << file;
    }
    EXPECT_FALSE(sandbox::exists("/enc/enc_persistent.ini")) << "never written";
  }
  fresh_device();
}

// The first occurrence of a key wins, and lines beginning with #, ; or ! are skipped. CR is
// stripped but trailing spaces are kept. A number must be plain decimal with an optional +, and
// anything else, including values above 32 bits, keeps the default. enc.ini overrides the
// persistent file key by key.
TEST(ConfigStore, LookupRulesOfTheSettingsFiles) {
  struct row {
    std::string persistent, enc_ini;
    std::vector<std::string> expected;  // lines of the saved "/enc/enc.ini"
  } rows[] = {
      {"", "udp_ttl:5\nudp_ttl:9\n", {"udp_ttl:5"}},
      {"", "#udp_ttl:7\n;udp_ttl:6\n!udp_ttl:8\nudp_ttl:5\nudp_ttl:9\n", {"udp_ttl:5"}},
      {"", "udp_ttl:\nudp_ttl:9\n", {"udp_ttl:64"}},
      {"", "udp_ttl:5\r\nhostname:box\r\ndns0:1.2.3.4\r", {"udp_ttl:5", "hostname:box", "dns0:1.2.3.4"}},
      {"", "hostname:box  \n", {"hostname:box  "}},
      {"", "http_port: 80\n", {"http_port:8086"}},
      {"", "http_port:0x50\n", {"http_port:8086"}},
      {"", "http_port:80x\n", {"http_port:8086"}},
      {"", "http_port:+\n", {"http_port:8086"}},
      {"", "udp_ttl:4294967296\n", {"udp_ttl:64"}},
      {"", "http_port:+80\n", {"http_port:80"}},
      // A negative number is no unsigned value: the setting keeps its default.
      {"", "udp_ttl:-1\n", {"udp_ttl:64"}},
      {"", "udp_ttl:-4294967295\n", {"udp_ttl:64"}},
      {"", "g0_s0_rtsp_enable:-2147483648\nhttpts_password_enable:-1\nudp_ttl:-0\n",
       {"g0_s0_rtsp_enable:1", "httpts_password_enable:0", "udp_ttl:0"}},
      {"", "g0_analog_vol:-20\ng1_analog_vol:2147483648\ng2_analog_vol:-0\n",
       {"g0_analog_vol:-20", "g1_analog_vol:10", "g2_analog_vol:0"}},
      {"", "time_zone:-2147483648\n", {"time_zone:-2147483648"}},
      {"", "time_zone:2147483648\n", {"time_zone:8"}},
      {"", "tty_cmd2:1,,2,abc,300\ntty_cmd3:,\n", {"tty_cmd2:1,2,0,44,", "tty_cmd3:", "tty_cmd4:"}},
      {"http_port:9000\nudp_ttl:7\n", "http_port:80\n", {"http_port:80", "udp_ttl:7"}},
      {"", "g7_s0_osd3_txt:hello world\ng3_s1_venc_bitrate:1000\n",
       {"g7_s0_osd3_txt:hello world", "g3_s1_venc_bitrate:1000"}},
      {"", "mac:00:11:22:33:44:55\n", {"mac:00:11:22:33:44:55"}},
      // A value with a line break inside would inject lines on the next save.
      {"", "hostname:ab\rcd\nhtml_password:x\0y\n"s, {"hostname:Encoder", "html_password:vomut"}},
  };
  for (const auto& r : rows) {
    fresh_device();
    if (!r.persistent.empty()) sandbox::write("/enc/enc_persistent.ini", r.persistent);
    sandbox::write("/enc/enc.ini", r.enc_ini);
    load_config();
    std::string saved = sandbox::read("/enc/enc.ini");
    for (const auto& line : r.expected) EXPECT_TRUE(has_line(saved, line)) << r.enc_ini << " -> " << line;
  }
  fresh_device();
}

TEST(ConfigStore, AValueThatDoesNotFitItsSettingIsReportedOnceByKey) {
  fresh_device();
  sandbox::write("/enc/enc.ini", "g0_s0_rtsp_enable:-2147483648\nhttp_port:0x50\nudp_ttl:9\n");
  testing::internal::CaptureStdout();
  load_config();
  fflush(stdout);
  // fflush pushes any buffered output into the capture. Each bad key must be reported exactly
  // once, and the valid udp_ttl not at all.
  std::string out = testing::internal::GetCapturedStdout();
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("settings: g0_s0_rtsp_enable: "), 1u) << out;
  EXPECT_EQ(count("settings: http_port: "), 1u) << out;
  EXPECT_EQ(count("settings: udp_ttl"), 0u) << out;
  fresh_device();
}

TEST(ConfigStore, TypedLookupsFillKeyPatterns) {
  std::vector<std::string> lines = {"#g3_s1_osd2_font_size:9", "g3_s1_osd2_font_size:40", "ap2_essid:home",
                                    "g1_aenc_codec:", "g0_s0_venc_bitrate:x"};
  int32_t font = 0;
  // The pattern is filled with the listed numbers and the comment line is skipped. A key with an
  // empty or non-numeric value counts as found but leaves the target unchanged, and a missing key
  // returns false.
  EXPECT_TRUE(get_config_signed(lines, "g%d_s%d_osd%d_font_size:", {3, 1, 2}, font));
  EXPECT_EQ(font, 40);
  std::string essid = "old";
  EXPECT_TRUE(get_config_string(lines, "ap%d_essid:", {2}, essid));
  EXPECT_EQ(essid, "home");
  EXPECT_FALSE(get_config_string(lines, "ap%d_essid:", {1}, essid));
  uint32_t codec = 7, bitrate = 5;
  EXPECT_TRUE(get_config_int(lines, "g%d_aenc_codec:", {1}, codec)) << "found, though empty";
  EXPECT_EQ(codec, 7u);
  EXPECT_TRUE(get_config_int(lines, "g%d_s%d_venc_bitrate:", {0, 0}, bitrate));
  EXPECT_EQ(bitrate, 5u);
  EXPECT_FALSE(get_config_int(lines, "udp_ttl:", {}, bitrate));

  std::string joined;
  // Every number gets a trailing comma, and the output is replaced rather than appended, so an
  // empty list yields "".
  join_uint_list({1, 3, 255}, joined);
  EXPECT_EQ(joined, "1,3,255,");
  join_uint_list({}, joined);
  EXPECT_EQ(joined, "");
  std::string dir;
  get_enc_dir(dir);
  EXPECT_EQ(dir, "/enc/");
  EXPECT_FALSE(is_fpga_audio());
}

TEST(ConfigStore, TextSettingsRefuseLineBreaksAndNul) {
  config_text text;
  EXPECT_TRUE(text.set("one"));
  for (const std::string& bad : {"a\nb"s, "a\rb"s, "a\0b"s, "\n"s}) {
    // set rejects any LF, CR or NUL and keeps the old value; plain assignment behaves the same and
    // silently keeps "one".
    EXPECT_FALSE(text.set(bad));
    EXPECT_EQ(text, "one");
  }
  text = "two\nhostname:evil";
  EXPECT_EQ(text, "one");
  text = std::string("three");
  EXPECT_EQ("three", text);
  EXPECT_EQ("x" + text + "y", "xthreey");
}

TEST(ConfigStore, SaveReplacesFilesWholeWithOwnerOnlyMode) {
  fresh_device();
  load_config();
  sandbox::write("/enc/enc.ini", "stale");
  ::chmod(platform::map_path("/enc/enc.ini").c_str(), 0644);
  save_config();
  EXPECT_EQ(mode_of("/enc/enc.ini"), 0600u);
  EXPECT_TRUE(has_line(sandbox::read("/enc/enc.ini"), "http_port:8086"));

  // The temporary file cannot be created: the old file stays whole.
  sandbox::write("/enc/enc.ini", "kept\n");
  // A directory at the temporary path blocks its creation. The save reports failure and leaves the
  // old file untouched, while the web copies are still written.
  ASSERT_EQ(::mkdir(platform::map_path("/enc/enc.ini.tmp").c_str(), 0700), 0);
  sandbox::remove("/tmp/web/enc.ini");
  testing::internal::CaptureStdout();
  save_config();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("save config failed\n"), std::string::npos);
  EXPECT_EQ(sandbox::read("/enc/enc.ini"), "kept\n");
  EXPECT_TRUE(has_line(sandbox::read("/tmp/web/enc.ini"), "http_port:8086")) << "web copies still written";
  ::rmdir(platform::map_path("/enc/enc.ini.tmp").c_str());
  fresh_device();
}

TEST(ConfigStore, MacAndNamesComeFromTheBoardIdentity) {
  struct row {
    const char* identity;  // "" for a board without one
    const char* mac;
    uint32_t device_id;
    const char* hostname;
    const char* ap_name;
  } rows[] = {
      {"0102030400060700 513", "00:04:14:06:07:17", 513, "Encoder_513", "AP_Encoder_513"},
      {"0000000000000000 7", "00:13:14:15:16:17", 7, "Encoder_7", "AP_Encoder_7"},
      {"1122334455667788 0", "00:44:55:66:77:88", 0, "Encoder", "AP_Encoder"},
      {"", "00:08:08:0a:1b:66", 0, "Encoder", "AP_Encoder"},
  };
  for (const auto& r : rows) {
    fresh_device();
    if (*r.identity) sandbox::write("/.platform/board_identity", r.identity);
    set_config_defaults();
    EXPECT_EQ(config.mac, r.mac) << r.identity;
    EXPECT_EQ(config.device_id, r.device_id) << r.identity;
    EXPECT_EQ(config.hostname, r.hostname) << r.identity;
    EXPECT_EQ(config.wifi_hostap_essid, r.ap_name) << r.identity;
  }
  fresh_device();
}
