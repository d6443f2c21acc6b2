// The actions the settings pages start in other services: recording and the
// disk, serial-command learning, the Wi-Fi restart and scan page.
#include "core/config.h"
#include "delivery/disk_writer.h"
#include "device/disk_fixture.h"
#include "device/wifi.h"
#include "sandbox.h"
#include "web/ui_params.h"
#include "web/web_manager.h"
#include "web_server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Matches a whole journal entry exactly, so the same command journaled with other arguments does
// not count.
bool journal_has(const std::string& line) {
  auto journal = sandbox::journal();
  return std::find(journal.begin(), journal.end(), line) != journal.end();
}

class UiActions : public testing::Test {
 protected:
  // Each test starts from normalized defaults saved to the settings file, a fresh manager, an
  // empty command journal and no scripted command output, so journal checks see only the commands
  // that test causes.
  void SetUp() override {
    set_config_defaults();
    normalize_config();
    ASSERT_TRUE(save_config());
    manager = std::make_unique<web_manager>();
    sandbox::clear_journal();
    sandbox::script({});
  }
  // Puts the defaults and an empty script back, so the next test does not inherit this test's
  // settings or command output.
  void TearDown() override {
    manager.reset();
    set_config_defaults();
    sandbox::script({});
  }
  // Dispatches straight through the route table with no socket; the expectation fails when no
  // route takes the path, and only the reply body is returned.
  std::string ask(const std::string& path, const std::string& query = "") {
    http_reply reply;
    EXPECT_TRUE(manager->routes().dispatch(path, params_of(query), reply, "", "", 1, 80, 0)) << path;
    return reply.second;
  }
  std::unique_ptr<web_manager> manager;
};

TEST_F(UiActions, RecordAndMountRequestsReachTheRecorder) {
  disk_fixture disks;
  disks.add_node("/dev/sda1");
  ensure_disk_mounted();
  config.group[0].stream[0].http_ts_enable = 1;
  config.group[0].stream[0].venc_codec = 96;
  disk_writer_options options;
  // With no worker thread, the writer's queued work runs only when the test calls run_pending.
  options.start_thread = false;
  options.restart_streams = [] {};
  options.end_wait = std::chrono::milliseconds(0);  // no TS output here to hand over a last frame
  auto writer = std::make_shared<disk_writer>(options);
  set_disk_writer(writer);
  // Runs the writer's pending work twice after each request, in place of the thread turned off
  // above.
  auto settle = [&] {
    writer->run_pending();
    writer->run_pending();
  };
  // A nonzero file_record is taken as on: 7 is stored as record 1, and recording starts.
  EXPECT_EQ(ask("/set_time", "file_record=7"), "succeed");
  settle();
  EXPECT_EQ(config.record.load(), 1u);
  EXPECT_EQ(config.recording.load(), 1u);
  EXPECT_EQ(ask("/set_misc", "file_record=0"), "succeed");
  settle();
  EXPECT_EQ(config.recording.load(), 0u);
  EXPECT_EQ(ask("/set_misc", "mount_disk=0"), "succeed");
  settle();
  EXPECT_FALSE(platform::is_mount_point(disk_mount_dir));
  EXPECT_EQ(ask("/set_time", "mount_disk=2"), "succeed");
  settle();
  EXPECT_TRUE(platform::is_mount_point(disk_mount_dir));
  // One bad value refuses the whole request, so file_record=1 in the same query is not applied.
  EXPECT_EQ(ask("/set_time", "mount_disk=x&file_record=1"), "failed");
  settle();
  EXPECT_EQ(config.recording.load(), 0u) << "a refused request starts nothing";
  set_disk_writer(nullptr);
}

TEST_F(UiActions, SerialLearningRequestsAnswerWithTheLearningState) {
  struct row {
    const char* query;
    const char* body;
  } rows[] = {
      {"tty_cmd=1&index=5", "succeed"},  {"tty_cmd=2&index=5", "is studying"},
      {"tty_cmd=2&index=4", "failed"},   {"tty_cmd=1&index=25", "succeed"},
      {"tty_cmd=2&index=0", "is studying"}, {"tty_cmd=3&index=7", "succeed"},
  };
  // The rows run in order on shared learning state: after index 5, a tty_cmd=2 request answers "is
  // studying" for index 5 and for index 0, but "failed" for index 4.
  for (const row& r : rows) EXPECT_EQ(ask("/set_misc", r.query), r.body) << r.query;
}

TEST_F(UiActions, ChangedWifiSettingsRestartTheClientAndTheScanPageShortensThePauses) {
  config.wifi_dev_exist = 1;
  config.wifi_enable = 1;
  config.wifi_ap_mode = 0;
  reset_wifi_state();
  // A sleeper that does nothing lets the route check run its cycles without waiting.
  set_route_check_sleeper([](int) {});
  EXPECT_EQ(ask("/set_sys", "wifi_essid=Office&wifi_psk=long-enough"), "succeed");
  stop_route_check();
  EXPECT_TRUE(journal_has("killall wpa_supplicant"));
  EXPECT_TRUE(journal_has("./wpa_supplicant -Dwext -iwlan0 -c /tmp/wpa_supplicant.conf -d -B"));
  EXPECT_NE(sandbox::read("/tmp/wpa_supplicant.conf").find("ssid=\"Office\""), std::string::npos);

  sandbox::clear_journal();
  // Sending the same network settings again changes nothing, so no restart command is journaled.
  EXPECT_EQ(ask("/set_sys", "wifi_essid=Office&wifi_psk=long-enough"), "succeed");
  EXPECT_FALSE(journal_has("killall wpa_supplicant")) << "nothing changed, nothing restarted";

  reset_wifi_state();
  EXPECT_EQ(ask("/get_wifi"), std::string(ui::xml_declaration) + "<wifi>\r\n</wifi>\r\n");
  // Scripts the output that the sandbox gives for the wpa_cli scan results command, listing one
  // network named Office.
  sandbox::script({"0\t./wpa_cli -iwlan0 scan_r\tbssid / frequency / signal level / flags / ssid\\n"
                   "00:11:22:33:44:55\\t2412\\t-40\\t[WPA2-PSK-CCMP][ESS]\\tOffice\\n"});
  for (int i = 0; i < 4; ++i) run_route_check_cycle();
  ASSERT_GT(route_check_cycles(), 0u);
  const std::string scan = wifi_get_scan_xml();
  EXPECT_NE(scan.find("Office"), std::string::npos);
  EXPECT_EQ(ask("/get_wifi"), std::string(ui::xml_declaration) + scan);
  // Serving the scan page brings the route check's cycle count back to zero.
  EXPECT_EQ(route_check_cycles(), 0u);
  set_route_check_sleeper(nullptr);
  reset_wifi_state();
}

}  // namespace
