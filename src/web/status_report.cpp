/*
 * Writes the device status as a flat run of XML elements, line by line, with no surrounding root
 * element. Every reading that touches hardware, files or other modules comes through a
 * status_sources table of callables, so status_report can run on default_status_sources() or on a
 * substitute table. Configuration values are read from config directly. The report keeps a fixed
 * order: general figures, disk, network, audio, modem and Wi-Fi, then eight audio inputs and eight
 * video inputs with two encoder streams each.
 */
#include "web/status_report.h"

#include "core/config.h"
#include "core/thread_registry.h"
#include "core/utilities.h"
#include "delivery/muxer_manager.h"
#include "delivery/rtsp_manager.h"
#include "device/indicators.h"
#include "device/network.h"
#include "device/ping_status.h"
#include "device/storage.h"
#include "device/wifi.h"
#include "media/hi35xxx_comm_vi.h"
#include "media/stream_pump.h"
#include "platform/platform.h"

#include <cstdio>

namespace {

void element(std::ostream& out, const char* name, uint64_t value) {
  out << '<' << name << '>' << value << "</" << name << ">\r\n";
}

// The signed variant keeps values such as -1 from the sources from printing as huge unsigned
// numbers.
void element_signed(std::ostream& out, const char* name, int64_t value) {
  out << '<' << name << '>' << value << "</" << name << ">\r\n";
}

void text(std::ostream& out, const char* name, const std::string& value) { write_xml_element(out, name, value); }

// Text from files and other modules is first shortened by status_text before it is written.
void outside_text(std::ostream& out, const char* name, const std::string& value) {
  write_xml_element(out, name, status_text(value));
}

// Reads at most 256 bytes: a missing file gives "" and a longer file is cut at that size.
std::string small_file(const std::string& path) {
  std::string body;
  FILE* file = platform::fopen_path(path, "rb");
  if (!file) return body;
  char piece[256];
  const size_t got = fread(piece, 1, sizeof piece, file);
  fclose(file);
  body.assign(piece, got);
  return body;
}

void write_disk(std::ostream& out, const status_sources& src) {
  out << "<disk>\r\n";
  element(out, "exist", config.exist.load());
  element(out, "unformat", config.unformat.load());
  // The detail fields appear only when config.exist is nonzero; otherwise only exist and unformat
  // are written.
  if (config.exist.load() != 0) {
    element(out, "full", config.full.load());
    element(out, "slow", config.slow.load());
    element(out, "totalspace", src.disk_total_mb());
    element(out, "freespace", src.disk_free_mb());
    element(out, "disk_mount", config.disk_mount.load());
    element(out, "is_usb", config.is_usb.load());
    element(out, "record", config.record.load());
    element(out, "recording", config.recording.load());
  }
  out << "</disk>\r\n";
}

void write_lan_dhcp(std::ostream& out, const status_sources& src) {
  out << "<lan_dhcp>\r\n";
  element(out, "enable", config.dhcp_enable);
  // DHCP addresses come from files under /tmp and are written only when DHCP is enabled.
  if (config.dhcp_enable != 0) {
    outside_text(out, "ip", src.read_file("/tmp/eth0_dhcp_ip"));
    outside_text(out, "mask", src.read_file("/tmp/eth0_dhcp_mask"));
    outside_text(out, "route", src.read_file("/tmp/eth0_dhcp_route"));
  }
  out << "</lan_dhcp>\r\n";
}

void write_g4(std::ostream& out, const status_sources& src) {
  out << "<g4>\r\n";
  element(out, "dev_exist", config.g4_dev_exist);
  // Modem fields appear only when a modem device is present; the traffic counts are cut to 32
  // bits.
  if (config.g4_dev_exist != 0) {
    const modem_status modem = src.modem();
    uint64_t received = 0, sent = 0;
    src.modem_traffic(received, sent);
    element(out, "enable", config.g4_enable);
    outside_text(out, "imei", src.modem_imei());
    outside_text(out, "mode", modem.mode);
    element(out, "strength", static_cast<uint32_t>(modem.signal));
    element(out, "status", static_cast<uint32_t>(modem.state));
    element(out, "cme_err", static_cast<uint32_t>(modem.cme_error));
    element(out, "online_time", static_cast<uint32_t>(modem.seconds_connected));
    element(out, "in_kbyte", static_cast<uint32_t>(received));
    element(out, "out_kbyte", static_cast<uint32_t>(sent));
    outside_text(out, "gateway", src.g4_gateway());
    outside_text(out, "ip", src.g4_ip());
  }
  out << "</g4>\r\n";
}

void write_wifi(std::ostream& out, const status_sources& src) {
  out << "<wifi>\r\n";
  element(out, "dev_exist", config.wifi_dev_exist);
  if (config.wifi_dev_exist != 0) {
    element(out, "enable", config.wifi_enable);
    text(out, "mac", config.wifi_mac.str());
    element(out, "ap_mode", config.wifi_ap_mode);
    // When ap_mode is 0 the live values come from src.wifi(); otherwise the configured
    // access-point values are shown.
    if (config.wifi_ap_mode == 0) {
      const wifi_status_texts wifi = src.wifi();
      outside_text(out, "state", wifi.state);
      outside_text(out, "ssid", wifi.ssid);
      outside_text(out, "ip", wifi.ip);
      outside_text(out, "freq", wifi.frequency);
      outside_text(out, "level", wifi.level);
    } else {
      text(out, "hw_mode", config.wifi_hostap_hw_mode.str());
      text(out, "ssid", config.wifi_hostap_essid.str());
      text(out, "ip", config.wifi_ap_mode_ip.str());
    }
  }
  out << "</wifi>\r\n";
}

void write_addresses(std::ostream& out, const stream_config& st, int index, const std::string& host,
                     const status_sources& src) {
  const std::string http = "http://" + host;
  if (st.http_ts_enable) text(out, "ts_url0", http + st.http_ts_uri.str());
  if (st.http_jpg_enable) text(out, "jpg_url0", http + st.http_jpg_uri.str());
  if (st.http_mjpg_enable) text(out, "mjpg_url0", http + st.http_mjpg_uri.str());
  if (st.http_hls_enable) text(out, "hls_url0", http + st.http_hls_uri.str());
  if (st.http_flv_enable) text(out, "flv_url0", http + st.http_flv_uri.str());
  // Each address is written only when its output is enabled; the RTSP, RTMP and SRT ones are built
  // from the connection's host, while publish targets are written as configured.
  if (st.rtsp_enable) text(out, "rtsp_url0", "rtsp://" + host + st.rtsp_uri.str());
  if (st.rtmp_enable) text(out, "rtmp_url0", "rtmp://" + host + "/live" + st.rtmp_uri.str());
  if (st.rtmp_publish_enable) {
    text(out, "rtmp_publish_url", st.rtmp_publish_uri.str());
    element_signed(out, "rtmp_status", src.push_status(index));
  }
  if (st.multicast_enable) {
    const char* scheme = config.rtp_multicast == 0 ? "udp://@" : (config.rtp_multicast == 1 ? "rtp://@" : "ptl://@");
    text(out, "multicast_url0", scheme + st.multicast_ip.str() + ":" + std::to_string(st.multicast_port));
  }
  if (st.srt_enable) text(out, "srt_url0", "srt://" + host + ":" + std::to_string(st.srt_port));
  if (st.srt_publish_enable) {
    text(out, "srt_publish_url0", st.srt_publish_uri.str());
    element_signed(out, "srt_publish_status", src.srt_publish_status(index));
  }
}

void write_video_input(std::ostream& out, int n, const std::string& host, const status_sources& src) {
  const group_config& grp = config.group[n];
  vi_chn_stat vi{};
  // A failed query leaves every figure zero rather than partly filled.
  if (!src.vi_query(vi_channel_of(n), vi)) vi = vi_chn_stat{};
  uint32_t height = vi.pic_height, rate = vi.frame_rate;
  // For interlaced capture the height doubles when config.interlaced_only_bottom is set, and the
  // rate doubles when config.field_to_frame is 0; with both, 288 lines at 25 become 576 at 50.
  if (grp.vi_cap_interlaced != 0) {
    if (config.interlaced_only_bottom != 0) height *= 2;
    if (config.field_to_frame == 0) rate *= 2;
  }
  out << "<vi id='" << n << "'>\r\n";
  element(out, "framerate", rate);
  element(out, "int_cnt", vi.int_count);
  element(out, "lost_int", vi.lost_int);
  element(out, "width", vi.pic_width);
  element(out, "height", height);
  element(out, "interlaced", grp.vi_cap_interlaced);
  element_signed(out, "video_ok", src.video_indicator(n));
  for (int s = 0; s < 2; ++s) {
    const stream_config& st = grp.stream[s];
    venc_chn_stat venc{};
    // Encoder channels are numbered two per group: group 3 stream 1 is channel 7, the same index
    // write_addresses passes to the publish status sources.
    if (!src.venc_query(n * 2 + s, venc)) venc = venc_chn_stat{};
    out << "<venc id='" << s << "'>\r\n";
    element(out, "left_pics", venc.left_pics);
    element(out, "left_stream_bytes", venc.left_stream_bytes);
    element(out, "left_stream_frames", venc.left_stream_frames);
    element(out, "packs", venc.cur_packs);
    element(out, "enable", st.venc_enable);
    element(out, "no_use", st.venc_idle);
    element(out, "codec", st.venc_codec);
    element(out, "width", st.venc_width);
    element(out, "height", st.venc_height);
    // The measured rate replaces the configured one only when it lies in 11..75 and is below it:
    // measured 25 with 30 configured shows 25, while measured 0 shows 30.
    element(out, "framerate", rate >= 11 && rate <= 75 && rate < st.venc_framerate ? rate : st.venc_framerate);
    // A nonzero TS mux rate is shown in place of the encoder bitrate.
    element(out, "bitrate", st.venc_ts_muxrate != 0 ? st.venc_ts_muxrate : st.venc_bitrate);
    write_addresses(out, st, n * 2 + s, host, src);
    out << "</venc>\r\n";
  }
  out << "</vi>\r\n";
}

}  // namespace

