/*
 * Writes the bodies of the settings documents from the global `config`. Small wrappers (text,
 * secret, u, s) turn each setting into one element through write_xml_element, and section writers
 * group those elements by page. The public writers clamp the group, stream and overlay indexes
 * before indexing `config`, so any request parameter lands on an existing entry. ui_document wraps
 * a body writer in the declaration and the root element and returns the whole text. Secret fields
 * go through ui::shown_secret instead of being written directly.
 */
#include "web/ui_documents.h"

#include "core/config.h"
#include "core/utilities.h"
#include "web/ui_params.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace {

// Negative values become 0 and values above `high` become `high`: clamp_index(9, 7) gives 7 and
// clamp_index(-2, 7) gives 0, which keeps every index inside the fixed arrays of config.
int clamp_index(int value, int high) { return value < 0 ? 0 : std::min(value, high); }

void text(std::ostream& out, const char* name, const std::string& value) { write_xml_element(out, name, value); }
// Writes what ui::shown_secret makes of the stored value rather than the value itself, so every
// password and key in these documents passes through that one function.
void secret(std::ostream& out, const char* name, const std::string& stored) {
  write_xml_element(out, name, ui::shown_secret(stored));
}
// The unsigned and signed wrappers pick the write_xml_element overload by argument type, so
// int32_t fields such as GB28181 ports or volumes keep their sign.
void u(std::ostream& out, const char* name, uint32_t value) { write_xml_element(out, name, value); }
void s(std::ostream& out, const char* name, int32_t value) { write_xml_element(out, name, value); }

// One <wifi> block for stored network `d`; `d` is not checked here, so callers must keep it inside
// config.ap (the only caller passes 0 to 2).
void write_wifi_block(std::ostream& out, int d) {
  const wifi_network& ap = config.ap[d];
  out << "<wifi id=\"" << d << "\">\r\n";
  text(out, "wifi_essid", ap.essid);
  secret(out, "wifi_psk", ap.psk);
  text(out, "wifi_ip", ap.ip);
  text(out, "wifi_netmask", ap.netmask);
  text(out, "wifi_gateway", ap.gateway);
  u(out, "wifi_dhcp_enable", ap.dhcp_enable);
  out << "</wifi>\r\n";
}

// The 4G and Wi-Fi settings appear only when their *_dev_exist flag equals exactly 1; the flag
// itself is written in every case.
void write_sys_network(std::ostream& out) {
  const app_config& c = config;
  text(out, "ip", c.ip);
  text(out, "netmask", c.netmask);
  text(out, "gateway", c.gateway);
  text(out, "mac", c.mac);
  u(out, "dhcp_enable", c.dhcp_enable);
  u(out, "additional_enable", c.additional_enable);
  text(out, "additional_ip", c.additional_ip);
  text(out, "additional_mask", c.additional_mask);
  u(out, "g4_dev_exist", c.g4_dev_exist);
  if (c.g4_dev_exist == 1) {
    u(out, "g4_enable", c.g4_enable);
    text(out, "g4_apn", c.g4_apn);
    text(out, "g4_username", c.g4_username);
    secret(out, "g4_password", c.g4_password);
    u(out, "g4_auth_type", c.g4_auth_type);
  }
  u(out, "wifi_dev_exist", c.wifi_dev_exist);
  if (c.wifi_dev_exist == 1) {
    u(out, "wifi_enable", c.wifi_enable);
    u(out, "wifi_ap_mode", c.wifi_ap_mode);
    text(out, "wifi_ap_mode_ip", c.wifi_ap_mode_ip);
    text(out, "wifi_hostap_hw_mode", c.wifi_hostap_hw_mode);
    text(out, "wifi_hostap_essid", c.wifi_hostap_essid);
    secret(out, "wifi_hostap_psk", c.wifi_hostap_psk);
    u(out, "wifi_hostap_channel", c.wifi_hostap_channel);
    // All three stored client networks are listed, each in its own <wifi id> element after the
    // hotspot settings.
    for (int d = 0; d < 3; ++d) write_wifi_block(out, d);
  }
  text(out, "dns0", c.dns0);
  text(out, "dns1", c.dns1);
  u(out, "http_port", c.http_port);
  u(out, "rtsp_port", c.rtsp_port);
}

