// The settings pages of one input, one stream and one overlay item, and the
// system and advanced documents. A setter checks every value of the request
// first; only a request without a refused value changes, saves and restarts.
#include "web/web_manager.h"

#include "core/config.h"
#include "media/media_pipeline.h"
#include "media/osd.h"
#include "media/stream_pump.h"
#include "web/ui_documents.h"
#include "web/ui_params.h"
#include "web/ui_settings_checks.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>

namespace {

// Fills the reply pair as type and body; the GET handlers call it with an empty body and the XML
// type, then replace the body with the document.
void reply_with(http_reply& reply, const char* body, const char* type = ui::type_html) {
  reply.first = type;
  reply.second = body;
}

// Validator that accepts every text as given, for a field with no content rule.
bool any_text(std::string&) { return true; }

// ---- output settings

constexpr uint32_t sample_rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

// Table of accepted audio bit rates by codec; false for a codec not listed.
bool audio_rate_accepted(long long codec, long long rate) {
  struct range {
    long long codec, low, high;
  };
  // One row per codec with an inclusive low and high bit rate. Codec 1 at 32000 passes and at
  // 64000 fails; a codec without a row, such as 3, fails at every rate.
  static const range ranges[] = {{0, 48000, 320000},  {1, 24000, 48000}, {2, 12000, 32000}, {4, 32000, 320000},
                                 {6, 32000, 320000}, {7, 40000, 640000}, {10, 8000, 256000}};
  // Codecs are distinct across rows, so the first matching row is the only one that decides.
  for (const range& r : ranges)
    if (r.codec == codec) return rate >= r.low && rate <= r.high;
  return false;
}

void check_gb28181(setting_checks& c, group_config& grp) {
  // The switch is read by hand rather than through setting_checks, because a valid value marks
  // c.unchanged false even when it equals the stored value. A value above 1 is refused and the
  // field keeps its stored value.
  uint32_t enable = 0;
  if (c.rq.get_u("gb28181_enable", enable)) {
    // A valid switch always restarts the group: that is how GB28181 changes take effect.
    if (enable > 1) {
      c.rq.refuse("gb28181_enable");
    } else {
      c.unchanged = false;
      c.rq.change([&grp, enable] { grp.gb28181_enable = enable; });
    }
  }
  auto digits = [](std::string& v) { return ui::digit_id(v); };
  // An IPv4 address is replaced by its canonical form before it is stored; anything else must pass
  // as a host name.
  auto address = [](std::string& v) {
    std::string canonical;
    if (ui::canonical_ipv4(v, canonical)) {
      v = canonical;
      return true;
    }
    return ui::valid_host_name(v);
  };
  c.ranged("gb28181_local_port", 'i', 1, 65500, grp.gb28181_local_port);
  c.text("gb28181_server_id", grp.gb28181_server_id, digits);
  c.text("gb28181_server_field", grp.gb28181_server_field, digits);
  c.text("gb28181_server_addr", grp.gb28181_server_addr, address);
  c.ranged("gb28181_server_port", 'i', 1, 65500, grp.gb28181_server_port);
  c.text("gb28181_user_id", grp.gb28181_user_id, digits);
  // The trailing true is given only to the password among the GB28181 fields, as it is to srt_key
  // below. With any_text, every given password passes.
  c.text("gb28181_user_pwd", grp.gb28181_user_pwd, any_text, compare::none, true);
  c.ranged("gb28181_alive_time", 'i', 100, 100000, grp.gb28181_alive_time);
  c.ranged("gb28181_heartbeat_time", 'i', 5, 3600, grp.gb28181_heartbeat_time);
  c.ranged("gb28181_hbt_max_count", 'i', 3, 255, grp.gb28181_hbt_max_count);
  c.ranged("gb28181_stream_id", 'i', 0, 2, grp.gb28181_stream_id);
}

// Codec and bit rate go together: a request that names only one of them
// leaves both as they are.
void check_audio_codec(setting_checks& c, group_config& grp) {
  // Both names must be present and both must then be read; if either is missing or fails to read,
  // neither field is touched.
  if (!c.rq.has("aenc_codec") || !c.rq.has("aenc_bitrate")) return;
  long long codec = 0, rate = 0;
  const bool has_codec = c.read("aenc_codec", 'i', codec);
  const bool has_rate = c.read("aenc_bitrate", 'i', rate);
  if (!has_codec || !has_rate) return;
  // Repeating the stored pair counts as no change and skips the table, so a stored pair outside
  // the table stays as it is. A new pair such as codec 1 at 64000 is refused under both names.
  if (codec == grp.aenc_codec && rate == grp.aenc_bitrate) return;
  if (!audio_rate_accepted(codec, rate)) {
    c.rq.refuse("aenc_codec");
    c.rq.refuse("aenc_bitrate");
    return;
  }
  c.unchanged = false;
  // rq.change keeps a lambda that refers to `grp`; the handlers call finish_changes inside the
  // settings_locks scope of that group.
  c.rq.change([&grp, codec, rate] {
    grp.aenc_codec = static_cast<uint32_t>(codec);
    grp.aenc_bitrate = static_cast<uint32_t>(rate);
  });
}

void check_audio(setting_checks& c, group_config& grp) {
  check_audio_codec(c, grp);
  long long rate = 0;
  if (c.read("aenc_samplerate", 'u', rate) && rate != grp.aenc_samplerate) {
    c.unchanged = false;
    // Any new value other than 44100 is stored as 48000, never refused: a request for 32000 stores
    // 48000, and 44100 stays 44100.
    const uint32_t stored = rate == 44100 ? 44100 : 48000;
    c.rq.change([&grp, stored] { grp.aenc_samplerate = stored; });
  }
  // The request name samplerate_same_as_input differs from the element name
  // aenc_samplerate_same_as_input that the output document shows.
  c.flag("samplerate_same_as_input", 'u', grp.aenc_samplerate_same_as_input, compare::raw);
  // The bounds cover the whole unsigned range, so this only requires the value to read as
  // unsigned.
  c.ranged("aenc_input", 'u', 0, UINT32_MAX, grp.aenc_input, compare::raw);
  c.ranged("analog_vol", 'i', -87, 86, grp.analog_vol);
  c.ranged("digital_vol", 'i', -50, 50, grp.digital_vol);
  c.flag("rtsp_g711", 'u', grp.rtsp_g711, compare::stored);
  c.flag("rtsp_g711_8k", 'u', grp.rtsp_g711_8k, compare::stored);
  c.flag("rtsp_g711_mu", 'u', grp.rtsp_g711_mu, compare::stored);
  c.ranged("audio_left_right", 'u', 0, UINT32_MAX, grp.audio_left_right);
  c.flag("pte_g711", 'u', grp.pte_g711, compare::stored);
}

// The document shows the derived size and rate: a value equal to the one shown
// keeps the preferred setting; a new size is un-swapped for a quarter turn.
void check_picture(setting_checks& c, const group_config& grp, stream_config& st) {
  // With vi_rotate 1 or 3 the picture is a quarter turn off, so the width shown on the page is the
  // stored preferred height, and the shown height is the preferred width.
  const bool swapped = grp.vi_rotate % 2 == 1;
  struct side {
    const char* name;
    uint32_t shown;
  } sides[] = {{"venc_width", st.venc_width}, {"venc_height", st.venc_height}};
  for (int n = 0; n < 2; ++n) {
    long long value = 0;
    // A value equal to the derived size shown on the page is skipped, so sending the page back
    // unedited never writes a preferred size.
    if (!c.read(sides[n].name, 'i', value) || value == sides[n].shown) continue;
    const bool width = (n == 0) != swapped;
    uint32_t& target = width ? st.venc_prefer_width : st.venc_prefer_height;
    // Limits follow the target, not the request name: a preferred width must be 176..3840, a
    // preferred height 144..2160. With vi_rotate 1, a venc_width of 2500 targets the height and is
    // refused.
    if (value < 144 || value > (width ? 3840 : 2160) || (width && value < 176)) {
      c.rq.refuse(sides[n].name);
      continue;
    }
    // c.unchanged turns false only when the value differs from the stored preference; the change
    // is queued in either case.
    if (value != target) c.unchanged = false;
    c.rq.change([&target, value] { target = static_cast<uint32_t>(value); });
  }
  long long rate = 0;
  if (c.read("venc_framerate", 'i', rate) && rate != st.venc_framerate) {
    // An out-of-range rate refuses and ends the check; a valid one is stored as
    // venc_prefer_framerate and leaves c.unchanged as it is.
    if (rate < 1 || rate > 150) return c.rq.refuse("venc_framerate");
    c.rq.change([&st, rate] { st.venc_prefer_framerate = static_cast<uint32_t>(rate); });
  }
}

void check_encoder(setting_checks& c, const group_config& grp, stream_config& st) {
  long long codec = 0;
  if (c.read("venc_codec", 'i', codec) && codec != st.venc_codec) {
    // Only the codec numbers 96, 265 and 1002 are accepted; every other new value is refused.
    if (codec != 96 && codec != 265 && codec != 1002) {
      c.rq.refuse("venc_codec");
    } else {
      c.unchanged = false;
      c.rq.change([&st, codec] { st.venc_codec = static_cast<uint32_t>(codec); });
    }
  }
  c.ranged("venc_gop", 'i', 1, 300, st.venc_gop, compare::raw);
  c.ranged("venc_width_height_same_as_input", 'i', 0, INT32_MAX, st.venc_width_height_same_as_input, compare::raw);
  check_picture(c, grp, st);
  c.ranged("venc_profile", 'i', 0, 2, st.venc_profile, compare::raw);
  c.ranged("venc_rc_mode", 'i', 0, 10, st.venc_rc_mode, compare::raw);
  c.ranged("venc_bitrate", 'u', 32, 90000, st.venc_bitrate);
  c.ranged("ts_muxrate", 'u', 0, UINT32_MAX, st.venc_ts_muxrate, compare::raw);
  // min_qp starts at the stored value, and is reset to it after a refusal, so the max_qp check
  // always compares against the minimum that will be in force.
  long long min_qp = st.venc_min_qp, max_qp = 0;
  if (c.read("min_qp", 'u', min_qp) && min_qp != st.venc_min_qp) {
    if (min_qp < 1 || min_qp > 35) {
      c.rq.refuse("min_qp");
      min_qp = st.venc_min_qp;
    } else {
      c.rq.change([&st, min_qp] { st.venc_min_qp = static_cast<uint32_t>(min_qp); });
    }
  }
  if (c.read("max_qp", 'u', max_qp) && max_qp != st.venc_max_qp) {
    // max_qp must be at most 50 and above the effective minimum. With a request of min 30 and max
    // 25, the minimum is accepted and max_qp is refused because 25 <= 30.
    if (max_qp > 50 || max_qp <= min_qp) return c.rq.refuse("max_qp");
    c.rq.change([&st, max_qp] { st.venc_max_qp = static_cast<uint32_t>(max_qp); });
  }
}

// Ties each HTTP path name to its member of stream_config, so the checks and the path snapshots
// can walk all six paths in one loop. The first five line up with the enable flags in
// check_outputs; http_private_uri is last.
struct http_path_field {
  const char* name;
  config_text stream_config::*field;
};
const http_path_field http_path_fields[] = {
    {"http_ts_uri", &stream_config::http_ts_uri},     {"http_jpg_uri", &stream_config::http_jpg_uri},
    {"http_mjpg_uri", &stream_config::http_mjpg_uri}, {"http_hls_uri", &stream_config::http_hls_uri},
    {"http_flv_uri", &stream_config::http_flv_uri},   {"http_private_uri", &stream_config::http_private_uri},
};

// fix_uri_path takes the path by reference, and stream_uri_allowed judges the string as
// fix_uri_path leaves it.
bool stream_path(std::string& path) { return ui::fix_uri_path(path) && stream_uri_allowed(path); }

// The HTTP paths the request asks for must differ from each other and from
// every other stream's HTTP paths.
void check_unique_paths(ui::ui_request& rq, int g, int s, const param_list& params) {
  // n runs over 8 groups by 2 streams and skips the edited stream, n = g*2+s (group 3, stream 1 is
  // n 7). A multiset keeps repeats among the other streams.
  std::multiset<std::string> taken;
  for (int n = 0; n < 16; ++n)
    for (const auto& f : http_path_fields)
      if (n != g * 2 + s) taken.insert((config.group[n / 2].stream[n % 2].*f.field).str());
  std::string wanted[6];
  // wanted holds the paths this stream would have after the request: the stored path, replaced by
  // a request value that differs from it and passes stream_path. Index 5, the private path, is
  // never taken from the request and stays as stored.
  for (int k = 0; k < 6; ++k) {
    wanted[k] = (config.group[g].stream[s].*http_path_fields[k].field).str();
    std::string given;
    if (k < 5 && get_param(params, http_path_fields[k].name, given) && given != wanted[k] && stream_path(given))
      wanted[k] = given;
  }
  // Only a path the request changes can be refused, so a clash already stored elsewhere does not
  // block an unrelated edit. Asking for the same new text for http_ts_uri and http_flv_uri refuses
  // both names.
  for (int k = 0; k < 5; ++k) {
    std::string given;
    if (!get_param(params, http_path_fields[k].name, given) ||
        given == (config.group[g].stream[s].*http_path_fields[k].field).str())
      continue;
    bool clash = taken.count(wanted[k]) > 0;
    for (int other = 0; other < 6; ++other) clash = clash || (other != k && wanted[other] == wanted[k]);
    if (clash) rq.refuse(http_path_fields[k].name);
  }
}

// The first five loop steps pair each HTTP enable flag with its path from http_path_fields, so the
// order of `enables` and `enable_fields` must match that table.
void check_outputs(setting_checks& c, stream_config& st) {
  const char* enables[] = {"http_ts_enable", "http_jpg_enable", "http_mjpg_enable", "http_hls_enable",
                           "http_flv_enable"};
  uint32_t* enable_fields[] = {&st.http_ts_enable, &st.http_jpg_enable, &st.http_mjpg_enable, &st.http_hls_enable,
                               &st.http_flv_enable};
  for (int k = 0; k < 5; ++k) {
    c.ranged(enables[k], 'i', 0, 1, *enable_fields[k], compare::raw);
    c.text(http_path_fields[k].name, st.*http_path_fields[k].field, stream_path, compare::raw);
  }
  c.ranged("rtsp_enable", 'i', 0, 1, st.rtsp_enable, compare::raw);
  c.text("rtsp_uri", st.rtsp_uri, stream_path, compare::raw);
  c.ranged("rtmp_enable", 'i', 0, 1, st.rtmp_enable, compare::raw);
  c.text("rtmp_uri", st.rtmp_uri, stream_path, compare::raw);
  c.ranged("rtmp_publish_enable", 'i', 0, 1, st.rtmp_publish_enable, compare::raw);
  c.text(
      "rtmp_publish_uri", st.rtmp_publish_uri,
      [](std::string& v) {
        // Only the scheme prefix is checked; the rest of the address is stored as given.
        for (const char* scheme : {"rtmp://", "rtsp://", "rtmps://", "rtmpt://"})
          if (v.compare(0, std::string(scheme).size(), scheme) == 0) return true;
        return false;
      },
      compare::raw);
  c.ranged("multicast_enable", 'i', 0, 1, st.multicast_enable, compare::raw);
  // It becomes a libavformat URL and the SAP description: nothing but an address.
  c.text("multicast_ip", st.multicast_ip, [](std::string& v) { return ui::is_canonical_ipv4(v); }, compare::raw);
  c.ranged("multicast_port", 'i', 1, 65500, st.multicast_port, compare::raw);
  c.ranged("unicast_enable", 'i', 0, 1, st.unicast_enable);
  // `v` is passed as both input and output, so an accepted address is stored in the form
  // canonical_ipv4 writes; multicast_ip instead must already be canonical.
  c.text("unicast_ip", st.unicast_ip, [](std::string& v) { return ui::canonical_ipv4(v, v); });
  c.ranged("unicast_port", 'i', 1, 65500, st.unicast_port);
  c.ranged("srt_enable", 'i', 0, 1, st.srt_enable, compare::stored);
  c.ranged("srt_port", 'i', 1, 65500, st.srt_port, compare::stored);
  c.ranged("srt_publish_enable", 'i', 0, 1, st.srt_publish_enable, compare::stored);
  c.text(
      "srt_publish_uri", st.srt_publish_uri, [](std::string& v) { return v.compare(0, 6, "srt://") == 0; },
      compare::stored);
  c.ranged("srt_key_enable", 'u', 0, 1, st.srt_key_enable, compare::raw);
  // libsrt refuses passphrases shorter than 10 characters.
  c.text(
      "srt_key", st.srt_key, [](std::string& v) { return v.size() >= 10 && v.size() <= 32; }, compare::stored, true);
}

// ---- overlay settings

void check_overlay(ui::ui_request& rq, osd_config& osd) {
  // Position, alpha, font size and colour are clamped or mapped instead of refused: x and y below
  // 0 become 0, and font size is kept to 8..72, so 100 becomes 72.
  setting_checks c(rq);
  int32_t value = 0;
  c.flag("enable", 'i', osd.enable);
  c.ranged("type", 'i', INT32_MIN, INT32_MAX, osd.type);
  if (rq.get_i("x", value)) rq.change([&osd, value] { osd.x = value < 0 ? 0 : value; });
  if (rq.get_i("y", value)) rq.change([&osd, value] { osd.y = value < 0 ? 0 : value; });
  // alpha is compared as unsigned, so a negative value counts as huge: -5 and 200 both become 100,
  // while 0..128 are kept.
  if (rq.get_i("alpha", value)) rq.change([&osd, value] { osd.alpha = static_cast<uint32_t>(value) > 128 ? 100 : value; });
  if (rq.get_i("font_size", value))
    rq.change([&osd, value] { osd.font_size = value < 8 ? 8 : (value > 72 ? 72 : value); });
  uint32_t colour = 0;
  // The colour 0xF1F1F1 is stored as 0xF2F2F2; every other value is kept as sent.
  if (rq.get_u("color", colour)) rq.change([&osd, colour] { osd.color = colour == 0xF1F1F1 ? 0xF2F2F2 : colour; });
  c.ranged("bcolor", 'u', 0, UINT32_MAX, osd.bcolor);
  std::string txt;
  if (rq.get_text("txt", txt)) {
    printf("txt:%s\n", txt.c_str());
    rq.change([&osd, txt] { osd.txt = txt; });
  }
  c.text("bmp", osd.bmp, [](std::string& v) { return ui::plain_file_name(v); });
}

// ---- input settings

void check_input(ui::ui_request& rq, group_config& grp) {
  setting_checks c(rq);
  long long rate = 0;
  // The rate must be one of the nine values in sample_rates: 44100 passes and 44000 is refused. A
  // value equal to the stored one is skipped.
  if (c.read("ai_samplerate", 'i', rate) && rate != grp.ai_samplerate) {
    bool known = false;
    for (uint32_t r : sample_rates) known = known || r == rate;
    if (known)
      rq.change([&grp, rate] { grp.ai_samplerate = static_cast<uint32_t>(rate); });
    else
      rq.refuse("ai_samplerate");
  }
  c.ranged("vi_cap_width", 'i', 320, 1920, grp.vi_cap_width);
  c.ranged("vi_cap_height", 'i', 240, 1200, grp.vi_cap_height);
  c.ranged("vi_cap_framerate", 'i', 1, 60, grp.vi_cap_framerate);
  c.ranged("vi_cap_interlaced", 'i', 0, 1, grp.vi_cap_interlaced);
  // The request names rotate, flip_mirror and crop_* are stored in the vi_-prefixed fields that
  // the input document shows.
  c.ranged("rotate", 'u', 0, 3, grp.vi_rotate);
  c.ranged("flip_mirror", 'u', 0, 3, grp.vi_flip_mirror);
  c.ranged("crop_enable", 'u', 0, 1, grp.vi_crop_enable);
  c.ranged("crop_x", 'u', 0, 4096, grp.vi_crop_x);
  c.ranged("crop_y", 'u', 0, 4096, grp.vi_crop_y);
  c.ranged("crop_width", 'u', 0, 4096, grp.vi_crop_width);
  c.ranged("crop_height", 'u', 0, 4096, grp.vi_crop_height);
}

}  // namespace