std::string status_text(const std::string& text) {
  if (text.size() <= status_text_limit) return text;
  // text[cut] is the first byte dropped; stepping back over continuation bytes moves the cut
  // before the split character's lead byte, so the result can be up to three bytes shorter than
  // the limit.
  size_t cut = status_text_limit;
  // Back to the start of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

int32_t temperature_from_raw(uint16_t raw) {
  // Traced: raw 125 gives -40, and raw 931 gives (806 / 806) * 165 - 40 = 125.
  const float celsius = (static_cast<float>(raw) - 125.0f) / 806.0f * 165.0f - 40.0f;
  // The cast truncates toward zero, so -39.8 becomes -39.
  return static_cast<int32_t>(celsius);
}

int32_t read_cpu_temperature() {
  uint16_t raw = 0;
  return platform::read_tsensor(raw) ? temperature_from_raw(raw) : -1;
}

// Binds each source to the device and media functions; vi_query and venc_query report success only
// when their HI_MPI call returns 0.
status_sources default_status_sources() {
  status_sources s;
  s.uptime = [] { return std::string(get_uptime_text()); };
  s.local_time = [] { return std::string(get_local_time_text()); };
  s.cpu_usage = [] { return static_cast<int32_t>(get_cpu_usage()); };
  s.temperature = read_cpu_temperature;
  s.memory = get_mem_info;
  s.disk_total_mb = get_disk_total_mb;
  s.disk_free_mb = get_disk_free_mb;
  s.ping_status = [] { return static_cast<int32_t>(get_ping_status()); };
  s.read_file = small_file;
  s.audio_frame_count = [](int) { return 0u; };  // bound at start-up
  s.modem = modem_get_status;
  s.modem_imei = modem_get_imei;
  s.modem_traffic = modem_get_traffic;
  s.g4_ip = get_4g_ip;
  s.g4_gateway = get_4g_gateway;
  s.wifi = [] {
    wifi_status_texts w;
    wifi_get_status(w.state, w.ssid, w.ip, w.frequency, w.level);
    return w;
  };
  s.video_indicator = [](int group) { return static_cast<int32_t>(get_indicator(group)); };
  s.audio_indicator = [] { return static_cast<int32_t>(get_indicator8()); };
  s.vi_query = [](int channel, vi_chn_stat& stat) { return HI_MPI_VI_Query(channel, &stat) == 0; };
  s.venc_query = [](int channel, venc_chn_stat& stat) { return HI_MPI_VENC_Query(channel, &stat) == 0; };
  s.push_status = [](int index) { return static_cast<int32_t>(muxer_manager::instance().push_status(index)); };
  s.srt_publish_status = [](int index) {
    return static_cast<int32_t>(muxer_manager::instance().srt_publish_status(index));
  };
  s.rtsp_users = [] { return static_cast<int32_t>(rtsp_user_count()); };
  return s;
}

status_sources& status_source_table() {
  // Built once on first use; the reference is mutable, so entries such as audio_frame_count can be
  // replaced after creation.
  static status_sources table = default_status_sources();
  return table;
}

// Uses the shared table; the three-argument form takes any table.
void status_report(std::ostream& out, const std::string& host) { status_report(out, host, status_source_table()); }

void status_report(std::ostream& out, const std::string& host, const status_sources& src) {
  out << "<version>" << 1.56 << "</version>\r\n";
  text(out, "runtime", src.uptime());
  text(out, "systime", src.local_time());
  text(out, "buildtime", "Mar 11 2021 17:19:52");
  element_signed(out, "cpuusage", src.cpu_usage());
  element_signed(out, "cpu_junction_temperature", src.temperature());
  uint32_t free_kb = 0, total_kb = 0;
  src.memory(free_kb, total_kb);
  // The kilobyte counts are written as signed 32-bit values.
  element_signed(out, "memoryfree", static_cast<int32_t>(free_kb));
  element_signed(out, "memorytotal", static_cast<int32_t>(total_kb));
  write_disk(out, src);
  element_signed(out, "net_status", src.ping_status());
  element(out, "net_packet_sent", config.net_packet_sent);
  element(out, "net_packet_dropped", config.net_packet_dropped);
  element_signed(out, "audio_buffer_number", queued_audio_frames.load());
  element_signed(out, "video_buffer_number", queued_video_frames.load());
  element_signed(out, "audio_buffer_size", queued_audio_bytes.load());
  element_signed(out, "video_buffer_size", queued_video_bytes.load());
  write_lan_dhcp(out, src);
  element(out, "aisamplerate", config.group[0].ai_samplerate);
  element(out, "aitick", src.audio_frame_count(0));
  write_g4(out, src);
  write_wifi(out, src);
  // The audio indicator is read once and written for all eight inputs; aisamplerate and aitick
  // above repeat group 0's figures.
  const int32_t audio_ok = src.audio_indicator();
  for (int n = 0; n < 8; ++n) {
    out << "<ai id='" << n << "'>\r\n";
    element(out, "samplerate", config.group[n].ai_samplerate);
    element_signed(out, "audio_ok", audio_ok);
    element(out, "int_cnt", audio_frames_received[n].load());
    element(out, "lost_int", audio_frames_dropped[n].load());
    out << "</ai>\r\n";
  }
  // Each of the eight groups gets a vi block holding two venc blocks.
  for (int n = 0; n < 8; ++n) write_video_input(out, n, host, src);
}
