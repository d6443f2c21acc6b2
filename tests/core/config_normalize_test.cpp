/*
 * Tests normalize_config, which clamps loaded settings into range and derives per-stream members
 * that are never saved. Each case clears the sandboxed device files, applies the defaults, loads a
 * settings file over them and normalizes. It then saves and searches the saved "/enc/enc.ini"
 * text, joined with the derived members written as "key:value" lines. A second test checks that
 * normalizing a second time changes nothing. A third runs three threads that edit, normalize and
 * save the global config while the main thread keeps reading the files to check that none is ever
 * seen partly written.
 */
#include <gtest/gtest.h>

#include "core/config.h"
#include "sandbox.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Removing these files makes the next load start like a new device, without the tty device and
// board identity that alter the defaults.
void fresh_device() {
  for (const char* file : {"/enc/enc.ini", "/enc/enc_persistent.ini", "/tmp/web/enc.ini", "/tmp/web/enc_persistent.ini",
                           "/enc/case.ini", "/dev/ttyUSB0", "/.platform/board_identity"})
    sandbox::remove(file);
}

// The members that normalisation derives but never saves, as "key:value" lines.
std::string derived_lines() {
  // The derived members use the same "key:value" form as the saved file, so has_line can search
  // both alike. 8 groups by 2 streams by 5 members, plus flv_in_use, gives 81 lines with keys such
  // as g2_s1_venc_width.
  std::string text = "flv_in_use:" + std::to_string(config.flv_in_use) + "\n";
  for (int g = 0; g < 8; ++g) {
    for (int s = 0; s < 2; ++s) {
      const stream_config& st = config.group[g].stream[s];
      char prefix[16];
      snprintf(prefix, sizeof prefix, "g%d_s%d_", g, s);
      const std::pair<const char*, uint32_t> members[] = {{"venc_enable", st.venc_enable},
                                                          {"venc_idle", st.venc_idle},
                                                          {"venc_width", st.venc_width},
                                                          {"venc_height", st.venc_height},
                                                          {"venc_framerate", st.venc_framerate}};
      for (const auto& m : members) text += prefix + std::string(m.first) + ":" + std::to_string(m.second) + "\n";
    }
  }
  return text;
}

// Saved settings plus derived members after one more save.
std::string snapshot() {
  // Saving first makes the file reflect the normalized config rather than the settings that were
  // loaded.
  save_config();
  return sandbox::read("/enc/enc.ini") + derived_lines();
}

// Defaults come first, so any key missing from the settings keeps its default. The case file is
// separate from "/enc/enc.ini", which snapshot later overwrites.
void load_case(const std::string& settings) {
  fresh_device();
  set_config_defaults();
  sandbox::write("/enc/case.ini", settings);
  load_config_file("/enc/case.ini");
}

// The lines of b that differ from a, to keep a failure readable.
std::string changed_lines(const std::string& a, const std::string& b) {
  // Lines are paired by position and only b drives the loop. An extra line in b pairs with an
  // empty left line, and extra lines in a are not reported. For example, a = "x:1\n" and b =
  // "x:2\ny:3\n" give "x:1 -> x:2\n -> y:3\n".
  std::istringstream left(a), right(b);
  std::string out;
  for (std::string l, r; std::getline(right, r);) {
    if (!std::getline(left, l)) l.clear();
    if (l != r) out += l + " -> " + r + "\n";
  }
  return out;
}