// The audio settings of group 0 and the transport figures.
void write_sys_transport(std::ostream& out) {
  const app_config& c = config;
  const group_config& grp = c.group[0];
  u(out, "rtsp_g711", grp.rtsp_g711);
  u(out, "rtsp_g711_8k", grp.rtsp_g711_8k);
  u(out, "rtsp_g711_mu", grp.rtsp_g711_mu);
  u(out, "audio_left_right", grp.audio_left_right);
  u(out, "pte_g711", grp.pte_g711);
  // A braced list of pairs needs one element type, so every field named here must share the type
  // of the first; adding a field of another type will not compile. The list order is the order in
  // the document.
  for (auto field : {std::make_pair("ts_over_rtsp", c.ts_over_rtsp), std::make_pair("rtp_multicast", c.rtp_multicast),
                     std::make_pair("udp_ttl", c.udp_ttl), std::make_pair("udp_sock_buf_size", c.udp_sock_buf_size),
                     std::make_pair("rtsp_udp_sock_buf_size", c.rtsp_udp_sock_buf_size),
                     std::make_pair("srt_latency", c.srt_latency),
                     std::make_pair("srt_max_bandwidth", c.srt_max_bandwidth),
                     std::make_pair("edid_index", c.edid_index), std::make_pair("mtu_size", c.mtu_size),
                     std::make_pair("color_gamut", c.color_gamut), std::make_pair("sdr_hdr", c.sdr_hdr),
                     std::make_pair("pc_tv", c.pc_tv)})
    u(out, field.first, field.second);
  secret(out, "html_password", c.html_password);
  text(out, "hostname", c.hostname);
  text(out, "language", c.language);
}

// Ports, times and counts go out through the signed writer to match their int32_t fields; the user
// password goes through the secret writer.
void write_gb28181(std::ostream& out, const group_config& grp) {
  u(out, "gb28181_enable", grp.gb28181_enable);
  s(out, "gb28181_local_port", grp.gb28181_local_port);
  text(out, "gb28181_server_id", grp.gb28181_server_id);
  text(out, "gb28181_server_field", grp.gb28181_server_field);
  text(out, "gb28181_server_addr", grp.gb28181_server_addr);
  s(out, "gb28181_server_port", grp.gb28181_server_port);
  text(out, "gb28181_user_id", grp.gb28181_user_id);
  secret(out, "gb28181_user_pwd", grp.gb28181_user_pwd);
  s(out, "gb28181_alive_time", grp.gb28181_alive_time);
  s(out, "gb28181_heartbeat_time", grp.gb28181_heartbeat_time);
  s(out, "gb28181_hbt_max_count", grp.gb28181_hbt_max_count);
  s(out, "gb28181_stream_id", grp.gb28181_stream_id);
}

// The capture size of the group sits among the encoder fields, venc_codec_supported is a fixed
// text rather than a config value, and the stored venc_ts_muxrate is written under the name
// ts_muxrate.
void write_encoder(std::ostream& out, const group_config& grp, const stream_config& st) {
  u(out, "venc_enable", st.venc_enable);
  u(out, "venc_codec", st.venc_codec);
  text(out, "venc_codec_supported", "H.265,H.264,MJPEG");
  u(out, "venc_gop", st.venc_gop);
  u(out, "vi_cap_width", grp.vi_cap_width);
  u(out, "vi_cap_height", grp.vi_cap_height);
  u(out, "venc_width_height_same_as_input", st.venc_width_height_same_as_input);
  u(out, "venc_width", st.venc_width);
  u(out, "venc_height", st.venc_height);
  u(out, "venc_framerate", st.venc_framerate);
  u(out, "venc_profile", st.venc_profile);
  u(out, "venc_max_qp", st.venc_max_qp);
  u(out, "venc_min_qp", st.venc_min_qp);
  u(out, "venc_rc_mode", st.venc_rc_mode);
  u(out, "venc_bitrate", st.venc_bitrate);
  u(out, "ts_muxrate", st.venc_ts_muxrate);
}

// Each output is written as its enable flag followed by its path or address; the SRT key is the
// only secret in this block.
void write_outputs(std::ostream& out, const stream_config& st) {
  u(out, "http_private_enable", st.http_private_enable);
  text(out, "http_private_uri", st.http_private_uri);
  u(out, "http_ts_enable", st.http_ts_enable);
  text(out, "http_ts_uri", st.http_ts_uri);
  u(out, "http_jpg_enable", st.http_jpg_enable);
  text(out, "http_jpg_uri", st.http_jpg_uri);
  u(out, "http_mjpg_enable", st.http_mjpg_enable);
  text(out, "http_mjpg_uri", st.http_mjpg_uri);
  u(out, "http_hls_enable", st.http_hls_enable);
  text(out, "http_hls_uri", st.http_hls_uri);
  u(out, "http_flv_enable", st.http_flv_enable);
  text(out, "http_flv_uri", st.http_flv_uri);
  u(out, "rtsp_enable", st.rtsp_enable);
  text(out, "rtsp_uri", st.rtsp_uri);
  u(out, "rtmp_enable", st.rtmp_enable);
  text(out, "rtmp_uri", st.rtmp_uri);
  u(out, "rtmp_publish_enable", st.rtmp_publish_enable);
  text(out, "rtmp_publish_uri", st.rtmp_publish_uri);
  u(out, "multicast_enable", st.multicast_enable);
  text(out, "multicast_ip", st.multicast_ip);
  u(out, "multicast_port", st.multicast_port);
  u(out, "unicast_enable", st.unicast_enable);
  text(out, "unicast_ip", st.unicast_ip);
  u(out, "unicast_port", st.unicast_port);
  u(out, "srt_enable", st.srt_enable);
  u(out, "srt_port", st.srt_port);
  u(out, "srt_publish_enable", st.srt_publish_enable);
  text(out, "srt_publish_uri", st.srt_publish_uri);
  u(out, "srt_key_enable", st.srt_key_enable);
  secret(out, "srt_key", st.srt_key);
}

