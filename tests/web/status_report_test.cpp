// The status document: figures set through the table of sources, the disk, 4G
// and Wi-Fi groups byte for byte, the video figures, the addresses and the
// handler's client block.
#include "core/config.h"
#include "sandbox.h"
#include "web/status_report.h"
#include "web/ui_params.h"
#include "web/web_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Fixed figures for every source.
status_sources fixed_sources() {
  // Every source returns a constant, so each expected figure traces to one lambda: memory gives
  // free 1000 and total 4000, the disk 30000 and 2500 MB, ping -1 and the audio frame count 77.
  status_sources s;
  s.uptime = [] { return std::string("0000-00-01 02:00:00"); };
  s.local_time = [] { return std::string("2026-01-02 03:04:05"); };
  s.cpu_usage = [] { return 12; };
  s.temperature = [] { return 34; };
  s.memory = [](uint32_t& free_kb, uint32_t& total_kb) { free_kb = 1000, total_kb = 4000; };
  s.disk_total_mb = [] { return 30000u; };
  s.disk_free_mb = [] { return 2500u; };
  s.ping_status = [] { return -1; };
  // Only the eth0 DHCP address file has content, and its trailing newline reappears inside <ip> in
  // the DHCP-on row, so the report writes the file as read.
  s.read_file = [](const std::string& path) { return path == "/tmp/eth0_dhcp_ip" ? "10.1.2.3\n" : ""; };
  s.audio_frame_count = [](int) { return 77u; };
  s.modem = [] {
    modem_status m;
    m.mode = "LTE";
    m.signal = 31;
    m.state = 1;
    m.seconds_connected = 3600;
    m.cme_error = 0;
    return m;
  };
  s.modem_imei = [] { return std::string("861234567890123"); };
  s.modem_traffic = [](uint64_t& received, uint64_t& sent) { received = 2048, sent = 512; };
  s.g4_ip = [] { return std::string("10.64.1.2"); };
  s.g4_gateway = [] { return std::string("10.64.1.1"); };
  s.wifi = [] { return wifi_status_texts{"COMPLETED", "Office", "192.168.5.20", "2412", "-40"}; };
  s.video_indicator = [](int) { return 1; };
  s.audio_indicator = [] { return 0; };
  // The third field is the input frame rate: 30 here shows as 60, and height 720 as 1440, once the
  // channel is interlaced in the video test.
  s.vi_query = [](int, vi_chn_stat& stat) {
    stat = vi_chn_stat{1, 900, 30, 2, 0, 1280, 720};
    return true;
  };
  // These four figures appear as left_pics 1, left_stream_bytes 2, left_stream_frames 3 and packs
  // 4.
  s.venc_query = [](int, venc_chn_stat& stat) {
    stat = venc_chn_stat{1, 2, 3, 4, 0, 0};
    return true;
  };
  // A push status of -1 shows as rtmp_status -1 in the address test.
  s.push_status = [](int) { return -1; };
  s.srt_publish_status = [](int) { return 0; };
  // Two RTSP users here; the handler test sets 3 in the shared table instead.
  s.rtsp_users = [] { return 2; };
  return s;
}

// Cuts a group from its opening tag line through its closing tag line; if either is missing (find
// from npos also gives npos) it returns "", so a missing group fails the comparison instead of
// throwing.
std::string group_of(const std::string& doc, const std::string& name) {
  const size_t from = doc.find("<" + name + ">\r\n");
  const std::string end = "</" + name + ">\r\n";
  const size_t to = doc.find(end, from);
  if (from == std::string::npos || to == std::string::npos) return "";
  return doc.substr(from, to + end.size() - from);
}

// Like group_of but with caller-given texts, used where the opening tag carries an id attribute or
// the close need not end a line.
std::string block_of(const std::string& doc, const std::string& open, const std::string& close) {
  const size_t from = doc.find(open);
  const size_t to = doc.find(close, from);
  if (from == std::string::npos || to == std::string::npos) return "";
  return doc.substr(from, to + close.size() - from);
}

class StatusReport : public testing::Test {
 protected:
  // The configuration is global; the row test calls SetUp and TearDown itself per row, so each row
  // starts from defaults and fresh sources.
  void SetUp() override {
    set_config_defaults();
    normalize_config();
    sources = fixed_sources();
  }
  void TearDown() override { set_config_defaults(); }
  // The host given to status_report is the one the addresses name.
  std::string report(const std::string& host = "192.0.2.10") {
    std::ostringstream out;
    status_report(out, host, sources);
    return out.str();
  }
  status_sources sources;
};

