// One table per level (global, Wi-Fi network, group, stream, overlay) of every
// setting in the order of the saved file: key name, member, default. Defaults,
// lookup and saving all walk these tables through visit_settings.
#include "core/config.h"

#include <cstdio>
#include <string>

namespace {

// Where a setting sits: group, stream, overlay, Wi-Fi network or list number.
struct place {
  // Filled in by setting_walker::run and group: g is the group (0 to 7), s the stream within it (0
  // or 1), i the overlay (0 to 3) and d the Wi-Fi network (0 to 2); fields a level does not use
  // stay 0.
  int g = 0, s = 0, i = 0, d = 0;
  // Gives a global stream number from 0 to 15; group 3, stream 1 gives 3*2+1 = 7.
  int n() const { return g * 2 + s; }  // stream index
};

using default_fn = std::string (*)(const place&, const app_config&);

// A default as file text: fixed, or computed from the place and the probes.
struct default_rule {
  // Used whenever fn is null, so a row with no given default yields an empty default.
  const char* text = "";
  default_fn fn = nullptr;
  // Not explicit, so a string literal in a table row converts straight into a fixed default.
  default_rule(const char* fixed) : text(fixed) {}
  // Accepts any callable that converts to default_fn, which here means the captureless lambdas
  // PATTERNED builds; a capturing lambda would not compile.
  template <class F>
  default_rule(F computed) : fn(computed) {}
  // A computed function, when set, takes priority; otherwise the fixed text is returned as a new
  // string.
  std::string value(const place& p, const app_config& c) const { return fn ? fn(p, c) : text; }
};

// Turns an expression over p (the place) and c (the whole config) into a captureless lambda; the
// void casts silence unused-parameter warnings when the expression reads only one of them.
#define PATTERNED(expr)                                                 \
  [](const place& p, const app_config& c) -> std::string {              \
    (void)p;                                                            \
    (void)c;                                                            \
    return expr;                                                        \
  }

// Decimal text of a number, used by computed defaults such as 5060 + p.g.
std::string num(long long value) { return std::to_string(value); }

// Formats one int into pattern, and the pattern must hold exactly one int conversion; snprintf
// cuts off any output past 63 characters. fill("g%d_", 3) gives "g3_".
std::string fill(const char* pattern, int number) {
  char text[64];
  snprintf(text, sizeof text, pattern, number);
  return text;
}

// "Encoder" becomes "Encoder_513" on a device with a number.
std::string device_name(const char* base, uint32_t device_id) {
  // A device_id of 0 leaves the base name unchanged.
  return device_id ? std::string(base) + "_" + num(device_id) : std::string(base);
}

// Marks a global row that stands for a repeated block; run replaces it, at that point in the
// order, with the three Wi-Fi network tables or the twenty tty command keys.
enum class expand { none, wifi_networks, tty_lists };

template <class R>
struct setting_row {
  // The key name without its level prefix or trailing colon; one appends the colon.
  const char* name;
  // Pointer to the member that holds the setting, chosen by value type; only marker rows use
  // monostate, because they have no member of their own.
  std::variant<std::monostate, uint32_t R::*, int32_t R::*, config_text R::*> member;
  // Empty text when a row gives no default.
  default_rule def = "";
  // Passed unchanged to the visitor through setting_ref.
  unsigned flags = 0;
  expand more = expand::none;  // a marker row standing for a block of other rows
};

// The global level, applied to app_config itself with no key prefix; the two expand rows mark
// where the Wi-Fi network block and the tty command block fall in the saved order.
const setting_row<app_config> global_rows[] = {
    {"ip", &app_config::ip, "192.168.1.168"},
    {"netmask", &app_config::netmask, "255.255.255.0"},
    {"gateway", &app_config::gateway, "192.168.1.1"},
    {"dhcp_enable", &app_config::dhcp_enable, "0"},
    {"additional_enable", &app_config::additional_enable, "0"},
    {"additional_ip", &app_config::additional_ip, "0.0.0.0"},
    {"additional_mask", &app_config::additional_mask, "255.255.255.0"},
    {"g4_enable", &app_config::g4_enable, PATTERNED(num(c.g4_dev_exist)), setting_4g},
    {"g4_apn", &app_config::g4_apn, "", setting_4g},
    {"g4_username", &app_config::g4_username, "", setting_4g},
    {"g4_password", &app_config::g4_password, "", setting_4g},
    {"g4_auth_type", &app_config::g4_auth_type, "0", setting_4g},
    {"wifi_enable", &app_config::wifi_enable, PATTERNED(num(c.wifi_dev_exist))},
    {"wifi_ap_mode", &app_config::wifi_ap_mode, "0"},
    {"wifi_ap_mode_ip", &app_config::wifi_ap_mode_ip, "192.168.8.8"},
    {"wifi_hostap_hw_mode", &app_config::wifi_hostap_hw_mode, "g"},
    {"wifi_hostap_essid", &app_config::wifi_hostap_essid, PATTERNED(device_name("AP_Encoder", c.device_id))},
    {"wifi_hostap_psk", &app_config::wifi_hostap_psk, "58296071"},
    {"wifi_hostap_channel", &app_config::wifi_hostap_channel, "6"},
    {"ap%d_", {}, "", 0, expand::wifi_networks},
    {"dns0", &app_config::dns0, "8.8.8.8"},
    {"dns1", &app_config::dns1, "192.168.1.1"},
    {"http_port", &app_config::http_port, "8086"},
    {"rtsp_port", &app_config::rtsp_port, "8554"},
    {"ts_over_rtsp", &app_config::ts_over_rtsp, "0"},
    {"rtp_multicast", &app_config::rtp_multicast, "0"},
    {"udp_ttl", &app_config::udp_ttl, "64"},
    {"udp_sock_buf_size", &app_config::udp_sock_buf_size, "20971520"},
    {"rtsp_udp_sock_buf_size", &app_config::rtsp_udp_sock_buf_size, "20971520"},
    {"srt_latency", &app_config::srt_latency, "150"},
    {"srt_max_bandwidth", &app_config::srt_max_bandwidth, "0"},
    {"audio_only", &app_config::audio_only, "0"},
    {"video_only", &app_config::video_only, "0"},
    {"vo_intf_sync", &app_config::vo_intf_sync, "-1"},
    {"edid_index", &app_config::edid_index, "0"},
    {"mtu_size", &app_config::mtu_size, "1500"},
    {"color_gamut", &app_config::color_gamut, "2"},
    {"sdr_hdr", &app_config::sdr_hdr, "1"},
    {"pc_tv", &app_config::pc_tv, "1"},
    {"ite_audio_tick_max", &app_config::ite_audio_tick_max, "5"},
    {"hdmi_output_enable", &app_config::hdmi_output_enable, "1"},
    {"analog_audio_output_enable", &app_config::analog_audio_output_enable, "1"},
    {"html_password", &app_config::html_password, "vomut"},
    {"hostname", &app_config::hostname, PATTERNED(device_name("Encoder", c.device_id))},
    {"language", &app_config::language, "chinese"},
    {"ts_muxer", &app_config::ts_muxer, "1"},
    {"ts_once", &app_config::ts_once, "7"},
    {"httpts_password_enable", &app_config::httpts_password_enable, "0"},
    {"g4_dns_order", &app_config::g4_dns_order, "0"},
    {"time_zone", &app_config::time_zone, "8"},
    {"ntp_enable", &app_config::ntp_enable, "0"},
    {"ntp_server", &app_config::ntp_server, "pool.ntp.org"},
    {"interlaced_only_bottom", &app_config::interlaced_only_bottom, "1"},
    {"field_to_frame", &app_config::field_to_frame, "0"},
    {"hls_buffer_number", &app_config::hls_buffer_number, "5"},
    {"hls_splitter_time", &app_config::hls_splitter_time, "10"},
    {"ts_transport_stream_id", &app_config::ts_transport_stream_id, "101"},
    {"ts_pmt_start_pid", &app_config::ts_pmt_start_pid, "480"},
    {"ts_start_pid", &app_config::ts_start_pid, "481"},
    {"ts_tables_version", &app_config::ts_tables_version, "6"},
    {"ts_rc_mode", &app_config::ts_rc_mode, "0"},
    {"ts_service_name", &app_config::ts_service_name, "Live"},
    {"ts_service_provider", &app_config::ts_service_provider, "Encoder"},
    {"vmix_compatible", &app_config::vmix_compatible, "0"},
    {"sap_enable", &app_config::sap_enable, "1"},
    {"sar_present", &app_config::sar_present, "0"},
    {"sar_width", &app_config::sar_width, "1"},
    {"sar_height", &app_config::sar_height, "1"},
    {"auto_super_frame_reencode", &app_config::auto_super_frame_reencode, "1"},
    {"slice_split_enable", &app_config::slice_split_enable, "0"},
    {"slice_split_size", &app_config::slice_split_size, "1024"},
    {"file_split_time", &app_config::file_split_time, "1800"},
    {"min_qp", &app_config::min_qp, "5"},
    {"max_qp", &app_config::max_qp, "42"},
    {"i_qp", &app_config::i_qp, "25"},
    {"p_qp", &app_config::p_qp, "25"},
    {"schedule_restart_enable", &app_config::schedule_restart_enable, "0"},
    {"schedule_restart_time", &app_config::schedule_restart_time, "180"},
    {"net_packet_drop_threshold", &app_config::net_packet_drop_threshold, "5000"},
    {"remserial_baudrate", &app_config::remserial_baudrate, "9600"},
    {"remserial_tcp_port", &app_config::remserial_tcp_port, "5150"},
    {"udp_private_package_size", &app_config::udp_private_package_size, "1400"},
    {"csc_enable", &app_config::csc_enable, "0"},
    {"csc_luminance", &app_config::csc_luminance, "50"},
    {"csc_contrast", &app_config::csc_contrast, "50"},
    {"csc_hue", &app_config::csc_hue, "50"},
    {"csc_satuature", &app_config::csc_satuature, "50"},
    {"vpss_contrast", &app_config::vpss_contrast, "8"},
    {"vpss_ie_strength", &app_config::vpss_ie_strength, "0"},
    {"vpss_sf_strength", &app_config::vpss_sf_strength, "24"},
    {"vpss_tf_strength", &app_config::vpss_tf_strength, "12"},
    {"vpss_cf_strength", &app_config::vpss_cf_strength, "12"},
    {"vpss_ctf_strength", &app_config::vpss_ctf_strength, "16"},
    {"vpss_cvbs_strength", &app_config::vpss_cvbs_strength, "24"},
    {"tty_cmd%d", {}, "", 0, expand::tty_lists},
    // The probe of the board identity has set it just before the table is applied.
    {"mac", &app_config::mac, PATTERNED(c.mac.str()), setting_last_line},
};

// Applied to each of target.ap[0] to ap[2] with the prefixes ap0_ to ap2_, so network 1's psk
// becomes the key "ap1_psk:".
const setting_row<wifi_network> wifi_rows[] = {
    {"essid", &wifi_network::essid, ""},
    {"psk", &wifi_network::psk, ""},
    {"ip", &wifi_network::ip, "192.168.0.168"},
    {"netmask", &wifi_network::netmask, "255.255.255.0"},
    {"gateway", &wifi_network::gateway, "192.168.0.1"},
    {"dhcp_enable", &wifi_network::dhcp_enable, "1"},
};

// Applied to each of the eight groups with the prefixes g0_ to g7_; the local port default adds
// the group number, so group 2 defaults to 5062.
const setting_row<group_config> group_rows[] = {
    {"ai_samplerate", &group_config::ai_samplerate, "48000"},
    {"aenc_samplerate", &group_config::aenc_samplerate, "48000"},
    {"aenc_samplerate_same_as_input", &group_config::aenc_samplerate_same_as_input, "1"},
    {"aenc_bitrate", &group_config::aenc_bitrate, "128000"},
    {"aenc_codec", &group_config::aenc_codec, "0"},
    {"aenc_input", &group_config::aenc_input, "0"},
    {"analog_vol", &group_config::analog_vol, "10"},
    {"digital_vol", &group_config::digital_vol, "0"},
    {"rtsp_g711", &group_config::rtsp_g711, "0"},
    {"rtsp_g711_8k", &group_config::rtsp_g711_8k, "1"},
    {"rtsp_g711_mu", &group_config::rtsp_g711_mu, "0"},
    {"audio_left_right", &group_config::audio_left_right, "0"},
    {"pte_g711", &group_config::pte_g711, "1"},
    {"vi_cap_x", &group_config::vi_cap_x, "0"},
    {"vi_cap_y", &group_config::vi_cap_y, "0"},
    {"vi_cap_width", &group_config::vi_cap_width, "1920"},
    {"vi_cap_height", &group_config::vi_cap_height, "1080"},
    {"vi_cap_framerate", &group_config::vi_cap_framerate, "30"},
    {"vi_cap_interlaced", &group_config::vi_cap_interlaced, "0"},
    {"vi_rotate", &group_config::vi_rotate, "0"},
    {"vi_flip_mirror", &group_config::vi_flip_mirror, "0"},
    {"vi_crop_enable", &group_config::vi_crop_enable, "0"},
    {"vi_crop_x", &group_config::vi_crop_x, "0"},
    {"vi_crop_y", &group_config::vi_crop_y, "0"},
    {"vi_crop_width", &group_config::vi_crop_width, "0"},
    {"vi_crop_height", &group_config::vi_crop_height, "0"},
    {"gb28181_enable", &group_config::gb28181_enable, "0"},
    {"gb28181_local_port", &group_config::gb28181_local_port, PATTERNED(num(5060 + p.g))},
    {"gb28181_server_id", &group_config::gb28181_server_id, "87688997214237436252"},
    {"gb28181_server_field", &group_config::gb28181_server_field, "0865794964"},
    {"gb28181_server_addr", &group_config::gb28181_server_addr, "192.168.20.177"},
    {"gb28181_server_port", &group_config::gb28181_server_port, "5061"},
    {"gb28181_user_id", &group_config::gb28181_user_id, "68245445982102925337"},
    {"gb28181_user_pwd", &group_config::gb28181_user_pwd, "58296071"},
    {"gb28181_alive_time", &group_config::gb28181_alive_time, "86400"},
    {"gb28181_heartbeat_time", &group_config::gb28181_heartbeat_time, "60"},
    {"gb28181_hbt_max_count", &group_config::gb28181_hbt_max_count, "3"},
    {"gb28181_stream_id", &group_config::gb28181_stream_id, "0"},
};

// Picks the first value for stream 0 of a group and the second for stream 1.
#define MAIN_OR_SUB(main, sub) PATTERNED(std::string(p.s == 0 ? main : sub))

// Applied to both streams of every group with a prefix such as g2_s1_; URIs and ports follow
// p.n(), so group 3 stream 1 (n = 7) defaults to "/7.ts" and SRT port 9007, and its multicast port
// is 1234 + 8*3 + 1 = 1259.
const setting_row<stream_config> stream_rows[] = {
    {"venc_codec", &stream_config::venc_codec, "96"},
    {"venc_gop", &stream_config::venc_gop, "30"},
    {"venc_width_height_same_as_input", &stream_config::venc_width_height_same_as_input, MAIN_OR_SUB("1", "0")},
    {"venc_prefer_width", &stream_config::venc_prefer_width, MAIN_OR_SUB("1920", "1280")},
    {"venc_prefer_height", &stream_config::venc_prefer_height, MAIN_OR_SUB("1080", "720")},
    {"venc_prefer_framerate", &stream_config::venc_prefer_framerate, "30"},
    {"venc_profile", &stream_config::venc_profile, "2"},
    {"venc_max_qp", &stream_config::venc_max_qp, "38"},
    {"venc_min_qp", &stream_config::venc_min_qp, "5"},
    {"venc_rc_mode", &stream_config::venc_rc_mode, "1"},
    {"venc_bitrate", &stream_config::venc_bitrate, "3200"},
    {"venc_ts_muxrate", &stream_config::venc_ts_muxrate, "0"},
    {"http_private_enable", &stream_config::http_private_enable, MAIN_OR_SUB("1", "0")},
    {"http_private_uri", &stream_config::http_private_uri, PATTERNED(fill("/%d.pte", p.n()))},
    {"http_ts_enable", &stream_config::http_ts_enable, MAIN_OR_SUB("1", "0")},
    {"http_ts_uri", &stream_config::http_ts_uri, PATTERNED(fill("/%d.ts", p.n()))},
    {"http_jpg_enable", &stream_config::http_jpg_enable, "1"},
    {"http_jpg_uri", &stream_config::http_jpg_uri, PATTERNED(fill("/%d.jpg", p.n()))},
    {"http_mjpg_enable", &stream_config::http_mjpg_enable, "1"},
    {"http_mjpg_uri", &stream_config::http_mjpg_uri, PATTERNED(fill("/%d.mjpg", p.n()))},
    {"http_hls_enable", &stream_config::http_hls_enable, "0"},
    {"http_hls_uri", &stream_config::http_hls_uri, PATTERNED(fill("/%d.m3u8", p.n()))},
    {"http_flv_enable", &stream_config::http_flv_enable, "1"},
    {"http_flv_uri", &stream_config::http_flv_uri, PATTERNED(fill("/%d.flv", p.n()))},
    {"rtsp_enable", &stream_config::rtsp_enable, MAIN_OR_SUB("1", "0")},
    {"rtsp_uri", &stream_config::rtsp_uri, PATTERNED(fill("/%d", p.n()))},
    {"rtmp_enable", &stream_config::rtmp_enable, "0"},
    {"rtmp_uri", &stream_config::rtmp_uri, PATTERNED(fill("/%d", p.n()))},
    {"rtmp_publish_enable", &stream_config::rtmp_publish_enable, "0"},
    {"rtmp_publish_uri", &stream_config::rtmp_publish_uri, PATTERNED(fill("rtmp://192.168.1.169/live/%d", p.n()))},
    {"multicast_enable", &stream_config::multicast_enable, "0"},
    {"multicast_ip", &stream_config::multicast_ip, "238.0.0.1"},
    {"multicast_port", &stream_config::multicast_port, PATTERNED(num(1234 + 8 * p.g + p.s))},
    {"unicast_enable", &stream_config::unicast_enable, "0"},
    {"unicast_ip", &stream_config::unicast_ip, ""},
    {"unicast_port", &stream_config::unicast_port, "1000"},
    {"srt_enable", &stream_config::srt_enable, "0"},
    {"srt_port", &stream_config::srt_port, PATTERNED(num(9000 + p.n()))},
    {"srt_publish_enable", &stream_config::srt_publish_enable, "0"},
    {"srt_publish_uri", &stream_config::srt_publish_uri, PATTERNED(fill("srt://192.168.1.169:%d", 9000 + p.s))},
    {"srt_key", &stream_config::srt_key, "7315904826"},
    {"srt_key_enable", &stream_config::srt_key_enable, "0"},
};

// Applied to the four overlays of each stream with a prefix such as g0_s1_osd2_; y moves 52 down
// per overlay, so overlay 2 defaults to 10 + 104 = 114.
const setting_row<osd_config> osd_rows[] = {
    {"enable", &osd_config::enable, "0"},
    {"type", &osd_config::type, "0"},
    {"x", &osd_config::x, "10"},
    {"y", &osd_config::y, PATTERNED(num(10 + 52 * p.i))},
    {"alpha", &osd_config::alpha, "100"},
    {"font_size", &osd_config::font_size, "36"},
    {"color", &osd_config::color, "0"},
    {"bcolor", &osd_config::bcolor, "16777215"},
    {"txt", &osd_config::txt, ""},
    {"bmp", &osd_config::bmp, "logo1.bmp"},
};

// Walks the tables, building each key from its level's prefix.
class setting_walker {
 public:
  // Holds visit by reference, so the walker must not outlive the caller's function; visit_settings
  // keeps it within a single call.
  setting_walker(app_config& target, bool with_defaults, const std::function<void(const setting_ref&)>& visit)
      : target_(target), with_defaults_(with_defaults), visit_(visit) {}

