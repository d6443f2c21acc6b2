// The settings documents and the input, output and overlay setters, driven
// through the route table as the server dispatches them.
#include "core/config.h"
#include "core/utilities.h"
#include "media/media_pipeline.h"
#include "media/stream_pump.h"
#include "platform/media_sdk/media_sim.h"
#include "sandbox.h"
#include "web/ui_documents.h"
#include "web/ui_params.h"
#include "web/web_manager.h"
#include "web_server_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

// The golden document; UPDATE_GOLDEN=1 in the environment writes it from `actual` instead.
std::string golden(const std::string& name, const std::string& actual) {
  // Golden files sit beside the test data directory, under web/golden.
  const std::string path = std::string(TEST_DATA_DIR) + "/../web/golden/" + name;
  // When UPDATE_GOLDEN is set, the actual text is written first and then read back, so the
  // comparison passes; a missing file reads as an empty string and fails the comparison.
  if (getenv("UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}


// How far a setter's change reached, as set() tells it: nothing, the running encoder in place, a
// restart of one group, or a stop of the whole stream loop.
enum class restart { none, in_place, group, full };

class UiSettings : public testing::Test {
 protected:
  // Hostname, access point name and MAC are fixed so the documents compared with golden files do
  // not depend on the defaults; the loop takes and drops any group restart flags left from setup.
  void SetUp() override {
    set_config_defaults();
    config.hostname = "Encoder";
    config.wifi_hostap_essid = "AP_Encoder";
    config.mac = "00:08:08:0a:1b:66";
    normalize_config();
    ASSERT_TRUE(save_config());
    manager = std::make_unique<web_manager>();
    for (int g = 0; g < 8; ++g) TakeGroupRestart(g);
  }
  void TearDown() override {
    manager.reset();
    set_config_defaults();
  }

  // Returns the content type and the body, so document tests can check both.
  http_reply ask(const std::string& path, const std::string& query = "") {
    http_reply reply;
    EXPECT_TRUE(manager->routes().dispatch(path, params_of(query), reply, "", "", 1, 80, 0)) << path;
    return reply;
  }

  // Runs a setter and tells which restart it asked for.
  restart set(const std::string& path, const std::string& query, std::string& body) {
    // Clears every group's restart flag first, so only flags raised by this request are counted
    // below.
    for (int g = 0; g < 8; ++g) TakeGroupRestart(g);
    // The stream loop is marked running; a setter that stops it leaves 0 here, which is read as a
    // full restart.
    stream_loop_running = 1;
    body = ask(path, query).second;
    bool group = false;
    // TakeGroupRestart is called before the ||, so all eight flags are taken and cleared even
    // after one is found set.
    for (int g = 0; g < 8; ++g) group = TakeGroupRestart(g) != 0 || group;
    // A full restart wins over a group restart; in_place cannot be read from any flag, so it is
    // assumed for each /set_output that did not answer "failed".
    if (stream_loop_running.load() == 0) return restart::full;
    if (group) return restart::group;
    return path == "/set_output" && body != "failed" ? restart::in_place : restart::none;
  }

  std::unique_ptr<web_manager> manager;
};

// ---- documents

TEST_F(UiSettings, DocumentsForTheDefaultSettingsMatchTheGoldenFiles) {
  struct row {
    const char* path;
    const char* query;
    const char* file;
  } rows[] = {{"/get_sys", "", "sys.xml"},
              {"/get_input", "input=0", "input.xml"},
              {"/get_output", "input=0&output=0", "output.xml"},
              {"/get_osd", "input=0&enc_chn=0&osd_chn=0", "osd.xml"},
              {"/get_adv", "", "adv.xml"}};
  // Each document must be served as text/xml and match its golden file byte for byte.
  for (const row& r : rows) {
    http_reply reply = ask(r.path, r.query);
    EXPECT_EQ(reply.first, "text/xml") << r.path;
    EXPECT_EQ(reply.second, golden(r.file, reply.second)) << r.path;
  }
}

TEST_F(UiSettings, GoldenVariantsForFieldToFrameTtyListsWifiAnd4g) {
  config.field_to_frame = 1;
  // Fills one serial-command slot so the advanced document lists it.
  config.tty_cmd[7] = {1, 3, 255};
  normalize_config();
  const std::string adv = ask("/get_adv").second;
  EXPECT_EQ(adv, golden("adv_field_to_frame.xml", adv));
  config.wifi_dev_exist = 1;
  config.g4_dev_exist = 1;
  // Secrets are set here so the golden Wi-Fi and 4G document shows how stored secrets appear.
  config.g4_password = "secret";
  config.ap[1].psk = "network-key";
  const std::string sys = ask("/get_sys").second;
  EXPECT_EQ(sys, golden("sys_wifi_4g.xml", sys));
}

// The documents clamp their selections instead of refusing: input=9 shows input 7, -1 and a
// non-number show 0, and 4294967296, too large for 32 bits, shows 7 rather than wrapping to 0;
// output=2 shows output 1.
TEST_F(UiSettings, SelectionsOfTheDocumentsClamp) {
  struct row {
    const char* path;
    const char* query;
    const char* expected;
  } rows[] = {
      {"/get_input", "input=9", "<input>7</input>"},
      {"/get_input", "input=-1", "<input>0</input>"},
      {"/get_input", "input=4294967296", "<input>7</input>"},
      {"/get_input", "input=abc", "<input>0</input>"},
      {"/get_output", "input=3&output=2", "<input>3</input>\r\n<output>1</output>"},
      {"/get_osd", "input=1&enc_chn=1&osd_chn=9", "<y>166</y>"},
  };
  for (const row& r : rows) EXPECT_NE(ask(r.path, r.query).second.find(r.expected), std::string::npos) << r.query;
}

// The five XML specials become entities, valid UTF-8 passes unchanged, and each byte that is a
// control character or not part of a valid sequence becomes one U+FFFD (EF BF BD): the cut-off C3
// gives one, the overlong C0 AF two, and the encoded surrogate ED A0 80 three.
TEST_F(UiSettings, TextsAreEscapedAndBrokenBytesBecomeReplacementCharacters) {
  struct row {
    std::string stored, shown;
  } rows[] = {
      {"a<b&c", "a&lt;b&amp;c"},
      {"'q\"", "&apos;q&quot;"},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "caf\xC3\xA9 \xE4\xB8\xAD"},
      {"x\x01y", "x\xEF\xBF\xBDy"},
      {"bad\xC3", "bad\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const row& r : rows) {
    config.group[0].stream[0].osd[0].txt = r.stored;
    // Reads overlay 0 of stream 0 in group 0, the selection /get_osd shows when no query is given.
    EXPECT_NE(ask("/get_osd").second.find("<txt>" + r.shown + "</txt>"), std::string::npos) << r.shown;
  }
}

// A stored secret shows as eight asterisks and an empty one as an empty element; the password
// value itself never appears in the system document.
TEST_F(UiSettings, SecretsShowThePlaceholderAndEmptyWhenUnset) {
  EXPECT_NE(ask("/get_output").second.find("<srt_key>********</srt_key>"), std::string::npos);
  EXPECT_NE(ask("/get_input").second.find("<gb28181_user_pwd>********</gb28181_user_pwd>"), std::string::npos);
  EXPECT_NE(ask("/get_sys").second.find("<html_password>********</html_password>"), std::string::npos);
  config.group[0].stream[0].srt_key = "";
  EXPECT_NE(ask("/get_output").second.find("<srt_key></srt_key>"), std::string::npos);
  EXPECT_EQ(ask("/get_sys").second.find("vomut"), std::string::npos);
}

// ---- setters

struct setter_case {
  // Query sent to the setter, expected reply body, expected restart, a check of the stored
  // settings after the request, and an optional step that prepares the settings before it.
  std::string query;
  const char* body;
  restart expected;
  std::function<bool()> stored;  // checked after the request
  std::function<void()> before = nullptr;
};

// Each case starts from saved defaults, runs its before step, normalizes again and saves, so cases
// do not leak into one another; it then checks the body, the restart and the stored values.
void run_cases(UiSettings& test, const std::function<restart(const std::string&, std::string&)>& set,
               const std::vector<setter_case>& cases) {
  (void)test;
  for (const setter_case& c : cases) {
    set_config_defaults();
    normalize_config();
    if (c.before) c.before();
    normalize_config();
    ASSERT_TRUE(save_config());
    const std::string file_before = sandbox::read("/enc/enc.ini");
    std::string body;
    restart got = set(c.query, body);
    EXPECT_EQ(body, c.body) << c.query;
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.expected)) << c.query;
    EXPECT_TRUE(c.stored()) << c.query;
    // A wrong old password answers "failed" and still stores the rest.
    if (std::string(c.body) == "failed" && c.query.find("old_password=wrong") == std::string::npos) {
      EXPECT_TRUE(sandbox::read("/enc/enc.ini") == file_before) << c.query;
    }
  }
}

// Short access to the stream and group settings the case checks read.
stream_config& st(int g, int s) { return config.group[g].stream[s]; }
group_config& grp(int g) { return config.group[g]; }

TEST_F(UiSettings, OutputSetterCases) {
  const std::string key33(33, 'k');
  const std::vector<setter_case> cases = {
      {"input=1&output=0&venc_bitrate=1000", "succeed", restart::in_place, [] { return st(1, 0).venc_bitrate == 1000; }},
      {"input=1&venc_bitrate=4294967328", "failed", restart::none, [] { return st(1, 0).venc_bitrate == 3200; }},
      {"input=1&venc_bitrate=31", "failed", restart::none, [] { return st(1, 0).venc_bitrate == 3200; }},
      {"input=1&venc_bitrate=1000&venc_gop=0", "failed", restart::none, [] { return st(1, 0).venc_bitrate == 3200; }},
      {"input=9&venc_bitrate=1000", "failed", restart::none,
       [] { return st(7, 0).venc_bitrate == 3200 && st(0, 0).venc_bitrate == 3200; }},
      {"input=abc&venc_bitrate=1000", "failed", restart::none, [] { return st(0, 0).venc_bitrate == 3200; }},
      {"input=1&output=3&venc_bitrate=1000", "failed", restart::none, [] { return st(1, 1).venc_bitrate == 3200; }},
      {"input=1&venc_codec=265", "succeed", restart::group, [] { return st(1, 0).venc_codec == 265; }},
      {"input=1&venc_codec=96", "succeed", restart::in_place, [] { return st(1, 0).venc_codec == 96; }},
      {"input=1&venc_codec=100", "failed", restart::none, [] { return st(1, 0).venc_codec == 96; }},
      {"input=1&gb28181_enable=0", "succeed", restart::group, [] { return grp(1).gb28181_enable == 0; }},
      {"input=1&gb28181_enable=2", "failed", restart::none, [] { return grp(1).gb28181_enable == 0; }},
      {"input=1&gb28181_server_addr=sip.example.org", "succeed", restart::in_place,
       [] { return grp(1).gb28181_server_addr == "sip.example.org"; }},
      {"input=1&gb28181_server_addr=a;reboot", "failed", restart::none,
       [] { return grp(1).gb28181_server_addr == "192.168.20.177"; }},
      {"input=1&gb28181_server_id=123456789012345678901", "failed", restart::none,
       [] { return grp(1).gb28181_server_id == "87688997214237436252"; }},
      {"input=1&gb28181_user_pwd=********", "succeed", restart::in_place,
       [] { return grp(1).gb28181_user_pwd == "58296071"; }},
      {"input=1&aenc_codec=10&aenc_bitrate=300000", "failed", restart::none,
       [] { return grp(1).aenc_codec == 0 && grp(1).aenc_bitrate == 128000; }},
      {"input=1&aenc_codec=10&aenc_bitrate=64000", "succeed", restart::group,
       [] { return grp(1).aenc_codec == 10 && grp(1).aenc_bitrate == 64000; }},
      // Codec and bit rate are taken only as a pair.
      {"input=1&aenc_codec=10", "succeed", restart::in_place,
       [] { return grp(1).aenc_codec == 0 && grp(1).aenc_bitrate == 128000; }},
      {"input=1&aenc_bitrate=64000", "succeed", restart::in_place,
       [] { return grp(1).aenc_codec == 0 && grp(1).aenc_bitrate == 128000; }},
      {"input=1&aenc_codec=abc", "succeed", restart::in_place, [] { return grp(1).aenc_codec == 0; }},
      {"input=1&aenc_codec=abc&aenc_bitrate=64000", "failed", restart::none, [] { return grp(1).aenc_codec == 0; }},
      {"input=1&aenc_samplerate=32000&samplerate_same_as_input=0", "succeed", restart::group,
       [] { return grp(1).aenc_samplerate == 48000; }},
      {"input=1&analog_vol=-88", "failed", restart::none, [] { return grp(1).analog_vol == 10; }},
      {"input=1&analog_vol=-87", "succeed", restart::in_place, [] { return grp(1).analog_vol == -87; }},
      {"input=1&rtsp_g711=5", "succeed", restart::group, [] { return grp(1).rtsp_g711 == 1; }},
      {"input=1&http_ts_uri=live", "succeed", restart::group, [] { return st(1, 0).http_ts_uri == "/live"; }},
      {"input=1&http_ts_uri=/", "failed", restart::none, [] { return st(1, 0).http_ts_uri == "/2.ts"; }},
      {"input=1&http_ts_uri=/1.ts", "failed", restart::none, [] { return st(1, 0).http_ts_uri == "/2.ts"; }},
      {"input=1&http_ts_uri=/a.x&http_flv_uri=/a.x", "failed", restart::none,
       [] { return st(1, 0).http_ts_uri == "/2.ts"; }},
      {"input=1&http_ts_uri=/2.flv&http_flv_uri=/2.ts", "succeed", restart::group,
       [] { return st(1, 0).http_ts_uri == "/2.flv" && st(1, 0).http_flv_uri == "/2.ts"; }},
      {"input=1&http_flv_uri=/get_sys", "failed", restart::none, [] { return st(1, 0).http_flv_uri == "/2.flv"; }},
      {"input=1&rtsp_uri=/a b", "failed", restart::none, [] { return st(1, 0).rtsp_uri == "/2"; }},
      {"input=1&rtmp_publish_uri=http://x/y", "failed", restart::none,
       [] { return st(1, 0).rtmp_publish_uri == "rtmp://192.168.1.169/live/2"; }},
      {"input=1&multicast_ip=238.0.0.01", "failed", restart::none, [] { return st(1, 0).multicast_ip == "238.0.0.1"; }},
      {"input=1&multicast_ip=239.1.2.3", "succeed", restart::group,
       [] { return st(1, 0).multicast_ip == "239.1.2.3"; }},
      {"input=1&unicast_ip=010.0.0.1", "succeed", restart::in_place, [] { return st(1, 0).unicast_ip == "10.0.0.1"; }},
      {"input=1&srt_key=short12", "failed", restart::none, [] { return st(1, 0).srt_key == "7315904826"; }},
      {"input=1&srt_key=" + key33, "failed", restart::none, [] { return st(1, 0).srt_key == "7315904826"; }},
      {"input=1&srt_key=********", "succeed", restart::in_place, [] { return st(1, 0).srt_key == "7315904826"; }},
      {"input=1&srt_key=a-new-key-123", "succeed", restart::group, [] { return st(1, 0).srt_key == "a-new-key-123"; }},
      {"input=1&min_qp=20&max_qp=20", "failed", restart::none, [] { return st(1, 0).venc_min_qp == 5; }},
      {"input=1&min_qp=20&max_qp=30", "succeed", restart::in_place,
       [] { return st(1, 0).venc_min_qp == 20 && st(1, 0).venc_max_qp == 30; }},
      // An idle stream whose encoder a unicast output needs starts with its group.
      {"input=1&output=1&unicast_enable=1", "succeed", restart::group, [] { return st(1, 1).venc_idle == 0; },
       [] { st(1, 1).http_flv_enable = 0; }},
  };
  // Every case goes through set() on /set_output, so the restart it reports is compared with the
  // case's expected kind.
  run_cases(*this, [this](const std::string& q, std::string& body) { return set("/set_output", q, body); }, cases);
}

TEST_F(UiSettings, InputSetterCases) {
  // Input changes stop the whole stream loop; a bad field, such as crop_x=4097, refuses the other
  // fields of the same query too.
  const std::vector<setter_case> cases = {
      {"input=0&rotate=1", "succeed", restart::full, [] { return grp(0).vi_rotate == 1; }},
      {"input=2&ai_samplerate=44100", "succeed", restart::full, [] { return grp(2).ai_samplerate == 44100; }},
      {"input=2&ai_samplerate=44000", "failed", restart::none, [] { return grp(2).ai_samplerate == 48000; }},
      {"input=2&vi_cap_width=2000", "failed", restart::none, [] { return grp(2).vi_cap_width == 1920; }},
      {"input=4294967296&rotate=1", "failed", restart::none, [] { return grp(0).vi_rotate == 0; }},
      {"input=9&rotate=1", "failed", restart::none, [] { return grp(7).vi_rotate == 0; }},
      {"input=3&crop_x=4097&rotate=2", "failed", restart::none, [] { return grp(3).vi_rotate == 0; }},
      {"input=3&crop_enable=1&crop_x=64", "succeed", restart::full,
       [] { return grp(3).vi_crop_enable == 1 && grp(3).vi_crop_x == 64; }},
  };
  run_cases(*this, [this](const std::string& q, std::string& body) { return set("/set_input", q, body); }, cases);
}

TEST_F(UiSettings, OverlaySetterCases) {
  // Returns a fresh reference to overlay 2 of stream 1 in group 1 each time a check runs, so it
  // reads the settings as they are after the request.
  auto osd = [] { return std::ref(config.group[1].stream[1].osd[2]); };
  const std::vector<setter_case> cases = {
      {"input=1&enc_chn=1&osd_chn=2&color=15856113", "succeed", restart::none,
       [=] { return osd().get().color == 15921906; }},
      {"input=1&enc_chn=1&osd_chn=2&font_size=100&alpha=200&x=-5", "succeed", restart::none,
       [=] { return osd().get().font_size == 72 && osd().get().alpha == 100 && osd().get().x == 0; }},
      {"input=1&enc_chn=1&osd_chn=2&txt=<>'\"caf\xC3\xA9", "succeed", restart::none,
       [=] { return osd().get().txt == "<>'\"caf\xC3\xA9"; }},
      {"input=1&enc_chn=1&osd_chn=2&txt=a\x01&enable=1", "failed", restart::none,
       [=] { return osd().get().txt == "" && osd().get().enable == 0; }},
      {"input=1&enc_chn=1&osd_chn=2&txt=bad\xC3", "failed", restart::none, [=] { return osd().get().txt == ""; }},
      {"input=1&enc_chn=1&osd_chn=2&bmp=../etc/x.bmp", "failed", restart::none,
       [=] { return osd().get().bmp == "logo1.bmp"; }},
      {"input=1&enc_chn=1&osd_chn=2&bmp=logo2.bmp&enable=1", "succeed", restart::none,
       [=] { return osd().get().bmp == "logo2.bmp" && osd().get().enable == 1; }},
      {"input=1&enc_chn=1&osd_chn=4&enable=1", "failed", restart::none,
       [] { return config.group[1].stream[1].osd[3].enable == 0; }},
      {"input=1&enc_chn=1&osd_chn=2&x=1e3", "failed", restart::none, [=] { return osd().get().x == 10; }},
  };
  run_cases(*this, [this](const std::string& q, std::string& body) { return set("/set_osd", q, body); }, cases);
}

TEST_F(UiSettings, DerivedSizeAndRateShownAreNotStoredBack) {
  // Rotation turns the preferred 1280x720 into a shown 720x1280, and a capture rate of 25 caps the
  // preferred 30 to a shown 25.
  grp(1).vi_rotate = 1;
  st(1, 1).venc_prefer_framerate = 30;
  grp(1).vi_cap_framerate = 25;
  normalize_config();
  ASSERT_EQ(st(1, 1).venc_width, 720u);  // 1280x720 turned
  ASSERT_EQ(st(1, 1).venc_framerate, 25u);
  std::string body;
  // Posting the shown values back leaves the preferred size and rate unchanged, so the encoder is
  // only touched in place.
  EXPECT_EQ(set("/set_output", "input=1&output=1&venc_width=720&venc_height=1280&venc_framerate=25", body),
            restart::in_place);
  EXPECT_EQ(st(1, 1).venc_prefer_width, 1280u);
  EXPECT_EQ(st(1, 1).venc_prefer_height, 720u);
  EXPECT_EQ(st(1, 1).venc_prefer_framerate, 30u);
  // A new shown width is the turned picture's height.
  EXPECT_EQ(set("/set_output", "input=1&output=1&venc_width=540", body), restart::group);
  // With the picture turned, the shown width 540 sets the preferred height, and the changed size
  // restarts the group.
  EXPECT_EQ(st(1, 1).venc_prefer_height, 540u);
  EXPECT_EQ(st(1, 1).venc_width, 540u);
}

TEST_F(UiSettings, RoundTripOfTheDocumentsKeepsTheFileAndRestartsNoGroup) {
  // Reading each document and posting it back to its setter must restart no group and leave the
  // settings file as it was.
  const std::string before = sandbox::read("/enc/enc.ini");
  // Element names of the documents under the setters' parameter names.
  const std::map<std::string, std::string> renamed = {
      {"vi_rotate", "rotate"},           {"vi_flip_mirror", "flip_mirror"}, {"vi_crop_enable", "crop_enable"},
      {"vi_crop_x", "crop_x"},           {"vi_crop_y", "crop_y"},           {"vi_crop_width", "crop_width"},
      {"vi_crop_height", "crop_height"}, {"venc_min_qp", "min_qp"},         {"venc_max_qp", "max_qp"},
      {"aenc_samplerate_same_as_input", "samplerate_same_as_input"}};
  // Turns a document into a query of name=value pairs, one for each element that holds only text.
  auto as_query = [&](const std::string& document) {
    std::string query;
    // Each element starts after a CRLF; at + 3 skips the CRLF and the '<' to reach the name.
    for (size_t at = document.find("\r\n<"); at != std::string::npos; at = document.find("\r\n<", at + 2)) {
      size_t open_end = document.find('>', at);
      std::string name = document.substr(at + 3, open_end - at - 3);
      size_t close = document.find("</" + name + ">", open_end);
      // Skips an element with no matching close tag or with a '<' before it, such as the root and
      // other containers; a closing tag's name starts with '/', so its own close is not found and
      // it is skipped too.
      if (close == std::string::npos || document.find('<', open_end) < close) continue;  // the root
      auto found = renamed.find(name);
      query += "&" + (found != renamed.end() ? found->second : name) + "=" +
               document.substr(open_end + 1, close - open_end - 1);
    }
    // Drops the '&' that leads the first pair.
    return query.substr(1);
  };
  std::string body;
  // Groups 0 and 5 with both outputs each: output and overlay posts expect in-place and no
  // restart, and each input post expects a full restart.
  for (int g : {0, 5}) {
    for (int s = 0; s < 2; ++s) {
      std::string sel = "input=" + std::to_string(g) + "&output=" + std::to_string(s);
      EXPECT_EQ(set("/set_output", as_query(ask("/get_output", sel).second), body), restart::in_place) << sel;
      EXPECT_EQ(body, "succeed");
      std::string osd_sel = "input=" + std::to_string(g) + "&enc_chn=" + std::to_string(s) + "&osd_chn=1";
      EXPECT_EQ(set("/set_osd", osd_sel + "&" + as_query(ask("/get_osd", osd_sel).second), body), restart::none);
      EXPECT_EQ(body, "succeed");
    }
    EXPECT_EQ(set("/set_input", as_query(ask("/get_input", "input=" + std::to_string(g)).second), body),
              restart::full);
    EXPECT_EQ(body, "succeed");
  }
  EXPECT_EQ(sandbox::read("/enc/enc.ini"), before);
}

TEST_F(UiSettings, AFailedSaveAnswersFailed) {
  // A directory at the temporary file's path makes the save fail.
  const std::string blocker = platform::map_path("/enc/enc.ini.tmp");
  ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
  std::string body;
  set("/set_osd", "enable=1", body);
  // The directory is removed before the check so it does not outlive a failing test.
  rmdir(blocker.c_str());
  EXPECT_EQ(body, "failed");
}

TEST_F(UiSettings, ANewStreamPathIsServedAtOnceAndTheOldOneIsGone) {
  // The default FLV path is served before the change.
  ASSERT_NE(manager->routes().find("/0.flv"), nullptr);
  std::string body;
  set("/set_output", "input=0&output=0&http_flv_uri=/live/main.flv", body);
  ASSERT_EQ(body, "succeed");
  // The new path is found at once as a stream route, the old FLV path is gone, the TS path of the
  // same stream stays, and setter routes are untouched.
  const http_route* route = manager->routes().find("/live/main.flv");
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->kind, route_kind::stream);
  EXPECT_EQ(manager->routes().find("/0.flv"), nullptr);
  EXPECT_NE(manager->routes().find("/0.ts"), nullptr);
  EXPECT_EQ(manager->routes().find("/set_output")->kind, route_kind::ui);
}