// Sets the XML type with an empty body, then replaces the body with the whole document; both GET
// document handlers return true in every case.
bool web_manager::handle_get_sys(http_reply& reply) {
  reply_with(reply, "", ui::type_xml);
  reply.second = ui_document("sys", write_sys_xml);
  return true;
}

bool web_manager::handle_get_adv(http_reply& reply) {
  reply_with(reply, "", ui::type_xml);
  reply.second = ui_document("adv", write_adv_xml);
  return true;
}

// Builds the same frame as ui_document by hand, because write_input_xml needs the group index,
// which ui_document's plain function pointer cannot carry.
bool web_manager::handle_get_input(const param_list& params, http_reply& reply) {
  std::ostringstream out;
  out << ui::xml_declaration << "<input>\r\n";
  write_input_xml(out, ui::clamped_selection(params, "input", 7));
  out << "</input>\r\n";
  reply_with(reply, "", ui::type_xml);
  reply.second = out.str();
  return true;
}

bool web_manager::handle_get_output(const param_list& params, http_reply& reply) {
  std::ostringstream out;
  out << ui::xml_declaration << "<output>\r\n";
  write_output_xml(out, ui::clamped_selection(params, "input", 7), ui::clamped_selection(params, "output", 1));
  out << "</output>\r\n";
  reply_with(reply, "", ui::type_xml);
  reply.second = out.str();
  return true;
}