TEST_F(StatusReport, HeaderFiguresComeFirstInOrder) {
  const std::string doc = report();
  // Everything before <disk> must be exactly these lines in this order; version and build time
  // come from no source and stay the same in every report.
  EXPECT_EQ(doc.substr(0, doc.find("<disk>")),
            "<version>1.56</version>\r\n<runtime>0000-00-01 02:00:00</runtime>\r\n"
            "<systime>2026-01-02 03:04:05</systime>\r\n<buildtime>Mar 11 2021 17:19:52</buildtime>\r\n"
            "<cpuusage>12</cpuusage>\r\n<cpu_junction_temperature>34</cpu_junction_temperature>\r\n"
            "<memoryfree>1000</memoryfree>\r\n<memorytotal>4000</memorytotal>\r\n");
  // net_status follows the disk group and carries ping_status -1; aitick carries the audio count
  // 77 and comes straight before the g4 group.
  EXPECT_NE(doc.find("</disk>\r\n<net_status>-1</net_status>\r\n"), std::string::npos);
  EXPECT_NE(doc.find("<aitick>77</aitick>\r\n<g4>"), std::string::npos);
}

TEST_F(StatusReport, DiskFourGAndWifiGroupsByteForByte) {
  // 4 bytes "<Caf", the two-byte é, "&" and 70 x make 77 raw bytes; the SSID row expects 57 x, a
  // cut to 64 raw bytes before escaping.
  const std::string long_ssid = "<Caf\xC3\xA9&" + std::string(70, 'x');
  struct row {
    const char* what;
    std::function<void(status_sources&)> set;
    const char* group;
    std::string expected;
  } rows[] = {
      {"no disk", [](status_sources&) {}, "disk", "<disk>\r\n<exist>0</exist>\r\n<unformat>0</unformat>\r\n</disk>\r\n"},
      {"a recording disk",
       [](status_sources&) {
         // With a disk present, the group adds full, slow, the two space figures and the mount,
         // USB and recording flags; without one only exist and unformat appear.
         config.exist = 1, config.disk_mount = 1, config.is_usb = 1, config.record = 1, config.recording = 1;
       },
       "disk",
       "<disk>\r\n<exist>1</exist>\r\n<unformat>0</unformat>\r\n<full>0</full>\r\n<slow>0</slow>\r\n"
       "<totalspace>30000</totalspace>\r\n<freespace>2500</freespace>\r\n<disk_mount>1</disk_mount>\r\n"
       "<is_usb>1</is_usb>\r\n<record>1</record>\r\n<recording>1</recording>\r\n</disk>\r\n"},
      {"no modem", [](status_sources&) {}, "g4", "<g4>\r\n<dev_exist>0</dev_exist>\r\n</g4>\r\n"},
      {"a connected modem",
       [](status_sources&) {
         config.g4_dev_exist = 1;
         config.g4_enable = 1;
       },
       "g4",
       "<g4>\r\n<dev_exist>1</dev_exist>\r\n<enable>1</enable>\r\n<imei>861234567890123</imei>\r\n<mode>LTE</mode>\r\n"
       "<strength>31</strength>\r\n<status>1</status>\r\n<cme_err>0</cme_err>\r\n<online_time>3600</online_time>\r\n"
       "<in_kbyte>2048</in_kbyte>\r\n<out_kbyte>512</out_kbyte>\r\n<gateway>10.64.1.1</gateway>\r\n"
       "<ip>10.64.1.2</ip>\r\n</g4>\r\n"},
      {"modem texts escaped and capped",
       [](status_sources& s) {
         config.g4_dev_exist = 1;
         // An 80-digit IMEI is cut to 64, and quotes and angle brackets in the mode are escaped;
         // unset modem fields show 0, while traffic, gateway and address still come from the fixed
         // sources.
         s.modem_imei = [] { return std::string(80, '7'); };
         s.modem = [] {
           modem_status m;
           m.mode = "\"LTE\"<>";
           return m;
         };
       },
       "g4",
       "<g4>\r\n<dev_exist>1</dev_exist>\r\n<enable>0</enable>\r\n<imei>" + std::string(64, '7') +
           "</imei>\r\n<mode>&quot;LTE&quot;&lt;&gt;</mode>\r\n<strength>0</strength>\r\n<status>0</status>\r\n"
           "<cme_err>0</cme_err>\r\n<online_time>0</online_time>\r\n<in_kbyte>2048</in_kbyte>\r\n"
           "<out_kbyte>512</out_kbyte>\r\n<gateway>10.64.1.1</gateway>\r\n<ip>10.64.1.2</ip>\r\n</g4>\r\n"},
      {"no Wi-Fi", [](status_sources&) {}, "wifi", "<wifi>\r\n<dev_exist>0</dev_exist>\r\n</wifi>\r\n"},
      {"a Wi-Fi client",
       [](status_sources&) {
         config.wifi_dev_exist = 1;
         config.wifi_enable = 1;
         config.wifi_mac = "00:11:22:33:44:55";
       },
       "wifi",
       "<wifi>\r\n<dev_exist>1</dev_exist>\r\n<enable>1</enable>\r\n<mac>00:11:22:33:44:55</mac>\r\n"
       "<ap_mode>0</ap_mode>\r\n<state>COMPLETED</state>\r\n<ssid>Office</ssid>\r\n<ip>192.168.5.20</ip>\r\n"
       "<freq>2412</freq>\r\n<level>-40</level>\r\n</wifi>\r\n"},
      {"an SSID from outside",
       [long_ssid](status_sources& s) {
         // The SSID is cut to 64 raw bytes (57 x) before escaping, and the state and empty fields
         // are copied as given.
         config.wifi_dev_exist = 1;
         s.wifi = [long_ssid] { return wifi_status_texts{"SCANNING", long_ssid, "", "", ""}; };
       },
       "wifi",
       "<wifi>\r\n<dev_exist>1</dev_exist>\r\n<enable>0</enable>\r\n<mac></mac>\r\n<ap_mode>0</ap_mode>\r\n"
       "<state>SCANNING</state>\r\n<ssid>&lt;Caf\xC3\xA9&amp;" +
           std::string(57, 'x') + "</ssid>\r\n<ip></ip>\r\n<freq></freq>\r\n<level></level>\r\n</wifi>\r\n"},
      {"an access point",
       [](status_sources&) {
         // In AP mode the group shows hw_mode and the configured essid and address in place of the
         // client state, frequency and level.
         config.wifi_dev_exist = 1;
         config.wifi_enable = 1;
         config.wifi_ap_mode = 1;
         config.wifi_hostap_hw_mode = "g";
         config.wifi_hostap_essid = "AP_Encoder";
         config.wifi_ap_mode_ip = "192.168.8.8";
       },
       "wifi",
       "<wifi>\r\n<dev_exist>1</dev_exist>\r\n<enable>1</enable>\r\n<mac></mac>\r\n<ap_mode>1</ap_mode>\r\n"
       "<hw_mode>g</hw_mode>\r\n<ssid>AP_Encoder</ssid>\r\n<ip>192.168.8.8</ip>\r\n</wifi>\r\n"},
      {"DHCP off", [](status_sources&) { config.dhcp_enable = 0; }, "lan_dhcp",
       "<lan_dhcp>\r\n<enable>0</enable>\r\n</lan_dhcp>\r\n"},
      {"DHCP on", [](status_sources&) { config.dhcp_enable = 1; }, "lan_dhcp",
       "<lan_dhcp>\r\n<enable>1</enable>\r\n<ip>10.1.2.3\n</ip>\r\n<mask></mask>\r\n<route></route>\r\n</lan_dhcp>\r\n"},
  };
  // Each row runs on its own fresh setup; report() is read per row, and only the named group is
  // compared.
  for (const row& r : rows) {
    SetUp();
    r.set(sources);
    EXPECT_EQ(group_of(report(), r.group), r.expected) << r.what;
    TearDown();
  }
}

