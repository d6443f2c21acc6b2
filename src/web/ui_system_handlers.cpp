// The device-wide pages: version, threads, start page, reboot, the advanced
// settings and the diagnostic commands.
#include "web/web_manager.h"

#include "core/config.h"
#include "core/thread_registry.h"
#include "delivery/disk_writer.h"
#include "device/net_validate.h"
#include "device/reboot.h"
#include "device/time_service.h"
#include "device/tty.h"
#include "device/wifi.h"
#include "device/network.h"
#include "platform/platform.h"
#include "web/ui_params.h"
#include "web/ui_settings_checks.h"
#include "web/status_report.h"

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <sstream>

namespace {

// Fills the reply pair: content type first, body second; HTML unless another type is given.
void reply_with(http_reply& reply, const std::string& body, const char* type = ui::type_html) {
  reply.first = type;
  reply.second = body;
}

// The whole file, read in pieces of 204800 bytes; false when it cannot be opened.
bool append_file(FILE* file, std::string& body) {
  // Takes ownership of `file`: it is closed here after reading, and a null file yields false with
  // `body` untouched.
  if (!file) return false;
  char piece[204800];
  for (size_t n; (n = fread(piece, 1, sizeof piece, file)) > 0;) {
    body.append(piece, n);
    // A short read means end of file or a read error, so the loop stops without another fread.
    if (n < sizeof piece) break;
  }
  fclose(file);
  return true;
}

void check_ts_and_hls(setting_checks& c, app_config& cfg) {
  c.ranged("hls_splitter_time", 'u', 3, 20, cfg.hls_splitter_time);
  c.ranged("hls_buffer_number", 'u', 3, 20, cfg.hls_buffer_number);
  c.ranged("ts_muxer", 'u', 0, UINT32_MAX, cfg.ts_muxer);
  uint32_t once = 0;
  if (c.rq.get_u("ts_once", once)) {
    // ts_once is clamped instead of refused: 1 is stored as 3 and 200 as 128.
    const uint32_t clamped = once < 3 ? 3 : (once > 128 ? 128 : once);
    c.rq.change([&cfg, clamped] { cfg.ts_once = clamped; });
  }
  c.ranged("ts_transport_stream_id", 'u', 1, 65535, cfg.ts_transport_stream_id);
  c.ranged("ts_pmt_start_pid", 'u', 16, 7936, cfg.ts_pmt_start_pid);
  c.ranged("ts_start_pid", 'u', 32, 3840, cfg.ts_start_pid);
  c.ranged("ts_tables_version", 'u', 0, 31, cfg.ts_tables_version);
  c.ranged("ts_rc_mode", 'u', 0, UINT32_MAX, cfg.ts_rc_mode);
  // libavformat refuses names past 255 bytes, and the stream number is appended.
  auto service_text = [](std::string& v) { return v.size() <= 250; };
  c.text("ts_service_name", cfg.ts_service_name, service_text);
  c.text("ts_service_provider", cfg.ts_service_provider, service_text);
}

// From a given `interlaced_only_bottom`: 2 stands for "field to frame" and 1 or
// 0 switch it off. Without that parameter `field_to_frame` is taken as given.
void check_interlacing(setting_checks& c, app_config& cfg) {
  uint32_t bottom = 0, to_frame = 0;
  const bool has_bottom = c.rq.get_u("interlaced_only_bottom", bottom);
  const bool has_frame = c.rq.get_u("field_to_frame", to_frame);
  if (!has_bottom && !has_frame) return;
  if (!has_bottom) bottom = cfg.interlaced_only_bottom;
  if (!has_frame) to_frame = cfg.field_to_frame;
  // Examples: bottom 2 stores 1 and 1; bottom 0 with field_to_frame 1 stores 0 and 0; only
  // field_to_frame 1 keeps the stored bottom and stores 1.
  if (has_bottom && bottom == 2) bottom = to_frame = 1;
  else if (has_bottom && bottom <= 1) to_frame = 0;
  c.rq.change([&cfg, bottom, to_frame] {
    cfg.interlaced_only_bottom = bottom;
    cfg.field_to_frame = to_frame;
  });
}

void check_output_modes(setting_checks& c, app_config& cfg) {
  c.flag("vmix_compatible", 'u', cfg.vmix_compatible);
  uint32_t audio = cfg.audio_only, video = cfg.video_only, given = 0;
  bool any = false;
  // Any non-zero value counts as 1. The change is queued only when at least one of the two was
  // given.
  if (c.rq.get_u("audio_only", given)) audio = given ? 1 : 0, any = true;
  if (c.rq.get_u("video_only", given)) video = given ? 1 : 0, any = true;
  // Both on is not kept: with audio_only stored as 1 and a request setting video_only 1, both
  // become 0.
  if (audio == 1 && video == 1) audio = video = 0;
  if (any) c.rq.change([&cfg, audio, video] {
    cfg.audio_only = audio;
    cfg.video_only = video;
  });
  c.ranged("vo_intf_sync", 'i', INT32_MIN, INT32_MAX, cfg.vo_intf_sync);
  c.ranged("hdmi_output_enable", 'i', INT32_MIN, INT32_MAX, cfg.hdmi_output_enable);
  c.ranged("analog_audio_output_enable", 'i', INT32_MIN, INT32_MAX, cfg.analog_audio_output_enable);
  c.flag("httpts_password_enable", 'u', cfg.httpts_password_enable);
  c.ranged("g4_dns_order", 'u', 0, UINT32_MAX, cfg.g4_dns_order);
}

// Filled under the config lock and read by handle_set_adv after the lock is released, to choose
// which time services to restart.
struct time_actions {
  bool zone = false;
  bool ntp = false;
};

// "0" clears the server; `ntp_enable` 1 needs a server.
void check_time(setting_checks& c, app_config& cfg, time_actions& act) {
  int32_t zone = 0;
  // Only a changed zone is checked; a value outside -12..12 is refused and leaves act.zone unset.
  if (c.rq.get_i("time_zone", zone) && zone != cfg.time_zone) {
    if (zone < -12 || zone > 12) {
      c.rq.refuse("time_zone");
    } else {
      act.zone = true;
      c.rq.change([&cfg, zone] { cfg.time_zone = zone; });
    }
  }
  // Starts from the stored server so the ntp_enable step below sees the server this request leaves
  // behind.
  std::string server = cfg.ntp_server.str();
  std::string given;
  if (c.rq.get_text("ntp_server", given) && given != server) {
    if (given == "0") given.clear();
    if (!given.empty() && !is_valid_ntp_server(given)) {
      c.rq.refuse("ntp_server");
    } else {
      server = given;
      act.ntp = true;
      c.rq.change([&cfg, server] { cfg.ntp_server = server; });
    }
  }
  uint32_t enable = cfg.ntp_enable;
  if (c.rq.get_u("ntp_enable", enable)) {
    // Enabling needs a server: ntp_enable 1 with an empty server stores 0. Submitting 1 always
    // sets act.ntp, so NTP is started again even when nothing changed.
    enable = enable == 1 && !server.empty() ? 1 : 0;
    act.ntp = act.ntp || enable != cfg.ntp_enable || enable == 1;
    c.rq.change([&cfg, enable] { cfg.ntp_enable = enable; });
  } else if (server.empty() && cfg.ntp_enable) {
    act.ntp = true;
    c.rq.change([&cfg] { cfg.ntp_enable = 0; });
  }
}

void check_encoder_tuning(setting_checks& c, app_config& cfg) {
  uint32_t sap = 0;
  // Any value other than 1 stores 0.
  if (c.rq.get_u("sap_enable", sap)) c.rq.change([&cfg, sap] { cfg.sap_enable = sap == 1 ? 1 : 0; });
  c.ranged("sar_present", 'u', 0, UINT32_MAX, cfg.sar_present);
  c.ranged("sar_width", 'u', 0, UINT32_MAX, cfg.sar_width);
  c.ranged("sar_height", 'u', 0, UINT32_MAX, cfg.sar_height);
  c.ranged("auto_super_frame_reencode", 'u', 0, UINT32_MAX, cfg.auto_super_frame_reencode);
  c.ranged("slice_split_enable", 'u', 0, UINT32_MAX, cfg.slice_split_enable);
  c.ranged("slice_split_size", 'u', 0, UINT32_MAX, cfg.slice_split_size);
  c.ranged("file_split_time", 'u', 60, UINT32_MAX, cfg.file_split_time);
  // max_qp is compared with min_qp from this request when one was given, else with the stored one.
  // Example: min 10 and max 10 refuses max_qp.
  long long min_qp = cfg.min_qp, max_qp = 0;
  if (c.read("min_qp", 'u', min_qp) && min_qp != cfg.min_qp) {
    if (min_qp < 1 || min_qp > 35) {
      c.rq.refuse("min_qp");
    } else {
      c.rq.change([&cfg, min_qp] { cfg.min_qp = static_cast<uint32_t>(min_qp); });
    }
  }
  if (c.read("max_qp", 'u', max_qp) && max_qp != cfg.max_qp) {
    if (max_qp > 50 || max_qp <= min_qp)
      c.rq.refuse("max_qp");
    else
      c.rq.change([&cfg, max_qp] { cfg.max_qp = static_cast<uint32_t>(max_qp); });
  }
  c.ranged("udp_private_package_size", 'u', 0, UINT32_MAX, cfg.udp_private_package_size);
  c.ranged("remserial_baudrate", 'u', 0, UINT32_MAX, cfg.remserial_baudrate);
  c.ranged("remserial_tcp_port", 'u', 0, UINT32_MAX, cfg.remserial_tcp_port);
  c.flag("schedule_restart_enable", 'u', cfg.schedule_restart_enable);
  c.ranged("schedule_restart_time", 'u', 0, 1439, cfg.schedule_restart_time);
  c.ranged("net_packet_drop_threshold", 'u', 50, 50000, cfg.net_packet_drop_threshold);
}

void check_picture_tuning(setting_checks& c, app_config& cfg) {
  c.ranged("csc_enable", 'u', 0, UINT32_MAX, cfg.csc_enable);
  c.ranged("csc_luminance", 'u', 0, 100, cfg.csc_luminance);
  c.ranged("csc_contrast", 'u', 0, 100, cfg.csc_contrast);
  c.ranged("csc_hue", 'u', 0, 100, cfg.csc_hue);
  c.ranged("csc_satuature", 'u', 0, 100, cfg.csc_satuature);
  c.ranged("vpss_contrast", 'u', 0, 63, cfg.vpss_contrast);
  c.ranged("vpss_ie_strength", 'u', 0, 16, cfg.vpss_ie_strength);
  c.ranged("vpss_sf_strength", 'u', 0, 255, cfg.vpss_sf_strength);
  c.ranged("vpss_tf_strength", 'u', 0, 63, cfg.vpss_tf_strength);
  c.ranged("vpss_cf_strength", 'u', 0, 255, cfg.vpss_cf_strength);
  c.ranged("vpss_ctf_strength", 'u', 0, 32, cfg.vpss_ctf_strength);
}

// The files "cat" may show: nothing that holds a password, nothing outside the device's own.
bool debug_file_allowed(const std::string& path) {
  // Example: "/tmp/eth0_dhcp_x" passes, while "/tmp/a/eth0_dhcp_x" fails because a further '/'
  // follows the prefix.
  if (path == "/proc/meminfo" || path == "/proc/net/dev" || path == "/etc/resolv.conf") return true;
  return path.compare(0, 5, "/tmp/") == 0 && path.find('/', 5) == std::string::npos &&
         path.find("_dhcp_") != std::string::npos && path.find("..") == std::string::npos;
}

// "ping", one blank and one host: an IPv4 address or a host name not starting with '-'.
bool ping_target(const std::string& cmd, std::string& host) {
  if (cmd.compare(0, 5, "ping ") != 0) return false;
  host = cmd.substr(5);
  return !host.empty() && host[0] != '-' && (is_valid_ipv4(host) || is_valid_hostname(host));
}

}  // namespace