  // Emits every global key in table order, expanding marker rows where they stand, and then all
  // group, stream and overlay keys; this order is the order of the saved file.
  void run() {
    for (const auto& row : global_rows) {
      if (row.more == expand::wifi_networks) {
        // Three networks, each with its own place.d, so computed defaults can tell them apart.
        for (int d = 0; d < 3; ++d) rows(wifi_rows, target_.ap[d], fill("ap%d_", d), place{0, 0, 0, d});
      } else if (row.more == expand::tty_lists) {
        // Twenty keys, tty_cmd0: to tty_cmd19:, built here with their colon. The marker row's own
        // name and default go unused, and these keys always get an empty default and flags 0, even
        // when defaults are requested.
        for (int d = 0; d < 20; ++d) emit(fill("tty_cmd%d:", d), &target_.tty_cmd[d], std::string(), 0);
      } else {
        // A plain global row, with an empty prefix and an all-zero place.
        one(row, target_, "", place{});
      }
    }
    // Groups follow every global key, including the tty block and mac.
    for (int g = 0; g < 8; ++g) group(g);
  }

 private:
  // For one group, its own rows come first; then each stream's rows are followed at once by its
  // four overlays, giving g0_, g0_s0_, g0_s0_osd0_ to osd3_, g0_s1_ and so on.
  void group(int g) {
    group_config& grp = target_.group[g];
    rows(group_rows, grp, fill("g%d_", g), place{g, 0, 0, 0});
    for (int s = 0; s < 2; ++s) {
      stream_config& st = grp.stream[s];
      // Group 2, stream 1 gives "g2_s1_".
      std::string prefix = fill("g%d_", g) + fill("s%d_", s);
      rows(stream_rows, st, prefix, place{g, s, 0, 0});
      for (int i = 0; i < 4; ++i) rows(osd_rows, st.osd[i], prefix + fill("osd%d_", i), place{g, s, i, 0});
    }
  }