// An interlaced capture on group 1 doubles the shown input rate and height: 30 becomes 60 and 720
// becomes 1440 with interlaced_only_bottom 1 and field_to_frame 0.
TEST_F(StatusReport, VideoFiguresFollowInterlacingAndTheEncoderSettings) {
  group_config& grp = config.group[1];
  grp.vi_cap_interlaced = 1;
  config.interlaced_only_bottom = 1;
  config.field_to_frame = 0;
  stream_config& st = grp.stream[0];
  st.venc_framerate = 50;
  st.venc_bitrate = 4000;
  st.venc_ts_muxrate = 0;
  st.http_ts_enable = 0, st.http_jpg_enable = 0, st.http_mjpg_enable = 0, st.http_hls_enable = 0;
  st.http_flv_enable = 0, st.rtsp_enable = 0, st.rtmp_enable = 0, st.rtmp_publish_enable = 0;
  st.multicast_enable = 0, st.srt_enable = 0, st.srt_publish_enable = 0;
  const std::string vi = block_of(report(), "<vi id='1'>\r\n", "</vi>\r\n");
  EXPECT_EQ(vi.substr(0, vi.find("<venc")),
            "<vi id='1'>\r\n<framerate>60</framerate>\r\n<int_cnt>900</int_cnt>\r\n<lost_int>2</lost_int>\r\n"
            "<width>1280</width>\r\n<height>1440</height>\r\n<interlaced>1</interlaced>\r\n<video_ok>1</video_ok>\r\n");
  EXPECT_NE(vi.find("<venc id='0'>\r\n<left_pics>1</left_pics>\r\n<left_stream_bytes>2</left_stream_bytes>\r\n"
                    "<left_stream_frames>3</left_stream_frames>\r\n<packs>4</packs>\r\n"),
            std::string::npos);
  const std::string venc0 = block_of(vi, "<venc id='0'>", "</venc>\r\n");
  // The encoder shows the lower of input 60 and configured 50; with every output off no address
  // lines appear before </venc>.
  EXPECT_NE(venc0.find("<framerate>50</framerate>\r\n<bitrate>4000</bitrate>\r\n</venc>\r\n"), std::string::npos)
      << "input 60 above 50 shows 50; all outputs off, no address";

  // Group 0 is not interlaced: an input of 60 or 25 caps the configured 30 (30, 25), while inputs
  // of 0 and 10 leave the configured 30 shown.
  struct row {
    uint32_t input, venc, shown;
  } rates[] = {{60, 30, 30}, {25, 30, 25}, {0, 30, 30}, {10, 30, 30}};
  for (const row& r : rates) {
    sources.vi_query = [r](int, vi_chn_stat& stat) {
      stat = vi_chn_stat{1, 0, r.input, 0, 0, 1920, 1080};
      return true;
    };
    config.group[0].stream[0].venc_framerate = r.venc;
    const std::string venc = block_of(report(), "<venc id='0'>", "</venc>");
    EXPECT_NE(venc.find("<framerate>" + std::to_string(r.shown) + "</framerate>"), std::string::npos) << r.input;
  }
  // With both queries failing, every capture and encoder figure must read 0 rather than stale
  // values.
  sources.vi_query = [](int, vi_chn_stat&) { return false; };
  sources.venc_query = [](int, venc_chn_stat&) { return false; };
  // The text from vi 0 up to venc 1 covers vi 0's capture figures and venc 0 only.
  const std::string failed = block_of(report(), "<vi id='0'>", "<venc id='1'>");
  EXPECT_NE(failed.find("<int_cnt>0</int_cnt>\r\n<lost_int>0</lost_int>\r\n<width>0</width>\r\n<height>0</height>"),
            std::string::npos);
  EXPECT_NE(failed.find("<left_pics>0</left_pics>"), std::string::npos);
}