bool web_manager::handle_get_version(http_reply& reply) {
  std::ostringstream out;
  // The version is a fixed number written with the stream's default formatting.
  out << ui::xml_declaration << "<version>\r\n" << 1.56 << "</version>\r\n";
  reply_with(reply, out.str(), ui::type_xml);
  return true;
}

bool web_manager::handle_threads(http_reply& reply) {
  reply_with(reply, std::string(ui::xml_declaration) + get_thread_list(), ui::type_xml);
  return true;
}

bool web_manager::handle_index(http_reply& reply) {
  // Only the exact value "english" selects indexE.html; the handler returns false when the page
  // cannot be opened.
  const char* page = config.language == "english" ? "/indexE.html" : "/index.html";
  std::string body;
  if (!append_file(fopen((context_.web_root + page).c_str(), "rb"), body)) return false;
  reply_with(reply, body);
  return true;
}

bool web_manager::handle_reboot(http_reply& reply) {
  reply_with(reply, ui::reply_succeed);
  reboot_system_slow();
  return true;
}

bool web_manager::handle_set_adv(const param_list& params, http_reply& reply) {
  ui::ui_request rq("set_adv", params);
  setting_checks c(rq);
  time_actions act;
  uint32_t adjust = 0;
  // Read before the lock and acted on only after every check has been applied.
  const bool vga_adjust = rq.get_u("vga_auto_adjust", adjust) && adjust == 1;
  {
    // Every check and finish_changes run under one hold of the recursive config mutex. When
    // finish_changes fails, the follow-up actions are skipped but the request still counts as
    // handled.
    std::lock_guard<std::recursive_mutex> hold(config_mutex());
    check_interlacing(c, config);
    check_ts_and_hls(c, config);
    check_output_modes(c, config);
    check_time(c, config, act);
    check_encoder_tuning(c, config);
    check_picture_tuning(c, config);
    if (!finish_changes(rq, reply)) return true;
  }
  if (vga_adjust) tty_apply_settings();
  if (act.zone) apply_time_zone();
  if (act.ntp) start_ntp();
  return true;
}

