// "/set_sys": audio of group 0, ports and transport, the login password, the
// Ethernet addresses and names, the 4G modem and Wi-Fi settings. Texts that
// reach command lines, daemon files or AT commands pass the shared checks.
#include "web/web_manager.h"

#include "core/config.h"
#include "device/net_validate.h"
#include "device/reboot.h"
#include "device/wifi.h"
#include "web/ui_params.h"
#include "web/ui_settings_checks.h"

#include <cctype>
#include <cstdio>
#include <mutex>

namespace {

// Canonical dotted form; "010.0.0.1" is stored as "10.0.0.1".
bool ipv4_text(std::string& v) { return ui::canonical_ipv4(v, v); }

uint32_t ipv4_value(const std::string& text) {
  uint32_t value = 0;
  size_t start = 0;
  for (int n = 0; n < 4; ++n) {
    size_t dot = text.find('.', start);
    value = value << 8 | static_cast<uint32_t>(std::stoul(text.substr(start, dot - start)));
    start = dot + 1;
  }
  return value;
}

bool netmask_text(std::string& v) {
  if (!ipv4_text(v)) return false;
  const uint32_t mask = ipv4_value(v);
  return mask != 0 && (~mask & (~mask + 1)) == 0;  // ones, then only zeros
}

// A host address: not 0.x, loopback, multicast, reserved or broadcast.
bool unicast_text(std::string& v) {
  if (!ipv4_text(v)) return false;
  // Only the first octet is checked: 0 and 127 are refused, as is 224 and above, which includes
  // 255.255.255.255.
  const uint32_t top = ipv4_value(v) >> 24;
  return top != 0 && top != 127 && top < 224;
}

// 0.0.0.0 stands for "none".
bool unicast_or_none(std::string& v) { return (ipv4_text(v) && v == "0.0.0.0") || unicast_text(v); }

// Six pairs with ':', '-', '/' or a blank between them, stored with ':'; no group address.
bool mac_text(std::string& v) {
  // Example: "00-1A-2B-3C-4D-5E" is stored as "00:1a:2b:3c:4d:5e". Characters at index 2, 5, 8, 11
  // and 14 are separators; the others must be hex digits, folded to lower case.
  if (v.size() != 17) return false;
  std::string colon;
  for (size_t i = 0; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (i % 3 == 2) {
      if (c != ':' && c != '-' && c != '/' && !std::isspace(c)) return false;
      colon += ':';
    } else {
      if (!std::isxdigit(c)) return false;
      colon += static_cast<char>(std::tolower(c));
    }
  }
  // The lowest bit of the first octet marks a group address, so "01:00:5e:00:00:01" is refused; v
  // is rewritten only after every test passes.
  if (!is_valid_mac(colon) || (std::stoul(colon.substr(0, 2), nullptr, 16) & 1) != 0) return false;
  v = colon;
  return true;
}

bool host_name_text(std::string& v) { return is_valid_hostname(v); }

// Network names 1..32 bytes; passphrases 8..63 printable ASCII or 64 hex digits.
bool essid_text(std::string& v) { return !v.empty() && v.size() <= 32; }
bool passphrase_text(std::string& v) {
  // Exactly 64 characters are taken as a hex key; any other length is checked as a printable-ASCII
  // passphrase.
  if (v.size() == 64) {
    for (unsigned char c : v)
      if (!std::isxdigit(c)) return false;
    return true;
  }
  if (v.size() < 8 || v.size() > 63) return false;
  for (unsigned char c : v)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}
// Empty is accepted here so a station network can be left without a passphrase.
bool passphrase_or_open(std::string& v) { return v.empty() || passphrase_text(v); }

// 4G texts go into quoted AT commands.
bool modem_text(std::string& v) {
  // "0" is taken as empty. Any '"' is refused so the text cannot close the quoted AT argument
  // early, and the length is capped at 64 bytes.
  if (v == "0") v.clear();
  return v.find('"') == std::string::npos && v.size() <= 64;
}

bool same_secret(const std::string& a, const std::string& b) {
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  // Folds every byte of a into differ instead of stopping at the first mismatch; bytes of a beyond
  // the end of b compare against 0, and a length difference has already set differ.
  for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return differ == 0;
}

void clamp_to(setting_checks& c, const char* name, uint32_t& field, uint32_t zero_value, uint32_t high,
              uint32_t high_value) {
  uint32_t value = 0;
  if (!c.rq.get_u(name, value) || value == field) return;
  // Zero and values above high are replaced rather than refused: for udp_ttl, 0 stores 1, 300
  // stores 128 and 64 stores 64. A value equal to the stored one queues nothing; text that is not
  // a u32 is refused by get_u.
  const uint32_t stored = value == 0 ? zero_value : (value > high ? high_value : value);
  c.rq.change([&field, stored] { field = stored; });
}

void check_transport(setting_checks& c, app_config& cfg) {
  // Only group 0's audio settings are set here; the 0..UINT32_MAX ranges accept any u32, while the
  // ports take 1..65500.
  group_config& grp = cfg.group[0];
  c.flag("rtsp_g711", 'u', grp.rtsp_g711);
  c.flag("rtsp_g711_8k", 'u', grp.rtsp_g711_8k);
  c.flag("rtsp_g711_mu", 'u', grp.rtsp_g711_mu);
  c.ranged("audio_left_right", 'u', 0, UINT32_MAX, grp.audio_left_right);
  c.flag("pte_g711", 'u', grp.pte_g711);
  c.text("dns0", cfg.dns0, ipv4_text);
  c.text("dns1", cfg.dns1, ipv4_text);
  c.ranged("http_port", 'u', 1, 65500, cfg.http_port);
  c.ranged("rtsp_port", 'u', 1, 65500, cfg.rtsp_port);
  c.flag("ts_over_rtsp", 'u', cfg.ts_over_rtsp);
  c.ranged("rtp_multicast", 'u', 0, UINT32_MAX, cfg.rtp_multicast);
  clamp_to(c, "udp_ttl", cfg.udp_ttl, 1, 255, 128);
  clamp_to(c, "udp_sock_buf_size", cfg.udp_sock_buf_size, 1048576, 20971520, 20971520);
  clamp_to(c, "rtsp_udp_sock_buf_size", cfg.rtsp_udp_sock_buf_size, 1048576, 20971520, 20971520);
  clamp_to(c, "srt_latency", cfg.srt_latency, 0, 10000, 10000);
  c.ranged("srt_max_bandwidth", 'u', 0, UINT32_MAX, cfg.srt_max_bandwidth);
  c.flag("debug_off_stream", 'u', cfg.debug_off_stream);
  c.ranged("edid_index", 'u', 0, UINT32_MAX, cfg.edid_index);
  c.ranged("mtu_size", 'u', 0, UINT32_MAX, cfg.mtu_size);
  c.ranged("color_gamut", 'u', 0, UINT32_MAX, cfg.color_gamut);
  c.ranged("sdr_hdr", 'u', 0, UINT32_MAX, cfg.sdr_hdr);
  c.ranged("pc_tv", 'u', 0, UINT32_MAX, cfg.pc_tv);
}

// False when the old password given is wrong (the other settings still apply).
bool check_password(setting_checks& c, app_config& cfg) {
  std::string old_password, new_password;
  // Unless both keys are present, the password part is skipped and true is returned.
  if (!c.rq.has("old_password") || !c.rq.has("html_password")) return true;
  c.rq.get_text("old_password", old_password);
  if (!c.rq.get_secret("html_password", new_password)) return true;  // the placeholder: unchanged
  // A wrong old password leaves the password unchanged and returns false, while the other settings
  // of the request still apply; an old_password refused by get_text stays empty here.
  if (!same_secret(old_password, cfg.html_password.str())) {
    printf("set_sys: password not changed, the old password is wrong\n");
    return false;
  }
  // An empty new password refuses the whole request, not just this field.
  if (new_password.empty()) {
    c.rq.refuse("html_password");
    return true;
  }
  printf("set_sys: password changed\n");
  // Queued like the other changes, so it takes effect only if the request has no refusal.
  c.rq.change([&cfg, new_password] { cfg.html_password = new_password; });
  return true;
}

void check_ethernet(setting_checks& c, app_config& cfg) {
  c.text("language", cfg.language, [](std::string& v) { return v == "english" || v == "chinese"; });
  c.text("hostname", cfg.hostname, host_name_text);
  c.text("ip", cfg.ip, unicast_text);
  c.text("netmask", cfg.netmask, netmask_text);
  c.text("gateway", cfg.gateway, unicast_or_none);
  c.text("mac", cfg.mac, mac_text);
  c.flag("dhcp_enable", 'u', cfg.dhcp_enable);
  c.text("additional_ip", cfg.additional_ip, unicast_or_none);
  c.text("additional_mask", cfg.additional_mask, netmask_text);
  c.flag("additional_enable", 'u', cfg.additional_enable);
}

void check_modem(setting_checks& c, app_config& cfg) {
  c.flag("g4_enable", 'u', cfg.g4_enable);
  c.text("g4_apn", cfg.g4_apn, modem_text);
  // user starts as the stored name and becomes the given one only when it passes modem_text; the
  // password rule below follows that result.
  std::string user = cfg.g4_username.str(), given;
  if (c.rq.get_text("g4_username", given)) {
    if (!modem_text(given)) {
      c.rq.refuse("g4_username");
    } else {
      user = given;
      c.rq.change([&cfg, user] { cfg.g4_username = user; });
    }
  }
  if (user.empty()) {
    // With no user name, the stored password is cleared and any password sent is ignored.
    if (!cfg.g4_password.empty()) c.rq.change([&cfg] { cfg.g4_password = ""; });
  } else {
    // Read as a secret, so the placeholder keeps the stored password.
    c.text("g4_password", cfg.g4_password, modem_text, compare::none, true);
  }
  c.ranged("g4_auth_type", 'u', 0, UINT32_MAX, cfg.g4_auth_type);
}

// Returns whether the running Wi-Fi must start again.
bool check_wifi(setting_checks& c, app_config& cfg) {
  // Access-point fields compare against the stored value, so any real change marks a restart.
  setting_checks access(c.rq);
  access.flag("wifi_enable", 'u', cfg.wifi_enable, compare::stored);
  access.flag("wifi_ap_mode", 'u', cfg.wifi_ap_mode, compare::stored);
  access.text("wifi_hostap_hw_mode", cfg.wifi_hostap_hw_mode,
              [](std::string& v) { return v == "a" || v == "b" || v == "g"; }, compare::stored);
  access.text("wifi_hostap_essid", cfg.wifi_hostap_essid, essid_text, compare::stored);
  access.text("wifi_hostap_psk", cfg.wifi_hostap_psk, passphrase_text, compare::stored, true);
  access.ranged("wifi_hostap_channel", 'u', 1, 161, cfg.wifi_hostap_channel, compare::stored);
  // A number outside 0..2 selects the first network.
  long long index = 0;
  // An absent or refused wifi_index leaves index at 0.
  if (c.read("wifi_index", 'i', index) && (index < 0 || index > 2)) index = 0;
  wifi_network& ap = cfg.ap[index];
  // Only the first network's changes restart Wi-Fi.
  setting_checks network(c.rq);
  // Changes to networks 1 and 2 are saved but never set network.unchanged.
  const compare mode = index == 0 ? compare::stored : compare::none;
  network.text("wifi_ip", ap.ip, ipv4_text, mode);
  network.text("wifi_netmask", ap.netmask, netmask_text, mode);
  network.text("wifi_gateway", ap.gateway, ipv4_text, mode);
  network.flag("wifi_dhcp_enable", 'u', ap.dhcp_enable, mode);
  // A sent network name brings its passphrase with it, and a missing wifi_psk clears the stored
  // one. With no name sent, networks 1 and 2 are cleared entirely, while network 0 is kept.
  if (c.rq.has("wifi_essid")) {
    network.text("wifi_essid", ap.essid, essid_text, mode);
    if (c.rq.has("wifi_psk"))
      network.text("wifi_psk", ap.psk, passphrase_or_open, mode, true);
    else if (!ap.psk.empty())
      c.rq.change([&ap] { ap.psk = ""; });
  } else if (index != 0 && (!ap.essid.empty() || !ap.psk.empty())) {
    // Queued directly on the request, so this clearing does not mark a restart.
    c.rq.change([&ap] {
      ap.essid = "";
      ap.psk = "";
    });
  }
  // A restart is needed when either checker saw a compared setting change.
  return !access.unchanged || !network.unchanged;
}

}  // namespace