TEST(UiParams, StrictNumbersAndTexts) {
  struct row {
    const char* text;
    bool u_ok;
    uint32_t u;
    bool s_ok;
    int32_t s;
  } rows[] = {{"0", true, 0, true, 0},
              {"4294967295", true, 4294967295u, false, 0},
              {"4294967296", false, 0, false, 0},
              {"-1", false, 0, true, -1},
              {"-2147483648", false, 0, true, INT32_MIN},
              {"2147483648", true, 2147483648u, false, 0},
              {"", false, 0, false, 0},
              {" 1", false, 0, false, 0},
              {"1x", false, 0, false, 0},
              {"+1", false, 0, false, 0}};
  for (const row& r : rows) {
    uint32_t u = 0;
    int32_t s = 0;
    EXPECT_EQ(ui::parse_u32(r.text, u), r.u_ok) << r.text;
    if (r.u_ok) {
      EXPECT_EQ(u, r.u) << r.text;
    }
    EXPECT_EQ(ui::parse_s32(r.text, s), r.s_ok) << r.text;
    if (r.s_ok) {
      EXPECT_EQ(s, r.s) << r.text;
    }
  }
  // valid_text accepts UTF-8 and XML specials but refuses a tab, the C1 control U+0085 (C2 85) and
  // the byte FF.
  EXPECT_TRUE(ui::valid_text("caf\xC3\xA9 <&>"));
  EXPECT_FALSE(ui::valid_text("tab\there"));
  EXPECT_FALSE(ui::valid_text("\xC2\x85"));
  EXPECT_FALSE(ui::valid_text("\xFF"));
  std::string canonical;
  EXPECT_TRUE(ui::canonical_ipv4("010.001.2.255", canonical));
  EXPECT_EQ(canonical, "10.1.2.255");
  EXPECT_FALSE(ui::matches_ipv4_pattern("192.168.1.300"));
  EXPECT_FALSE(ui::matches_ipv4_pattern("1.2.3"));
  EXPECT_FALSE(ui::matches_ipv4_pattern("1.2.3.4.5"));
  EXPECT_FALSE(ui::is_canonical_ipv4("1.2.3.04"));
}