// The overlay is chosen by input, enc_chn and osd_chn, limited by clamped_selection to 7, 1 and 3.
bool web_manager::handle_get_osd(const param_list& params, http_reply& reply) {
  std::ostringstream out;
  out << ui::xml_declaration << "<osd>\r\n";
  write_osd_xml(out, ui::clamped_selection(params, "input", 7), ui::clamped_selection(params, "enc_chn", 1),
                ui::clamped_selection(params, "osd_chn", 3));
  out << "</osd>\r\n";
  reply_with(reply, "", ui::type_xml);
  reply.second = out.str();
  return true;
}

bool web_manager::handle_set_input(const param_list& params, http_reply& reply) {
  ui::ui_request rq("set_input", params);
  int g = 0;
  // The selection is read before the lock so settings_locks knows the group. The lock is taken
  // even when the selection fails; the checks then do not run, but finish_changes still answers
  // the request.
  const bool selected = rq.selection("input", 7, g);
  {
    settings_locks hold(g);
    if (selected) check_input(rq, config.group[g]);
    // When finish_changes returns false, the handler returns inside the lock scope without
    // restarting anything.
    if (!finish_changes(rq, reply)) return true;
  }
  // RestartStreams runs only after the lock scope has closed, so the restart never happens while
  // the group's settings lock is held.
  RestartStreams();
  return true;
}