bool web_manager::handle_set_sys(const param_list& params, http_reply& reply) {
  ui::ui_request rq("set_sys", params);
  setting_checks c(rq);
  bool password_ok = true, wifi_changed = false;
  {
    // Group 0's media lock first, then the settings lock, the same order settings_locks uses; both
    // are held from the first check through the save.
    std::lock_guard<std::recursive_mutex> media(group_media_mutex(0));
    std::lock_guard<std::recursive_mutex> settings(config_mutex());
    check_transport(c, config);
    password_ok = check_password(c, config);
    check_ethernet(c, config);
    // Modem and Wi-Fi fields are read only when the device exists; otherwise they are ignored
    // without a refusal.
    if (config.g4_dev_exist) check_modem(c, config);
    if (config.wifi_dev_exist) wifi_changed = check_wifi(c, config);
    // A refused request returns here with "failed" and nothing applied, and the locks are released
    // with the scope.
    if (!finish_changes(rq, reply)) return true;
  }
  // A wrong old password turns the reply into "failed" even though the other changes were saved.
  if (!password_ok) reply.second = ui::reply_failed;
  // Wi-Fi restarts only after both locks are released, and only when a compared Wi-Fi setting
  // changed.
  if (wifi_changed) {
    stop_wifi_daemons();
    start_wifi();
  }
  return true;
}