void write_adv_tuning(std::ostream& out) {
  const app_config& c = config;
  // With field_to_frame on, the stored interlaced_only_bottom is not shown: the document says 2,
  // through the signed writer. With it off, the stored value goes out unsigned.
  if (c.field_to_frame)
    s(out, "interlaced_only_bottom", 2);
  else
    u(out, "interlaced_only_bottom", c.interlaced_only_bottom);
  u(out, "field_to_frame", c.field_to_frame);
  u(out, "ts_muxer", c.ts_muxer);
  u(out, "ts_once", c.ts_once);
  u(out, "httpts_password_enable", c.httpts_password_enable);
  u(out, "g4_dns_order", c.g4_dns_order);
  text(out, "ntp_server", c.ntp_server);
  u(out, "ntp_enable", c.ntp_enable);
  s(out, "time_zone", c.time_zone);
  u(out, "hls_buffer_number", c.hls_buffer_number);
  u(out, "hls_splitter_time", c.hls_splitter_time);
  u(out, "ts_transport_stream_id", c.ts_transport_stream_id);
  u(out, "ts_pmt_start_pid", c.ts_pmt_start_pid);
  u(out, "ts_start_pid", c.ts_start_pid);
  u(out, "ts_tables_version", c.ts_tables_version);
  u(out, "ts_rc_mode", c.ts_rc_mode);
  text(out, "ts_service_name", c.ts_service_name);
  text(out, "ts_service_provider", c.ts_service_provider);
  u(out, "vmix_compatible", c.vmix_compatible);
  u(out, "audio_only", c.audio_only);
  u(out, "video_only", c.video_only);
  s(out, "vo_intf_sync", c.vo_intf_sync);
}

void write_adv_picture(std::ostream& out) {
  const app_config& c = config;
  // Each field is converted to uint32_t when the table is built, so signed or wider fields added
  // here would be shown as unsigned; the table order is the document order.
  const std::pair<const char*, uint32_t> fields[] = {
      {"hdmi_output_enable", c.hdmi_output_enable},
      {"analog_audio_output_enable", c.analog_audio_output_enable},
      {"sap_enable", c.sap_enable},
      {"sar_present", c.sar_present},
      {"sar_width", c.sar_width},
      {"sar_height", c.sar_height},
      {"auto_super_frame_reencode", c.auto_super_frame_reencode},
      {"slice_split_enable", c.slice_split_enable},
      {"slice_split_size", c.slice_split_size},
      {"file_split_time", c.file_split_time},
      {"min_qp", c.min_qp},
      {"max_qp", c.max_qp},
      {"i_qp", c.i_qp},
      {"p_qp", c.p_qp},
      {"schedule_restart_enable", c.schedule_restart_enable},
      {"schedule_restart_time", c.schedule_restart_time},
      {"net_packet_drop_threshold", c.net_packet_drop_threshold},
      {"remserial_baudrate", c.remserial_baudrate},
      {"remserial_tcp_port", c.remserial_tcp_port},
      {"udp_private_package_size", c.udp_private_package_size},
      {"csc_enable", c.csc_enable},
      {"csc_luminance", c.csc_luminance},
      {"csc_contrast", c.csc_contrast},
      {"csc_hue", c.csc_hue},
      {"csc_satuature", c.csc_satuature},
      {"vpss_contrast", c.vpss_contrast},
      {"vpss_ie_strength", c.vpss_ie_strength},
      {"vpss_sf_strength", c.vpss_sf_strength},
      {"vpss_tf_strength", c.vpss_tf_strength},
      {"vpss_cf_strength", c.vpss_cf_strength},
      {"vpss_ctf_strength", c.vpss_ctf_strength},
      {"vpss_cvbs_strength", c.vpss_cvbs_strength},
  };
  for (const auto& field : fields) u(out, field.first, field.second);
}

}  // namespace