// The bit rate of "/set_output" reaches the running encoder channel in place.
TEST(UiSettingsEncoder, BitrateReachesTheRunningEncoderChannel) {
  constexpr int group = 3;
  set_config_defaults();
  media_sim::reset();
  // The simulated input matches the capture settings below, so the encoder starts on group 3.
  media_sim::set_input(group, media_sim::input_format{true, 640, 360, 30, false});
  group_config& input = config.group[group];
  input.vi_cap_width = 640;
  input.vi_cap_height = 360;
  input.vi_cap_framerate = 30;
  normalize_config();
  ASSERT_EQ(StartSys(), 0);
  ASSERT_EQ(StartVi(group, input, input.stream[0], config), 0);
  // The encoder has to be running for the setter to change its channel in place.
  ASSERT_EQ(StartVenc(group, 0, input, input.stream[0], config), 0);
  web_manager manager;
  http_reply reply;
  manager.routes().dispatch("/set_output", params_of("input=3&output=0&venc_bitrate=1000"), reply, "", "", 1, 80, 0);
  EXPECT_EQ(reply.second, "succeed");
  venc_chn_attr attr{};
  // Reads the channel the code uses for stream 0 of group 3, 2 * 3 = 6.
  ASSERT_EQ(HI_MPI_VENC_GetChnAttr(2 * group, &attr), 0);
  EXPECT_EQ(attr.rc.bitrate, 1000u);
  // The bit rate reached the channel without raising a group restart.
  EXPECT_EQ(TakeGroupRestart(group), 0u);
  // Stops in reverse order of starting and resets the simulator and the settings for the next
  // test.
  StopVenc(group, 0);
  StopVi(group, input);
  StopSys();
  media_sim::reset();
  set_config_defaults();
}

}  // namespace