bool web_manager::handle_set_osd(const param_list& params, http_reply& reply) {
  ui::ui_request rq("set_osd", params);
  int g = 0, s = 0, i = 0;
  bool selected = rq.selection("input", 7, g);
  // Each selection is called before `&& selected`, so every index is read even after an earlier
  // one has failed.
  selected = rq.selection("enc_chn", 1, s) && selected;
  selected = rq.selection("osd_chn", 3, i) && selected;
  {
    settings_locks hold(g);
    if (selected) check_overlay(rq, config.group[g].stream[s].osd[i]);
    if (!finish_changes(rq, reply)) return true;
  }
  // The overlays are drawn again from the new settings; no restart.
  DestroyOsdRegions();
  return true;
}

bool web_manager::handle_set_output(const param_list& params, http_reply& reply) {
  ui::ui_request rq("set_output", params);
  int g = 0, s = 0;
  bool selected = rq.selection("input", 7, g);
  selected = rq.selection("output", 1, s) && selected;
  // unchanged starts true, so a request whose selection failed and that finish_changes lets
  // through only resets the encoder attributes.
  bool unchanged = true;
  std::string paths_before, paths_after;
  {
    settings_locks hold(g);
    group_config& grp = config.group[g];
    stream_config& st = grp.stream[s];
    if (selected) {
      setting_checks c(rq);
      check_gb28181(c, grp);
      check_audio(c, grp);
      check_encoder(c, grp, st);
      check_outputs(c, st);
      check_unique_paths(rq, g, s, params);
      unchanged = c.unchanged;
    }
    // The paths and idle states are captured before finish_changes so they can be compared
    // afterwards; each path ends in a newline, so the two strings compare path by path.
    for (const auto& f : http_path_fields) paths_before += (st.*f.field).str() + "\n";
    const uint32_t idle_before[2] = {grp.stream[0].venc_idle, grp.stream[1].venc_idle};
    if (!finish_changes(rq, reply)) return true;
    for (const auto& f : http_path_fields) paths_after += (st.*f.field).str() + "\n";
    // An encoder that normalisation woke up (or put to rest) starts only with its group.
    for (int n = 0; n < 2; ++n) unchanged = unchanged && grp.stream[n].venc_idle == idle_before[n];
  }
  // Routes are rebuilt only when one of this stream's six HTTP paths actually changed.
  if (paths_after != paths_before) streams_.refresh_routes(routes_);
  // With no change marked and neither encoder's venc_idle flipped, only the attributes of encoder
  // channel g*2+s are reset (group 2, stream 1 is channel 5); otherwise the whole group is flagged
  // for restart.
  if (unchanged) {
    ReSetEncChnAttr(g * 2 + s, config.group[g].stream[s]);
  } else {
    printf("Request Reset Group %d\n", g);
    SetGroupRestart(g, 1);
  }
  return true;
}
