// The settings of the appliance: one process-wide object, `config`, read and
// written directly by every subsystem, persisted as "key:value" lines in
// "/enc/enc.ini" (with "/enc/enc_persistent.ini" read first) and copied for the
// web pages to "/tmp/web/". Numbers are whole 32-bit words; text members lock
// themselves (config_text). Normalising and saving are serialised by
// config_mutex(), so concurrent writers never interleave files.
#pragma once

#include "core/config_text.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

// One overlay item of a stream.
struct osd_config {
  int32_t enable = 0;
  int32_t type = 0;  // 0 text, 10 scrolling text, 11 date and time, else a BMP logo
  int32_t x = 0;
  int32_t y = 0;
  int32_t alpha = 0;
  int32_t font_size = 0;
  uint32_t color = 0;   // 0xRRGGBB
  uint32_t bcolor = 0;  // 0xRRGGBB
  config_text txt;
  config_text bmp;
};

// Encoder and output settings of one stream (0 main, 1 sub) of a group.
struct stream_config {
  uint32_t venc_enable = 0;  // run-time
  uint32_t venc_idle = 0;    // run-time: no output needs the encoder
  uint32_t venc_codec = 0;   // 96 H.264, 265 H.265, 1002 MJPEG
  uint32_t venc_gop = 0;
  uint32_t venc_width_height_same_as_input = 0;
  uint32_t venc_width = 0;      // run-time, derived
  uint32_t venc_height = 0;     // run-time, derived
  uint32_t venc_framerate = 0;  // run-time, derived
  uint32_t venc_prefer_width = 0;
  uint32_t venc_prefer_height = 0;
  uint32_t venc_prefer_framerate = 0;
  uint32_t venc_profile = 0;
  uint32_t venc_rc_mode = 0;
  uint32_t venc_bitrate = 0;  // kbit/s
  uint32_t venc_ts_muxrate = 0;
  uint32_t venc_max_qp = 0;
  uint32_t venc_min_qp = 0;
  osd_config osd[4];
  uint32_t http_ts_enable = 0;
  config_text http_ts_uri;
  uint32_t http_jpg_enable = 0;
  config_text http_jpg_uri;
  uint32_t http_mjpg_enable = 0;
  config_text http_mjpg_uri;
  uint32_t http_hls_enable = 0;
  config_text http_hls_uri;
  uint32_t http_flv_enable = 0;
  config_text http_flv_uri;
  uint32_t http_private_enable = 0;
  config_text http_private_uri;
  uint32_t rtsp_enable = 0;
  config_text rtsp_uri;
  uint32_t rtmp_enable = 0;
  config_text rtmp_uri;
  uint32_t rtmp_publish_enable = 0;
  config_text rtmp_publish_uri;
  uint32_t multicast_enable = 0;
  config_text multicast_ip;
  uint32_t multicast_port = 0;
  uint32_t unicast_enable = 0;
  config_text unicast_ip;
  uint32_t unicast_port = 0;
  uint32_t srt_enable = 0;
  uint32_t srt_port = 0;
  uint32_t srt_publish_enable = 0;
  config_text srt_publish_uri;
  uint32_t srt_key_enable = 0;
  config_text srt_key;
};

// Input capture, audio and GB28181 settings of one channel group (one input).
struct group_config {
  uint32_t signal_present = 1;  // run-time: 0 while the receiver reports no signal
  uint32_t nosig_shown = 0;     // run-time: 1 while the no-signal picture is enabled
  uint32_t vi_cap_x = 0;
  uint32_t vi_cap_y = 0;
  uint32_t vi_cap_width = 0;
  uint32_t vi_cap_height = 0;
  uint32_t vi_cap_framerate = 0;
  uint32_t vi_cap_interlaced = 0;
  uint32_t vi_rotate = 0;
  uint32_t vi_flip_mirror = 0;
  uint32_t vi_crop_enable = 0;
  uint32_t vi_crop_x = 0;
  uint32_t vi_crop_y = 0;
  uint32_t vi_crop_width = 0;
  uint32_t vi_crop_height = 0;
  uint32_t ai_samplerate = 0;
  uint32_t aenc_samplerate = 0;
  uint32_t aenc_samplerate_same_as_input = 0;
  uint32_t aenc_codec = 0;
  uint32_t aenc_bitrate = 0;
  uint32_t aenc_input = 0;
  int32_t analog_vol = 0;
  int32_t digital_vol = 0;
  uint32_t rtsp_g711 = 0;
  uint32_t rtsp_g711_8k = 0;
  uint32_t rtsp_g711_mu = 0;
  uint32_t audio_left_right = 0;
  uint32_t pte_g711 = 0;
  uint32_t gb28181_enable = 0;
  int32_t gb28181_local_port = 0;
  config_text gb28181_server_id;
  config_text gb28181_server_field;
  config_text gb28181_server_addr;
  int32_t gb28181_server_port = 0;
  config_text gb28181_user_id;
  config_text gb28181_user_pwd;
  int32_t gb28181_alive_time = 0;
  int32_t gb28181_heartbeat_time = 0;
  int32_t gb28181_hbt_max_count = 0;
  int32_t gb28181_stream_id = 0;
  stream_config stream[2];
};