TEST_F(StatusReport, AddressesNameTheGivenHostInTheirOrder) {
  stream_config& st = config.group[0].stream[0];
  st.http_ts_enable = 1, st.http_ts_uri = "/0.ts";
  st.http_jpg_enable = 0, st.http_mjpg_enable = 0;
  st.http_hls_enable = 1, st.http_hls_uri = "/0.m3u8";
  st.http_flv_enable = 1, st.http_flv_uri = "/0.flv";
  st.rtsp_enable = 1, st.rtsp_uri = "/0";
  st.rtmp_enable = 0;
  // The publish address is escaped, so its & becomes &amp;.
  st.rtmp_publish_enable = 1, st.rtmp_publish_uri = "rtmp://peer/live/a&b";
  st.multicast_enable = 1, st.multicast_ip = "238.0.0.1", st.multicast_port = 1234;
  st.srt_enable = 1, st.srt_port = 9000;
  st.srt_publish_enable = 0;
  // A non-zero TS mux rate is shown as the bitrate, 6000 here, where the video test showed the
  // encoder's 4000 with a rate of 0.
  st.venc_ts_muxrate = 6000;
  config.rtp_multicast = 2;
  const std::string venc = block_of(report("10.9.8.7"), "<venc id='0'>", "</venc>\r\n");
  // Disabled outputs leave no line; the enabled ones follow in the order ts, hls, flv, rtsp,
  // publish address with its status, multicast and srt.
  EXPECT_NE(venc.find("<bitrate>6000</bitrate>\r\n<ts_url0>http://10.9.8.7/0.ts</ts_url0>\r\n"
                      "<hls_url0>http://10.9.8.7/0.m3u8</hls_url0>\r\n<flv_url0>http://10.9.8.7/0.flv</flv_url0>\r\n"
                      "<rtsp_url0>rtsp://10.9.8.7/0</rtsp_url0>\r\n"
                      "<rtmp_publish_url>rtmp://peer/live/a&amp;b</rtmp_publish_url>\r\n<rtmp_status>-1</rtmp_status>\r\n"
                      "<multicast_url0>ptl://@238.0.0.1:1234</multicast_url0>\r\n<srt_url0>srt://10.9.8.7:9000</srt_url0>\r\n"
                      "</venc>\r\n"),
            std::string::npos)
      << venc;
  config.rtp_multicast = 0;
  EXPECT_NE(report().find("<multicast_url0>udp://@238.0.0.1:1234</multicast_url0>"), std::string::npos);
}