bool has_line(const std::string& text, const std::string& line) {
  // The leading "\n" lets the first line match, and the required trailing "\n" keeps "udp_ttl:6"
  // from matching "udp_ttl:64".
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Out-of-range and conflicting values across global, group, stream and OSD settings; the
// idempotence test normalizes these twice.
const char* const messy_settings =
    "http_port:0\nrtsp_port:8086\nudp_private_package_size:7\nts_once:0\nmin_qp:45\nmax_qp:60\n"
    "wifi_hostap_hw_mode:a\nwifi_hostap_channel:3\nts_pmt_start_pid:481\nts_start_pid:481\n"
    "csc_enable:1\ncsc_hue:101\nvpss_ie_strength:99\nslice_split_enable:1\nslice_split_size:5\n"
    "g0_vi_cap_width:3840\ng0_vi_cap_x:2000\ng0_vi_cap_height:0\ng0_vi_cap_y:500\ng0_vi_cap_framerate:0\n"
    "g0_aenc_codec:10\ng0_ai_samplerate:44100\ng0_analog_vol:-100\ng0_vi_rotate:1\n"
    "g0_s0_venc_ts_muxrate:100\ng0_s0_venc_prefer_framerate:0\ng0_s0_venc_min_qp:0\ng0_s0_venc_max_qp:3\n"
    "g0_s1_venc_codec:265\ng0_s1_http_flv_enable:0\ng0_s1_rtmp_enable:1\ng0_s1_venc_gop:0\n"
    "g1_gb28181_enable:1\ng1_gb28181_stream_id:1\ng1_s1_venc_codec:1002\ng1_s1_srt_enable:1\n"
    "g2_s1_http_flv_enable:0\ng2_s1_srt_publish_enable:1\ng2_s0_venc_codec:1002\ng2_s0_multicast_enable:1\n"
    "g3_aenc_codec:7\ng3_aenc_bitrate:700000\ng3_s0_rtmp_publish_enable:1\ng3_s0_rtmp_enable:1\n"
    "g4_s0_osd0_alpha:-1\ng4_s0_osd1_font_size:2\ng4_s0_osd2_x:-5\ng4_s0_srt_key_enable:7\n";

}  // namespace