// One Wi-Fi client network ("ap%d_" keys).
struct wifi_network {
  config_text essid;
  config_text psk;
  config_text ip;
  config_text netmask;
  config_text gateway;
  uint32_t dhcp_enable = 0;
};

struct app_config {
  group_config group[8];

  // Ethernet and names
  config_text ip;
  config_text netmask;
  config_text gateway;
  uint32_t dhcp_enable = 0;
  uint32_t additional_enable = 0;
  config_text additional_ip;
  config_text additional_mask;
  config_text dns0;
  config_text dns1;
  config_text hostname;
  uint32_t mtu_size = 0;
  config_text mac;

  // 4G modem
  uint32_t g4_enable = 0;
  config_text g4_apn;
  config_text g4_username;
  config_text g4_password;
  uint32_t g4_auth_type = 0;
  uint32_t g4_dns_order = 0;

  // Wi-Fi
  uint32_t wifi_enable = 0;
  uint32_t wifi_ap_mode = 0;
  config_text wifi_ap_mode_ip;
  config_text wifi_hostap_hw_mode;
  config_text wifi_hostap_essid;
  config_text wifi_hostap_psk;
  uint32_t wifi_hostap_channel = 0;
  wifi_network ap[3];

  // Servers, transport and access
  uint32_t http_port = 0;
  uint32_t rtsp_port = 0;
  uint32_t ts_over_rtsp = 0;
  uint32_t rtp_multicast = 0;
  uint32_t udp_ttl = 0;
  uint32_t udp_sock_buf_size = 0;
  uint32_t rtsp_udp_sock_buf_size = 0;
  uint32_t srt_latency = 0;
  uint32_t srt_max_bandwidth = 0;
  uint32_t audio_only = 0;
  uint32_t video_only = 0;
  config_text html_password;
  uint32_t httpts_password_enable = 0;
  uint32_t net_packet_drop_threshold = 0;
  uint32_t udp_private_package_size = 0;
  uint32_t sap_enable = 0;

  // Video input, output and image processing
  int32_t vo_intf_sync = 0;
  uint32_t edid_index = 0;
  uint32_t color_gamut = 0;
  uint32_t sdr_hdr = 0;
  uint32_t pc_tv = 0;
  uint32_t ite_audio_tick_max = 0;
  uint32_t hdmi_output_enable = 0;
  uint32_t analog_audio_output_enable = 0;
  uint32_t interlaced_only_bottom = 0;
  uint32_t field_to_frame = 0;
  uint32_t csc_enable = 0;
  uint32_t csc_luminance = 0;
  uint32_t csc_contrast = 0;
  uint32_t csc_hue = 0;
  uint32_t csc_satuature = 0;
  uint32_t vpss_contrast = 0;
  uint32_t vpss_ie_strength = 0;
  uint32_t vpss_sf_strength = 0;
  uint32_t vpss_tf_strength = 0;
  uint32_t vpss_cf_strength = 0;
  uint32_t vpss_ctf_strength = 0;
  uint32_t vpss_cvbs_strength = 0;

  // Encoder tuning
  uint32_t sar_present = 0;
  uint32_t sar_width = 0;
  uint32_t sar_height = 0;
  uint32_t auto_super_frame_reencode = 0;
  uint32_t slice_split_enable = 0;
  uint32_t slice_split_size = 0;
  uint32_t min_qp = 0;
  uint32_t max_qp = 0;
  uint32_t i_qp = 0;
  uint32_t p_qp = 0;

  // MPEG-TS, HLS and recording
  uint32_t ts_muxer = 0;
  uint32_t ts_once = 0;
  uint32_t hls_buffer_number = 0;
  uint32_t hls_splitter_time = 0;
  uint32_t ts_transport_stream_id = 0;
  uint32_t ts_pmt_start_pid = 0;
  uint32_t ts_start_pid = 0;
  uint32_t ts_tables_version = 0;
  uint32_t ts_rc_mode = 0;
  config_text ts_service_name;
  config_text ts_service_provider;
  uint32_t vmix_compatible = 0;
  uint32_t file_split_time = 0;