// snprintf cuts a name longer than 63 characters to fit the buffer; the pattern must hold exactly
// one int conversion, since only `index` is passed.
void write_xml_element_indexed(std::ostream& out, const char* pattern, int index, const std::string& value) {
  char name[64];
  snprintf(name, sizeof name, pattern, index);
  write_xml_element(out, name, value);
}

// Network settings first, then transport, as one flat list; the root element is written by the
// caller.
void write_sys_xml(std::ostream& out) {
  write_sys_network(out);
  write_sys_transport(out);
}

// The clamped index is what <input> reports, so a request for group 12 receives the settings of
// group 7, labelled 7.
void write_input_xml(std::ostream& out, int g) {
  g = clamp_index(g, 7);
  const group_config& grp = config.group[g];
  s(out, "input", g);
  u(out, "ai_samplerate", grp.ai_samplerate);
  u(out, "aenc_samplerate", grp.aenc_samplerate);
  u(out, "aenc_samplerate_same_as_input", grp.aenc_samplerate_same_as_input);
  u(out, "aenc_bitrate", grp.aenc_bitrate);
  u(out, "aenc_codec", grp.aenc_codec);
  u(out, "aenc_input", grp.aenc_input);
  s(out, "analog_vol", grp.analog_vol);
  s(out, "digital_vol", grp.digital_vol);
  const std::pair<const char*, uint32_t> capture[] = {
      {"vi_cap_x", grp.vi_cap_x},
      {"vi_cap_y", grp.vi_cap_y},
      {"vi_cap_width", grp.vi_cap_width},
      {"vi_cap_height", grp.vi_cap_height},
      {"vi_cap_framerate", grp.vi_cap_framerate},
      {"vi_cap_interlaced", grp.vi_cap_interlaced},
      {"vi_rotate", grp.vi_rotate},
      {"vi_flip_mirror", grp.vi_flip_mirror},
      {"vi_crop_enable", grp.vi_crop_enable},
      {"vi_crop_x", grp.vi_crop_x},
      {"vi_crop_y", grp.vi_crop_y},
      {"vi_crop_width", grp.vi_crop_width},
      {"vi_crop_height", grp.vi_crop_height},
  };
  for (const auto& field : capture) u(out, field.first, field.second);
  write_gb28181(out, grp);
}

// The audio fields of the group are repeated next to the encoder and output fields of the chosen
// stream, and <input> and <output> echo the clamped indexes.
void write_output_xml(std::ostream& out, int g, int s_) {
  g = clamp_index(g, 7);
  s_ = clamp_index(s_, 1);
  const group_config& grp = config.group[g];
  const stream_config& st = grp.stream[s_];
  s(out, "input", g);
  s(out, "output", s_);
  u(out, "aenc_codec", grp.aenc_codec);
  u(out, "aenc_bitrate", grp.aenc_bitrate);
  u(out, "rtsp_g711", grp.rtsp_g711);
  u(out, "rtsp_g711_8k", grp.rtsp_g711_8k);
  u(out, "rtsp_g711_mu", grp.rtsp_g711_mu);
  u(out, "audio_left_right", grp.audio_left_right);
  u(out, "pte_g711", grp.pte_g711);
  write_encoder(out, grp, st);
  write_outputs(out, st);
}

void write_osd_xml(std::ostream& out, int g, int s_, int i) {
  // Indexes are clamped inline: group to 0..7, stream to 0..1, item to 0..3, so (8, 5, -1) reads
  // group 7, stream 1, item 0.
  const osd_config& osd = config.group[clamp_index(g, 7)].stream[clamp_index(s_, 1)].osd[clamp_index(i, 3)];
  s(out, "enable", osd.enable);
  s(out, "type", osd.type);
  s(out, "x", osd.x);
  s(out, "y", osd.y);
  s(out, "alpha", osd.alpha);
  s(out, "font_size", osd.font_size);
  u(out, "color", osd.color);
  u(out, "bcolor", osd.bcolor);
  text(out, "txt", osd.txt);
  text(out, "bmp", osd.bmp);
}

void write_adv_xml(std::ostream& out) {
  write_adv_tuning(out);
  write_adv_picture(out);
  // Twenty serial command lists follow the tuning and picture fields, each turned by
  // join_uint_list into one text named tty_cmd0 to tty_cmd19.
  for (int d = 0; d < 20; ++d) {
    std::string list;
    join_uint_list(config.tty_cmd[d], list);
    write_xml_element_indexed(out, "tty_cmd%d", d, list);
  }
}

// The body writer receives only the stream, so it writes element lines without the root. The text
// is built in memory and returned whole, so the reply gets either the complete document or
// nothing.
std::string ui_document(const char* root, void (*body)(std::ostream&)) {
  std::ostringstream out;
  out << ui::xml_declaration << '<' << root << ">\r\n";
  body(out);
  out << "</" << root << ">\r\n";
  return out.str();
}