TEST(ConfigNormalize, ClampsAndDerivesSettings) {
  // Each row lists only lines that must be present, so other settings may take any value. For
  // example, muxrate 4000 gives bitrate 2948 under the default ts_rc_mode 13 but 1872 under mode
  // 20, and muxrate 4294967295 under mode 11 gives 3904515594 without wrapping.
  struct row {
    const char* settings;               // file lines applied over the defaults
    std::vector<const char*> expected;  // saved lines and derived members afterwards
  } rows[] = {
      {"wifi_hostap_hw_mode:a\nwifi_hostap_channel:6\n", {"wifi_hostap_channel:36"}},
      {"wifi_hostap_hw_mode:g\nwifi_hostap_channel:40\n", {"wifi_hostap_channel:12"}},
      {"wifi_hostap_hw_mode:A\nwifi_hostap_channel:40\n", {"wifi_hostap_channel:12"}},
      {"rtsp_port:80\n", {"rtsp_port:0"}},
      {"http_port:9000\nrtsp_port:9000\n", {"http_port:9000", "rtsp_port:0"}},
      {"http_port:80\nrtsp_port:80\n", {"http_port:80", "rtsp_port:0"}},
      // Unusable ports: checked before the RTSP port is compared with the HTTP port.
      {"http_port:0\nrtsp_port:8086\n", {"http_port:8086", "rtsp_port:0"}},
      {"http_port:70000\n", {"http_port:8086"}},
      {"http_port:554\n", {"http_port:8086", "rtsp_port:8554"}},
      {"rtsp_port:70000\n", {"rtsp_port:0"}},
      {"udp_private_package_size:10\n", {"udp_private_package_size:64"}},
      {"udp_private_package_size:70000\n", {"udp_private_package_size:65483"}},
      {"ts_once:0\n", {"ts_once:3"}},
      {"ts_once:500\n", {"ts_once:128"}},
      {"field_to_frame:1\ninterlaced_only_bottom:0\n", {"interlaced_only_bottom:1"}},
      {"auto_super_frame_reencode:9\n", {"auto_super_frame_reencode:1"}},
      {"slice_split_size:5\n", {"slice_split_size:5"}},
      {"slice_split_enable:1\nslice_split_size:70000\n", {"slice_split_size:65535"}},
      {"min_qp:0\nmax_qp:3\n", {"min_qp:5", "max_qp:15"}},
      {"min_qp:40\nmax_qp:45\n", {"min_qp:5", "max_qp:45"}},
      {"min_qp:45\nmax_qp:60\n", {"min_qp:5", "max_qp:50"}},
      {"color_gamut:7\n", {"color_gamut:2"}},
      {"csc_enable:0\ncsc_hue:70\n", {"csc_hue:50"}},
      {"csc_enable:1\ncsc_hue:101\n", {"csc_hue:50"}},
      {"csc_enable:1\ncsc_hue:100\n", {"csc_hue:100"}},
      {"vpss_ie_strength:17\nvpss_cvbs_strength:33\n", {"vpss_ie_strength:4", "vpss_cvbs_strength:24"}},
      {"ts_pmt_start_pid:481\nts_start_pid:481\n", {"ts_start_pid:482"}},
      {"",
       {"g2_gb28181_local_port:5062", "g2_s1_srt_port:9005", "g2_s1_multicast_port:1251", "g2_s1_http_ts_uri:/5.ts",
        "g2_s1_rtsp_uri:/5", "g2_s1_srt_publish_uri:srt://192.168.1.169:9001", "g2_s1_venc_idle:0",
        "g2_s1_venc_width:1280", "g2_s0_venc_width:1920", "flv_in_use:1"}},
      {"g0_aenc_codec:7\ng0_aenc_bitrate:700000\n", {"g0_aenc_bitrate:128000", "g0_rtsp_g711:1", "g0_rtsp_g711_8k:0"}},
      {"g0_aenc_codec:7\ng0_aenc_bitrate:192000\n", {"g0_aenc_bitrate:192000", "g0_rtsp_g711:1"}},
      {"g0_aenc_bitrate:20000\n", {"g0_aenc_bitrate:48000"}},
      {"g0_aenc_codec:1\ng0_aenc_bitrate:64000\n", {"g0_aenc_bitrate:48000"}},
      {"g0_aenc_codec:4\ng0_aenc_bitrate:20000\n", {"g0_aenc_bitrate:128000"}},
      {"g0_aenc_input:1\ng0_ai_samplerate:44100\n", {"g0_ai_samplerate:48000", "g0_aenc_samplerate:48000"}},
      {"g0_ai_samplerate:44100\n", {"g0_aenc_samplerate:44100"}},
      // Opus runs at 48000 Hz even when the encoder follows the input rate.
      {"g0_aenc_codec:10\ng0_ai_samplerate:44100\n", {"g0_aenc_samplerate:48000"}},
      {"g0_analog_vol:87\ng0_digital_vol:-51\n", {"g0_analog_vol:10", "g0_digital_vol:0"}},
      {"g0_vi_cap_width:3840\ng0_vi_cap_height:1300\n", {"g0_vi_cap_width:1920", "g0_vi_cap_height:1080"}},
      {"g0_vi_cap_height:1200\n", {"g0_vi_cap_height:1200", "g0_s0_venc_height:1200"}},
      {"g0_vi_cap_x:1920\n", {"g0_vi_cap_x:0"}},
      {"g0_vi_cap_x:1919\n", {"g0_vi_cap_x:1919"}},
      {"g0_vi_cap_width:3840\ng0_vi_cap_x:2000\n", {"g0_vi_cap_x:0"}},
      {"g0_vi_cap_framerate:201\ng0_vi_cap_interlaced:5\n", {"g0_vi_cap_framerate:60", "g0_vi_cap_interlaced:1"}},
      {"g0_gb28181_enable:2\ng0_gb28181_local_port:1\ng0_gb28181_server_port:65500\n",
       {"g0_gb28181_enable:0", "g0_gb28181_local_port:5060", "g0_gb28181_server_port:5060"}},
      {"g0_gb28181_enable:1\ng0_gb28181_stream_id:1\ng0_s1_venc_codec:1002\n",
       {"g0_rtsp_g711_8k:1", "g0_s1_venc_codec:96", "g0_s1_http_jpg_enable:0", "g0_s1_http_mjpg_enable:0",
        "g0_s0_venc_codec:96", "g0_s0_http_jpg_enable:0"}},
      {"g0_s1_venc_codec:1002\n", {"g0_s1_http_jpg_enable:1", "g0_s1_http_mjpg_enable:1", "g0_s1_http_flv_enable:0"}},
      {"g0_s1_http_flv_enable:0\n", {"g0_s1_venc_idle:1"}},
      // The stream sent to the GB28181 platform keeps its encoder; the other one does not.
      {"g0_s1_http_flv_enable:0\ng0_gb28181_enable:1\ng0_gb28181_stream_id:1\n", {"g0_s1_venc_idle:0"}},
      {"g0_s1_http_flv_enable:0\ng0_gb28181_enable:1\ng0_gb28181_stream_id:0\n", {"g0_s1_venc_idle:1"}},
      {"g0_s1_http_flv_enable:0\ng0_s1_multicast_enable:1\n", {"g0_s1_venc_idle:0", "g0_s1_http_ts_enable:1"}},
      {"g0_s1_venc_codec:1002\ng0_s1_multicast_enable:1\n", {"g0_s1_multicast_enable:0", "g0_s1_http_ts_enable:0"}},
      {"rtp_multicast:1\ng0_s1_venc_codec:1002\ng0_s1_multicast_enable:1\n",
       {"g0_s1_multicast_enable:1", "g0_s1_http_ts_enable:0"}},
      // The encoder of an SRT-only stream runs from the first pass.
      {"g0_s1_http_flv_enable:0\ng0_s1_srt_enable:1\n", {"g0_s1_http_ts_enable:1", "g0_s1_venc_idle:0"}},
      {"g0_s1_http_flv_enable:0\ng0_s1_srt_publish_enable:1\n", {"g0_s1_http_ts_enable:1", "g0_s1_venc_idle:0"}},
      // RTMP switched off by the codec keeps no encoder running.
      {"g0_s1_venc_codec:265\ng0_s1_http_flv_enable:0\ng0_s1_rtmp_enable:1\ng0_s1_venc_profile:2\n",
       {"g0_s1_rtmp_enable:0", "flv_in_use:1", "g0_s1_venc_idle:1", "g0_s1_venc_profile:0"}},
      {"g0_s1_rtmp_enable:1\ng0_s1_rtmp_publish_enable:1\n", {"g0_s1_rtmp_enable:0", "g0_s1_rtmp_publish_enable:1"}},
      {"g0_s0_venc_ts_muxrate:4000\n", {"ts_rc_mode:13", "g0_s0_venc_bitrate:2948", "g0_s0_venc_rc_mode:0"}},
      {"ts_rc_mode:20\ng0_s0_venc_ts_muxrate:4000\n", {"ts_rc_mode:20", "g0_s0_venc_bitrate:1872"}},
      // No room for the audio: a floor instead of a wrapped bitrate.
      {"g0_s0_venc_ts_muxrate:100\n", {"g0_s0_venc_bitrate:64"}},
      {"ts_rc_mode:11\ng0_s0_venc_ts_muxrate:4294967295\n", {"g0_s0_venc_bitrate:3904515594"}},
      {"g0_s0_venc_rc_mode:7\ng0_s0_venc_profile:5\n", {"g0_s0_venc_rc_mode:1", "g0_s0_venc_profile:2"}},
      {"g0_s0_venc_min_qp:36\ng0_s0_venc_max_qp:51\n", {"g0_s0_venc_min_qp:5", "g0_s0_venc_max_qp:50"}},
      {"g0_s0_venc_min_qp:30\ng0_s0_venc_max_qp:30\n", {"g0_s0_venc_max_qp:40"}},
      {"g0_s1_venc_prefer_framerate:60\n", {"g0_s1_venc_framerate:30"}},
      {"g0_vi_cap_framerate:120\ng0_s0_venc_prefer_framerate:100\ng0_s1_venc_prefer_framerate:100\n",
       {"g0_s0_venc_framerate:60", "g0_s1_venc_framerate:100"}},
      {"g0_s1_venc_prefer_framerate:0\ng0_s1_venc_gop:0\n", {"g0_s1_venc_framerate:30", "g0_s1_venc_gop:1"}},
      {"g0_vi_cap_framerate:120\ng0_s0_venc_prefer_framerate:0\n", {"g0_s0_venc_framerate:60"}},
      {"g0_s1_venc_prefer_width:0\ng0_s1_venc_prefer_height:0\ng0_vi_cap_width:1280\n",
       {"g0_s1_venc_width:1280", "g0_s1_venc_height:1080"}},
      {"g0_vi_rotate:3\ng0_s1_venc_prefer_width:640\ng0_s1_venc_prefer_height:360\n",
       {"g0_s1_venc_width:360", "g0_s1_venc_height:640", "g0_s0_venc_width:1080"}},
      {"g0_s0_srt_key_enable:2\n", {"g0_s0_srt_key_enable:0"}},
      {"g0_s0_osd0_alpha:129\ng0_s0_osd0_font_size:100\ng0_s0_osd0_x:-5\ng0_s0_osd0_y:-1\n",
       {"g0_s0_osd0_alpha:100", "g0_s0_osd0_font_size:72", "g0_s0_osd0_x:10", "g0_s0_osd0_y:10"}},
      {"g0_s0_osd1_alpha:-1\ng0_s0_osd1_font_size:7\ng0_s0_osd1_alpha:0\n",
       {"g0_s0_osd1_alpha:100", "g0_s0_osd1_font_size:8"}},
  };
  for (const auto& r : rows) {
    // Every row reloads from defaults, so no row's values leak into the next.
    load_case(r.settings);
    normalize_config();
    std::string state = snapshot();
    for (const char* line : r.expected) EXPECT_TRUE(has_line(state, line)) << r.settings << " -> " << line;
  }
  fresh_device();
}