  // System
  config_text language;
  int32_t time_zone = 0;
  uint32_t ntp_enable = 0;
  config_text ntp_server;
  uint32_t schedule_restart_enable = 0;
  uint32_t schedule_restart_time = 0;
  uint32_t remserial_baudrate = 0;
  uint32_t remserial_tcp_port = 0;
  std::vector<uint8_t> tty_cmd[20];

  // Run-time members, never written to the file.
  config_text wifi_ifname;
  uint32_t wifi_dev_exist = 0;
  config_text wifi_mac;
  uint32_t wifi_network_index = 0;
  config_text g4_ifname;
  uint32_t g4_dev_exist = 0;
  uint32_t device_id = 0;
  uint32_t debug_off_stream = 0;
  uint32_t flv_in_use = 0;
  // Storage and recording state: read by other threads than the one writing it.
  std::atomic<uint32_t> disk_mount{0};
  std::atomic<uint32_t> record{0};
  std::atomic<uint32_t> recording{0};
  std::atomic<uint32_t> exist{0};
  std::atomic<uint32_t> unformat{0};
  std::atomic<uint32_t> full{0};
  std::atomic<uint32_t> slow{0};
  std::atomic<uint32_t> is_usb{0};
  int64_t last_split_time = 0;
  uint32_t net_packet_dropped = 0;
  uint32_t net_packet_sent = 0;
};

extern app_config config;

// Held by load_config, normalize_config and save_config; a writer that changes
// several settings may hold it across its changes and the save.
std::recursive_mutex& config_mutex();

// Start-up: defaults, "/enc/enc_persistent.ini", "/enc/enc.ini", normalise, save.
void load_config();
// Every setting to its default and the run-time members to their start values,
// after probing the Wi-Fi interface, the 4G modem and the board identity.
void set_config_defaults();
// Looks every known key up in the file; keys not found keep their value.
void load_config_file(const std::string& path);
// Clamps and derives: global rules, then groups 0..7.
void normalize_config();
// Writes "/tmp/web/enc_persistent.ini", "/tmp/web/enc.ini" (no MAC line) and
// "/enc/enc.ini" (MAC line last), each replaced atomically with mode 0600.
void save_config();

// The file's lines without their line ends; false when unreadable or empty.
bool read_config_lines(const std::string& path, std::vector<std::string>& lines);
// Typed lookups of a key pattern ("g%d_s%d_venc_bitrate:") filled with up to three
// indexes. True when a line with the key was found; the value changes only when
// that line holds a valid, non-empty value.
bool get_config_string(const std::vector<std::string>& lines, const char* pattern,
                       std::initializer_list<int> indexes, std::string& value);
bool get_config_string(const std::vector<std::string>& lines, const char* pattern,
                       std::initializer_list<int> indexes, config_text& value);
bool get_config_int(const std::vector<std::string>& lines, const char* pattern,
                    std::initializer_list<int> indexes, uint32_t& value);
bool get_config_signed(const std::vector<std::string>& lines, const char* pattern,
                       std::initializer_list<int> indexes, int32_t& value);

// "1,,2,abc,300" -> 1, 2, 0, 44 (pieces as strtoul, low 8 bits); replaces bytes.
void split_uint_list(const std::string& text, std::vector<uint8_t>& bytes);
// 1, 3, 255 -> "1,3,255," (a comma after every byte).
void join_uint_list(const std::vector<uint8_t>& bytes, std::string& text);

// What the defaults ask the device (Wi-Fi adapter MAC, modem present); the program
// installs the device layer's answers at start-up. Unset: neither is present.
struct device_probes {
  int (*mac_text)(const char* ifname, std::string& text) = nullptr;
  bool (*modem_present)() = nullptr;
};
void set_device_probes(const device_probes& probes);

void get_enc_dir(std::string& dir);  // "/enc/"
// MAC text from the board identity (fixed default without one); sets device_id.
void get_default_mac(std::string& mac);
bool is_fpga_audio();

// The table behind defaults, lookup and saving, for code that walks every
// setting (the XML documents): each key in the order of the saved file.
using setting_field = std::variant<uint32_t*, int32_t*, config_text*, std::vector<uint8_t>*>;
enum setting_flags : unsigned {
  setting_4g = 1,         // written only when the 4G modem is present
  setting_last_line = 2,  // the MAC: written last, to "/enc/enc.ini" only
};
struct setting_ref {
  std::string key;  // full file key with its colon, "g3_s1_osd2_font_size:"
  setting_field field;
  std::string default_value;  // as file text; filled only when asked for
  unsigned flags = 0;
};
void visit_settings(app_config& target, bool with_defaults, const std::function<void(const setting_ref&)>& visit);