  // The row count comes from the array type, so adding a row to a table needs no count change
  // anywhere else.
  template <class R, size_t N>
  void rows(const setting_row<R> (&table)[N], R& record, const std::string& prefix, const place& where) {
    for (const auto& row : table) one(row, record, prefix, where);
  }

  // Builds one setting_ref from a row and the record it belongs to.
  template <class R>
  void one(const setting_row<R>& row, R& record, const std::string& prefix, const place& where) {
    // Resolves the member pointer against record; a marker row's monostate becomes a null uint32_t
    // pointer.
    setting_field field = std::visit(
        [&record](auto member) -> setting_field {
          if constexpr (std::is_same_v<decltype(member), std::monostate>) {
            return static_cast<uint32_t*>(nullptr);
          } else {
            return &(record.*member);
          }
        },
        row.member);
    // Computed defaults run only when asked for. They receive target_, the whole config, not
    // record, which is how the hostname and mac defaults read device_id and mac.
    std::string def = with_defaults_ ? row.def.value(where, target_) : std::string();
    // The saved key is prefix, name and a colon: overlay 2 of group 0 stream 1 gives
    // "g0_s1_osd2_y:".
    emit(prefix + row.name + ":", field, def, row.flags);
  }

  // The ref is a local that ends when visit_ returns, so a visitor must copy whatever it keeps.
  void emit(std::string key, setting_field field, std::string def, unsigned flags) {
    setting_ref ref{std::move(key), field, std::move(def), flags};
    visit_(ref);
  }

  app_config& target_;
  bool with_defaults_;
  // A reference to the caller's function object, not a copy of it.
  const std::function<void(const setting_ref&)>& visit_;
};

}  // namespace

// Walks every setting of target once, in saved-file order, and calls visit for each; with_defaults
// decides whether the default text is filled in.
void visit_settings(app_config& target, bool with_defaults, const std::function<void(const setting_ref&)>& visit) {
  setting_walker(target, with_defaults, visit).run();
}