// Raw 491 maps to 34 degrees; a missing sensor file or non-numeric content gives -1.
TEST(StatusTemperature, RawReadingsAndAMissingSensor) {
  EXPECT_EQ(temperature_from_raw(491), 34);
  // Removing the file first keeps a leftover from making the missing-sensor case pass.
  sandbox::remove("/.platform/tsensor");
  EXPECT_EQ(read_cpu_temperature(), -1);
  sandbox::write("/.platform/tsensor", "491\n");
  EXPECT_EQ(read_cpu_temperature(), 34);
  sandbox::write("/.platform/tsensor", "x");
  EXPECT_EQ(read_cpu_temperature(), -1);
  sandbox::remove("/.platform/tsensor");
}

TEST(StatusHandler, TheDocumentNamesTheAddressTheRequestCameOnAndCountsTheClients) {
  set_config_defaults();
  normalize_config();
  config.group[0].stream[0].http_ts_enable = 1;
  config.group[0].stream[0].http_ts_uri = "/0.ts";
  // The source table is shared by the handler, so it is saved here and restored at the end.
  status_sources saved = status_source_table();
  status_source_table().rtsp_users = [] { return 3; };
  auto manager = std::make_unique<web_manager>();
  http_reply reply;
  // The handler takes its address from the last argument, which the ts_url0 below must name,
  // unlike the direct reports that take the host as text.
  ASSERT_TRUE(manager->routes().dispatch("/get_status", {}, reply, "", "", 1, 80, 0xC000020A));
  EXPECT_EQ(reply.first, "text/xml");
  const std::string& doc = reply.second;
  // rfind at 0 is a prefix test: the reply must open with the XML declaration, <status> and the
  // version.
  EXPECT_EQ(doc.rfind(std::string(ui::xml_declaration) + "<status>\r\n<version>1.56</version>\r\n", 0), 0u);
  EXPECT_NE(doc.find("<ts_url0>http://192.0.2.10/0.ts</ts_url0>"), std::string::npos);
  const size_t user = doc.find("<user>\r\n");
  ASSERT_NE(user, std::string::npos);
  // The user block closes the document; rtsp shows the overridden 3 and the other counts are 0.
  EXPECT_EQ(doc.substr(user), "<user>\r\n<ts0>0</ts0>\r\n<flv0>0</flv0>\r\n<pri0>0</pri0>\r\n<web>0</web>\r\n"
                              "<rtsp>3</rtsp>\r\n</user>\r\n</status>\r\n");
  EXPECT_NE(doc.find("</vi>\r\n<user>"), std::string::npos);
  // The manager goes before the sources and config are put back.
  manager.reset();
  status_source_table() = saved;
  set_config_defaults();
}

}  // namespace