TEST(ConfigNormalize, SecondPassChangesNothing) {
  // The empty settings check that the defaults themselves are already a fixed point.
  for (const char* settings : {"", messy_settings}) {
    load_case(settings);
    normalize_config();
    std::string once = snapshot();
    normalize_config();
    EXPECT_EQ(changed_lines(once, snapshot()), "") << settings;
  }
  fresh_device();
}

TEST(ConfigNormalize, ConcurrentWritersAlwaysLeaveWholeFiles) {
  fresh_device();
  // On a fresh device load_config writes the defaults, so first is a complete file and lines is
  // its line count.
  load_config();
  const std::string first = sandbox::read("/enc/enc.ini");
  const size_t lines = std::count(first.begin(), first.end(), '\n');
  std::atomic<int> writers_left{3};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t, &writers_left] {
      for (int n = 0; n < 25; ++n) {
        config.hostname = "host" + std::to_string(t) + "_" + std::to_string(n);
        config.group[t].gb28181_server_addr = "10.0." + std::to_string(t) + "." + std::to_string(n);
        // The recursive mutex allows calls made while it is held to lock config_mutex again.
        std::lock_guard<std::recursive_mutex> hold(config_mutex());
        config.group[t].stream[1].venc_prefer_framerate = 10 + n;
        normalize_config();
        save_config();
      }
      // Counted down only after a thread's last save, so the reader keeps checking until every
      // writer has finished.
      --writers_left;
    });
  }
  // Every read sees a whole file: all lines, the first key first, the MAC last.
  auto whole = [lines](const std::string& text, bool with_mac) {
    size_t count = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    return count == (with_mac ? lines : lines - 1) && text.back() == '\n' && text.compare(0, 3, "ip:") == 0 &&
           (!with_mac || text.rfind("\nmac:") != std::string::npos);
  };
  int checked = 0, broken = 0;
  // checked == 0 guarantees at least one pass even if all writers finish before the loop starts.
  while (writers_left > 0 || checked == 0) {
    if (!whole(sandbox::read("/enc/enc.ini"), true)) ++broken;
    if (!whole(sandbox::read("/tmp/web/enc.ini"), false)) ++broken;
    // The hostname must be either the default "Encoder" or one that a writer set.
    std::string host = config.hostname;
    if (host != "Encoder" && host.compare(0, 4, "host") != 0) ++broken;
    ++checked;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(broken, 0) << "of " << checked << " reads";
  EXPECT_TRUE(whole(sandbox::read("/enc/enc.ini"), true));
  fresh_device();
}