namespace web_test {

TEST_F(web_server, SettersFromAnotherOriginAreForbidden) {
  // Setters refuse a foreign Origin or Referer with 403, while a request with neither, or from the
  // server's own host and port, is served; a getter is served from any origin.
  start();
  const std::string basic = basic_header("vomut:vomut");
  struct row {
    const char* target;
    const char* origin;
    const char* status;
  } rows[] = {
      {"/set_osd?enable=0", "Origin: http://evil.example\r\n", "HTTP/1.1 403 Forbidden"},
      {"/set_osd?enable=0", "Referer: http://evil.example/page\r\n", "HTTP/1.1 403 Forbidden"},
      {"/set_osd?enable=0", "", "HTTP/1.1 200 OK"},
      {"/get_osd", "Origin: http://evil.example\r\n", "HTTP/1.1 200 OK"},
  };
  for (const row& r : rows) {
    std::string reply = ask(std::string("GET ") + r.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\n" + basic + r.origin + "\r\n");
    EXPECT_EQ(status_line(reply), r.status) << r.target << " " << r.origin;
  }
  std::string same = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string reply = ask("GET /set_osd?enable=0 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                          basic + same + "\r\n");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  // Without the Basic credentials the server answers 401; substr(9, 3) takes the status code after
  // "HTTP/1.1 ".
  EXPECT_EQ(status_line(ask("GET /get_sys HTTP/1.1\r\nHost: x\r\n\r\n")).substr(9, 3), "401");
}

}  // namespace web_test

namespace {

TEST_F(UiSettings, AdvancedSetterCases) {
  const std::vector<setter_case> cases = {
      {"interlaced_only_bottom=2", "succeed", restart::none,
       [] { return config.interlaced_only_bottom == 1 && config.field_to_frame == 1; }},
      {"field_to_frame=1", "succeed", restart::none,
       [] { return config.field_to_frame == 1 && config.interlaced_only_bottom == 1; },
       [] { config.interlaced_only_bottom = 0; }},
      {"ts_muxer=0", "succeed", restart::none, [] { return config.field_to_frame == 1 && config.ts_muxer == 0; },
       [] { config.field_to_frame = 1; }},
      {"interlaced_only_bottom=0&field_to_frame=1", "succeed", restart::none,
       [] { return config.field_to_frame == 0 && config.interlaced_only_bottom == 0; }},
      {"ts_once=500", "succeed", restart::none, [] { return config.ts_once == 128; }},
      {"ts_once=1", "succeed", restart::none, [] { return config.ts_once == 3; }},
      {"hls_splitter_time=2", "failed", restart::none, [] { return config.hls_splitter_time == 10; }},
      {"audio_only=1&video_only=1", "succeed", restart::none,
       [] { return config.audio_only == 0 && config.video_only == 0; }},
      {"video_only=1", "succeed", restart::none, [] { return config.video_only == 1; }},
      {"ntp_server=0&ntp_enable=1", "succeed", restart::none,
       [] { return config.ntp_server == "" && config.ntp_enable == 0; }},
      {"ntp_server=-x&ntp_enable=1", "failed", restart::none,
       [] { return config.ntp_server == "pool.ntp.org" && config.ntp_enable == 0; }},
      {"ntp_server=time.example.org&ntp_enable=1", "succeed", restart::none,
       [] { return config.ntp_server == "time.example.org" && config.ntp_enable == 1; }},
      {"min_qp=20&max_qp=20", "failed", restart::none, [] { return config.min_qp == 5 && config.max_qp == 42; }},
      {"max_qp=51", "failed", restart::none, [] { return config.max_qp == 42; }},
      {"min_qp=20&max_qp=30", "succeed", restart::none, [] { return config.min_qp == 20 && config.max_qp == 30; }},
      {"time_zone=-13", "failed", restart::none, [] { return config.time_zone == 8; }},
      {"time_zone=-5", "succeed", restart::none, [] { return config.time_zone == -5; }},
      {"ts_service_name=" + std::string(251, 'n'), "failed", restart::none,
       [] { return config.ts_service_name == "Live"; }},
      {"ts_service_name=" + std::string(250, 'n'), "succeed", restart::none,
       [] { return config.ts_service_name.str().size() == 250; }},
      {"sap_enable=7", "succeed", restart::none, [] { return config.sap_enable == 0; }},
      {"vpss_contrast=64&csc_hue=20", "failed", restart::none,
       [] { return config.vpss_contrast == 8 && config.csc_hue == 50; }},
      {"vo_intf_sync=-1&udp_private_package_size=1316", "succeed", restart::none,
       [] { return config.vo_intf_sync == -1 && config.udp_private_package_size == 1316; }},
  };
  run_cases(*this, [this](const std::string& q, std::string& body) { return set("/set_adv", q, body); }, cases);
}

// The advanced document posted back unchanged must leave the settings file as it was, with
// field_to_frame on and a serial-command slot filled.
TEST_F(UiSettings, AdvancedDocumentPostedBackChangesNothing) {
  config.field_to_frame = 1;
  config.tty_cmd[2] = {7, 8};
  normalize_config();
  ASSERT_TRUE(save_config());
  const std::string before = sandbox::read("/enc/enc.ini");
  std::string document = ask("/get_adv").second, query;
  // Same element walk as the round-trip test, with no renames, since the advanced document uses
  // the setter's own names.
  for (size_t at = document.find("\r\n<"); at != std::string::npos; at = document.find("\r\n<", at + 2)) {
    size_t open_end = document.find('>', at);
    std::string name = document.substr(at + 3, open_end - at - 3);
    size_t close = document.find("</" + name + ">", open_end);
    if (close == std::string::npos || document.find('<', open_end) < close) continue;
    query += "&" + name + "=" + document.substr(open_end + 1, close - open_end - 1);
  }
  std::string body;
  set("/set_adv", query.substr(1), body);
  EXPECT_EQ(body, "succeed");
  EXPECT_EQ(sandbox::read("/enc/enc.ini"), before);
}

TEST_F(UiSettings, VersionThreadsAndStartPage) {
  EXPECT_EQ(ask("/get_version").second, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<version>\r\n1.56</version>\r\n");
  // /threads only has to start with the XML declaration.
  EXPECT_EQ(ask("/threads").second.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u);
  const std::string root = web_test::make_web_root();
  web_manager_options options;
  options.web_root = root;
  // A manager with a web root serves / from files; the English start page is used only when the
  // language is english and indexE.html exists.
  manager = std::make_unique<web_manager>(options);
  web_test::write_file(root + "/indexE.html", "<html>english</html>");
  EXPECT_EQ(ask("/").second, "<html>index</html>");
  config.language = "english";
  EXPECT_EQ(ask("/").second, "<html>english</html>");
  unlink((root + "/indexE.html").c_str());
  http_reply reply;
  // With the English page gone and the language still english, / is not handled.
  EXPECT_FALSE(manager->routes().dispatch("/", {}, reply, "", "", 1, 80, 0));
}

TEST_F(UiSettings, DiagnosticCommandsRunAsArgvOnAFixedList) {
  // The scripted output stands in for the one ping command the sandbox runs.
  sandbox::write("/tmp/eth0_dhcp_info", "ip:192.0.2.10\n");
  sandbox::script({"0\tping 192.0.2.1\tPING 192.0.2.1: 1 packets\\n"});
  struct row {
    const char* query;
    const char* body;
    const char* journal;  // "" for none
  } rows[] = {
      {"cmd=cat&file=/tmp/eth0_dhcp_info", "ip:192.0.2.10\n", ""},
      {"cmd=cat&file=/enc/enc.ini", "", ""},
      {"cmd=cat&file=/tmp/../enc/x_dhcp_", "", ""},
      {"cmd=ping 192.0.2.1", "PING 192.0.2.1: 1 packets\n", "ping 192.0.2.1 -w 1 -W 1 -c 1"},
      {"cmd=ping 1.2.3.4;reboot", "", ""},
      {"cmd=ping -f 1.2.3.4", "", ""},
      {"cmd=ping  1.2.3.4", "", ""},
      {"cmd=lsusb", "", "lsusb"},
      {"cmd=rm", "", ""},
  };
  // /proc/meminfo is on the cat list and is read from the real file.
  EXPECT_EQ(ask("/debug", "cmd=cat&file=/proc/meminfo").second.rfind("MemTotal:", 0), 0u);
  for (const row& r : rows) {
    sandbox::clear_journal();
    http_reply reply = ask("/debug", r.query);
    EXPECT_EQ(reply.first, "text/txt");
    EXPECT_EQ(reply.second, r.body) << r.query;
    std::vector<std::string> journal = sandbox::journal();
    // A non-empty journal string means exactly one command must have been run.
    if (*r.journal) {
      ASSERT_EQ(journal.size(), 1u) << r.query;
      EXPECT_EQ(journal[0], r.journal);
    } else {
      EXPECT_TRUE(journal.empty()) << r.query;
    }
  }
}

}  // namespace

namespace {

TEST_F(UiSettings, FactoryFilesReplaceTheSettingsAndTheLogosGo) {
  // The copy under /tmp replaces the settings file, the logo files in /enc are removed and the
  // persistent file is kept.
  sandbox::write("/tmp/enc.ini", "hostname:Factory\n");
  sandbox::write("/enc/logo1.bmp", "BM");
  sandbox::write("/enc/logo_e2e.png", "PNG");
  sandbox::write("/enc/enc_persistent.ini", "ts_once:9\n");
  restore_factory_files();
  EXPECT_EQ(sandbox::read("/enc/enc.ini"), "hostname:Factory\n");
  EXPECT_FALSE(sandbox::exists("/enc/logo1.bmp"));
  EXPECT_FALSE(sandbox::exists("/enc/logo_e2e.png"));
  EXPECT_TRUE(sandbox::exists("/enc/enc_persistent.ini"));
  sandbox::remove("/tmp/enc.ini");
  // With no copy under /tmp, restoring removes the settings file.
  restore_factory_files();
  EXPECT_FALSE(sandbox::exists("/enc/enc.ini"));
  sandbox::remove("/enc/enc_persistent.ini");
  // The copy is not journaled as a cp command.
  EXPECT_TRUE(sandbox::journal().empty() || sandbox::journal().back().find("cp ") == std::string::npos);
}

TEST_F(UiSettings, TimeAndMiscellaneousRequests) {
  // Only the timestamp 1700000000 sets the clock, seen as a journaled date -s command; 1000
  // answers succeed without setting it and a non-number fails; /set_time also takes
  // serial-learning requests, and index=-1 fails.
  struct row {
    const char* query;
    const char* body;
    bool clock_set;
  } rows[] = {
      {"sync_time=1700000000", "succeed", true},
      {"sync_time=1000", "succeed", false},
      {"sync_time=abc", "failed", false},
      {"tty_cmd=1&index=25", "succeed", false},
      {"tty_cmd=2&index=25", "is studying", false},
      {"index=-1", "failed", false},
  };
  for (const row& r : rows) {
    sandbox::clear_journal();
    EXPECT_EQ(ask("/set_time", r.query).second, r.body) << r.query;
    bool dated = false;
    for (const std::string& line : sandbox::journal()) dated = dated || line.rfind("date -s", 0) == 0;
    EXPECT_EQ(dated, r.clock_set) << r.query;
  }
  // /set_misc refuses a non-numeric sync_time too.
  EXPECT_EQ(ask("/set_misc", "sync_time=x").second, "failed");
}

}  // namespace

namespace {

TEST_F(UiSettings, SystemSetterCases) {
  // Marks Wi-Fi and 4G as present so their fields are taken.
  auto with_wifi = [] {
    config.wifi_dev_exist = 1;
    config.g4_dev_exist = 1;
  };
  const std::vector<setter_case> cases = {
      {"udp_ttl=0", "succeed", restart::none, [] { return config.udp_ttl == 1; }},
      {"udp_ttl=300", "succeed", restart::none, [] { return config.udp_ttl == 128; }},
      {"http_port=65501", "failed", restart::none, [] { return config.http_port == 8086; }},
      {"ip=192.168.1.300", "failed", restart::none, [] { return config.ip == "192.168.1.168"; }},
      {"ip=010.0.0.5&netmask=255.0.0.0", "succeed", restart::none,
       [] { return config.ip == "10.0.0.5" && config.netmask == "255.0.0.0"; }},
      {"netmask=255.0.255.0", "failed", restart::none, [] { return config.netmask == "255.255.255.0"; }},
      {"ip=224.0.0.1", "failed", restart::none, [] { return config.ip == "192.168.1.168"; }},
      {"gateway=0.0.0.0", "succeed", restart::none, [] { return config.gateway == "0.0.0.0"; }},
      {"mac=00-1A-2b-3c-4d-5e", "succeed", restart::none, [] { return config.mac == "00:1a:2b:3c:4d:5e"; }},
      {"mac=01:00:5e:00:00:01", "failed", restart::none, [] { return config.mac == "00:08:08:0a:1b:66"; }},
      {"mac=00 1a 2b 3c 4d 5e", "succeed", restart::none, [] { return config.mac == "00:1a:2b:3c:4d:5e"; }},
      {"hostname=-x", "failed", restart::none, [] { return config.hostname != "-x"; }},
      {"hostname=a;reboot", "failed", restart::none, [] { return config.hostname != "a;reboot"; }},
      {"language=french", "failed", restart::none, [] { return config.language == "chinese"; }},
      {"old_password=wrong&html_password=new-pass&hostname=renamed", "failed", restart::none,
       [] { return config.html_password == "vomut" && config.hostname == "renamed"; }},
      {"old_password=vomut&html_password=new-pass", "succeed", restart::none,
       [] { return config.html_password == "new-pass"; }},
      {"old_password=vomut&html_password=", "failed", restart::none, [] { return config.html_password == "vomut"; }},
      {"old_password=vomut&html_password=********", "succeed", restart::none,
       [] { return config.html_password == "vomut"; }},
      {"wifi_index=1&wifi_essid=Office", "succeed", restart::none,
       [] { return config.ap[1].essid == "Office" && config.ap[1].psk == ""; }, with_wifi},
      {"wifi_index=5&wifi_essid=Office", "succeed", restart::none,
       [] { return config.ap[0].essid == "Office" && config.ap[1].essid == ""; }, with_wifi},
      {"wifi_index=-1&wifi_essid=Office", "succeed", restart::none, [] { return config.ap[0].essid == "Office"; },
       with_wifi},
      {"wifi_index=x&wifi_essid=Office", "failed", restart::none, [] { return config.ap[0].essid == ""; }, with_wifi},
      {"wifi_essid=Net&wifi_psk=short", "failed", restart::none, [] { return config.ap[0].essid == ""; }, with_wifi},
      {"wifi_essid=Net&wifi_psk=long-enough", "succeed", restart::none,
       [] { return config.ap[0].essid == "Net" && config.ap[0].psk == "long-enough"; }, with_wifi},
      {"wifi_hostap_hw_mode=n", "failed", restart::none, [] { return config.wifi_hostap_hw_mode == "g"; }, with_wifi},
      {"g4_apn=a\"b", "failed", restart::none, [] { return config.g4_apn == ""; }, with_wifi},
      {"g4_apn=0&g4_username=user&g4_password=pw", "succeed", restart::none,
       [] { return config.g4_username == "user" && config.g4_password == "pw"; }, with_wifi},
  };
  run_cases(*this, [this](const std::string& q, std::string& body) { return set("/set_sys", q, body); }, cases);
  // The new password must not appear in anything printed to stdout while it is set.
  testing::internal::CaptureStdout();
  std::string body;
  set("/set_sys", "old_password=vomut&html_password=secret-9", body);
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("secret-9"), std::string::npos);
}

// The system document posted back with Wi-Fi and 4G present must leave the settings file
// unchanged.
TEST_F(UiSettings, SystemDocumentPostedBackChangesNothing) {
  config.wifi_dev_exist = 1;
  config.g4_dev_exist = 1;
  config.ap[0].essid = "Net";
  config.ap[0].psk = "long-enough";
  normalize_config();
  ASSERT_TRUE(save_config());
  const std::string before = sandbox::read("/enc/enc.ini");
  std::string document = ask("/get_sys").second, query;
  for (size_t at = document.find("\r\n<"); at != std::string::npos; at = document.find("\r\n<", at + 2)) {
    size_t open_end = document.find('>', at);
    std::string name = document.substr(at + 3, open_end - at - 3);
    size_t close = document.find("</" + name + ">", open_end);
    if (close == std::string::npos || document.find('<', open_end) < close) continue;
    // Only the first network's block: its last element is wifi_dhcp_enable.
    if (name.compare(0, 5, "wifi_") == 0 && query.find("&wifi_dhcp_enable=") != std::string::npos) continue;
    query += "&" + name + "=" + document.substr(open_end + 1, close - open_end - 1);
  }
  std::string body;
  set("/set_sys", query.substr(1), body);
  EXPECT_EQ(body, "succeed");
  const std::string after = sandbox::read("/enc/enc.ini");
  // Reports the first differing byte with up to 60 characters from the start of its line; a
  // difference only in length is left to the check below.
  for (size_t at = 0; at < after.size() && at < before.size(); ++at) {
    if (after[at] == before[at]) continue;
    ADD_FAILURE() << "first difference: " << after.substr(after.rfind('\n', at) + 1, 60);
    break;
  }
  EXPECT_TRUE(after == before);
  config.wifi_dev_exist = 0;
  config.g4_dev_exist = 0;
}

}  // namespace