bool web_manager::handle_debug(const param_list& params, http_reply& reply) {
  std::string cmd, file, host, output;
  get_param(params, "cmd", cmd);
  get_param(params, "file", file);
  // Starts with an empty text body, so a refused command or file returns nothing.
  reply_with(reply, "", ui::type_txt);
  if (cmd == "cat") {
    if (debug_file_allowed(file)) append_file(platform::fopen_path(file, "rb"), reply.second);
  } else if (cmd == "dmesg" || cmd == "lsusb" || cmd == "ifconfig" || cmd == "route") {
    // Runs the command as an argument vector with no shell; only these four names get here.
    platform::run_argv_output({cmd}, output);
    reply.second = output;
  } else if (ping_target(cmd, host)) {
    // One packet with 1-second limits, so the request returns quickly for an unreachable host.
    platform::run_argv_output({"ping", host, "-w", "1", "-W", "1", "-c", "1"}, output);
    reply.second = output;
  } else if (!cmd.empty()) {
    printf("debug: command refused\n");
  }
  return true;
}

void restore_factory_files() {
  std::string dir;
  get_enc_dir(dir);
  const std::string settings = platform::map_path(dir + "enc.ini");
  // The settings file is removed even when no factory copy exists in /tmp.
  unlink(settings.c_str());
  std::string factory;
  if (append_file(platform::fopen_path("/tmp/enc.ini", "rb"), factory)) {
    // Written with mode 0600 from the bytes already read, truncating anything that appeared in
    // between.
    int fd = platform::open_path(dir + "enc.ini", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool written = fd >= 0 && write(fd, factory.data(), factory.size()) == static_cast<ssize_t>(factory.size());
    if (fd >= 0) close(fd);
    if (!written) printf("reset: could not copy /tmp/enc.ini\n");
  }
  // The uploaded logos: "logo*.*".
  if (DIR* folder = opendir(platform::map_path(dir).c_str())) {
    while (dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      // Removes names like "logo1.png" or "logo.png"; "logo" and "logos" have no '.' from index 4
      // on and stay.
      if (name.compare(0, 4, "logo") == 0 && name.find('.', 4) != std::string::npos)
        unlink(platform::map_path(dir + name).c_str());
    }
    closedir(folder);
  }
}

bool web_manager::handle_reset(http_reply& reply) {
  {
    std::lock_guard<std::recursive_mutex> hold(config_mutex());
    // Saves are forbidden before the factory files are written, both under the config mutex; the
    // reboot follows once it is released.
    forbid_config_saves();
    restore_factory_files();
  }
  reply_with(reply, ui::reply_succeed);
  reboot_system_slow();
  return true;
}

bool web_manager::handle_set_time(const param_list& params, http_reply& reply) {
  ui::ui_request rq("set_time", params);
  uint32_t sync_time = 0, file_record = 0, mount_disk = 0, index = 0, tty_cmd = 0;
  const bool has_time = rq.get_u("sync_time", sync_time);
  const bool has_record = rq.get_u("file_record", file_record);
  const bool has_mount = rq.get_u("mount_disk", mount_disk);
  rq.get_u("index", index);
  const bool has_tty = rq.get_u("tty_cmd", tty_cmd);
  // Every parameter is read before any is applied, so one refusal means nothing changes.
  if (rq.refused()) {
    rq.print_refusals();
    reply_with(reply, ui::reply_failed);
    return true;
  }
  reply_with(reply, ui::reply_succeed);
  // A sync_time of 1200000000 or less is ignored.
  if (has_time && sync_time > 1200000000u) set_clock(static_cast<time_t>(sync_time));
  if (has_record) disk_writer::set_record(file_record != 0 ? 1 : 0);
  if (has_mount) disk_writer::set_mount(mount_disk != 0 ? 1 : 0);
  // An index above 20 is sent to tty_command as 0.
  if (index > 20) index = 0;
  if (!has_tty) return true;
  const int32_t state = tty_command(static_cast<int>(tty_cmd), static_cast<int>(index));
  // Only command 2 inspects the result: -1 gives the failure reply, 0 gives "is studying",
  // anything else keeps success.
  if (tty_cmd == 2 && state == -1) reply.second = ui::reply_failed;
  if (tty_cmd == 2 && state == 0) reply.second = "is studying";
  return true;
}

bool web_manager::handle_get_wifi(http_reply& reply) {
  reply_with(reply, std::string(ui::xml_declaration) + wifi_get_scan_xml(), ui::type_xml);
  reset_route_check_cycles();
  return true;
}

bool web_manager::handle_get_status(uint32_t local_address, http_reply& reply) {
  std::string host;
  if (local_address != 0) {
    host = std::to_string(local_address >> 24) + "." + std::to_string(local_address >> 16 & 0xFF) + "." +
           std::to_string(local_address >> 8 & 0xFF) + "." + std::to_string(local_address & 0xFF);
  } else {
    host = get_eth0_ip();
  }
  std::ostringstream out;
  out << ui::xml_declaration << "<status>\r\n";
  status_report(out, host);
  out << "<user>\r\n";
  out << "<ts0>" << streams_.client_count(stream_client_kind::ts, 0) << "</ts0>\r\n";
  out << "<flv0>" << streams_.client_count(stream_client_kind::flv, 0) << "</flv0>\r\n";
  out << "<pri0>" << streams_.client_count(stream_client_kind::private_stream, 0) << "</pri0>\r\n";
  out << "<web>" << connections_.size() << "</web>\r\n";
  // A negative RTSP user count is shown as 0.
  out << "<rtsp>" << static_cast<uint32_t>(std::max<int32_t>(0, status_source_table().rtsp_users())) << "</rtsp>\r\n";
  out << "</user>\r\n</status>\r\n";
  reply_with(reply, out.str(), ui::type_xml);
  return true;
}
