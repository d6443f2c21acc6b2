// normalize_config: clamps the settings and derives the encoder parameters.
// Every rule is written so that a second pass changes nothing: the restart
// loop and every writer normalise again and must see the same result.
#include "core/config.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t fixed_rtsp_port = 554;
constexpr uint32_t codec_h264 = 96;
constexpr uint32_t codec_h265 = 265;
constexpr uint32_t codec_mjpeg = 1002;
constexpr uint32_t codec_opus = 10;
constexpr uint32_t min_video_kbps = 64;

// There are separate overloads so signed and unsigned values each compare in their own type;
// callers pick one with 1u-style literals.
bool outside(uint32_t value, uint32_t low, uint32_t high) { return value < low || value > high; }
bool outside(int32_t value, int32_t low, int32_t high) { return value < low || value > high; }

// Values that would wrap or make a port unusable: fixed before the other
// global rules so that those see sound ports.
void clamp_unsound_globals(app_config& c) {
  // Port 0, a port above 65535 and 554 all become 8086, so http_port never equals the fixed RTSP
  // port.
  if (c.http_port == 0 || c.http_port > 65535 || c.http_port == fixed_rtsp_port) c.http_port = 8086;
  if (c.rtsp_port > 65535) c.rtsp_port = 0;
  // For example, 10 becomes 64 and 70000 becomes 65483.
  c.udp_private_package_size = std::clamp<uint32_t>(c.udp_private_package_size, 64, 65483);
}

void normalize_wifi_and_ports(app_config& c) {
  // Band "a" raises channels below 36 to 36; any other band turns channels above 14 into 12.
  if (c.wifi_hostap_hw_mode == "a") {
    if (c.wifi_hostap_channel < 36) c.wifi_hostap_channel = 36;
  } else if (c.wifi_hostap_channel > 14) {
    c.wifi_hostap_channel = 12;
  }
  if (c.rtsp_port == 80) c.rtsp_port = 0;
  // This runs after http_port is clamped, so it compares against the final HTTP port.
  if (c.rtsp_port == c.http_port) c.rtsp_port = 0;
}

void normalize_ts_and_encoder(app_config& c) {
  if (c.ts_once > 128) c.ts_once = 128;
  if (c.ts_once < 3) c.ts_once = 3;
  if (c.field_to_frame) c.interlaced_only_bottom = 1;
  if (c.auto_super_frame_reencode != 0) c.auto_super_frame_reencode = 1;
  if (c.slice_split_enable) c.slice_split_size = std::clamp<uint32_t>(c.slice_split_size, 128, 65535);
  // After the move the two PIDs differ, so a second pass leaves them alone.
  if (c.ts_start_pid == c.ts_pmt_start_pid) c.ts_start_pid = c.ts_pmt_start_pid + 1;
  if (outside(c.min_qp, 1u, 35u)) c.min_qp = 5;
  // With min_qp 40 and max_qp 3, min_qp becomes 5 and max_qp becomes 15.
  if (c.max_qp <= c.min_qp) c.max_qp = c.min_qp + 10;
  if (c.max_qp > 50) c.max_qp = 50;
}

void normalize_picture(app_config& c) {
  if (c.color_gamut > 2) c.color_gamut = 2;
  for (uint32_t* csc : {&c.csc_luminance, &c.csc_contrast, &c.csc_hue, &c.csc_satuature}) {
    // While csc_enable is 0, all four values are reset to 50.
    if (*csc > 100 || c.csc_enable == 0) *csc = 50;
  }
  struct limit {
    uint32_t* value;
    uint32_t highest, fallback;
  };
  for (const limit& l : {limit{&c.vpss_contrast, 63, 8}, limit{&c.vpss_ie_strength, 16, 4},
                         limit{&c.vpss_sf_strength, 255, 24}, limit{&c.vpss_tf_strength, 63, 12},
                         limit{&c.vpss_cf_strength, 255, 12}, limit{&c.vpss_ctf_strength, 32, 16},
                         limit{&c.vpss_cvbs_strength, 32, 24}}) {
    // A value above the limit is replaced by the fallback rather than clamped; vpss_contrast 70
    // becomes 8.
    if (*l.value > l.highest) *l.value = l.fallback;
  }
}

void normalize_globals(app_config& c) {
  clamp_unsound_globals(c);
  normalize_wifi_and_ports(c);
  normalize_ts_and_encoder(c);
  normalize_picture(c);
}

void clamp_audio_bitrate(group_config& grp) {
  uint32_t& rate = grp.aenc_bitrate;
  switch (grp.aenc_codec) {
    // Codecs 0–2 are clamped (400000 becomes 320000), while codecs 4, 6 and 7 fall back to 128000
    // instead.
    case 0: rate = std::clamp<uint32_t>(rate, 48000, 320000); break;
    case 1: rate = std::clamp<uint32_t>(rate, 24000, 48000); break;
    case 2: rate = std::clamp<uint32_t>(rate, 12000, 32000); break;
    case 4:
    case 6:
      if (outside(rate, 32000u, 320000u)) rate = 128000;
      break;
    case 7:
      if (outside(rate, 40000u, 640000u)) rate = 128000;
      grp.rtsp_g711 = 1;
      break;
    default: break;
  }
}

void normalize_audio(group_config& grp) {
  // This runs before codec 7 turns rtsp_g711 on, so the first pass clears rtsp_g711_8k and the
  // next pass leaves it cleared.
  if (grp.rtsp_g711 == 0) grp.rtsp_g711_8k = 0;
  clamp_audio_bitrate(grp);
  // This precedes the copy below, so the encoder rate picks up the forced 48000.
  if (grp.aenc_input == 1) grp.ai_samplerate = 48000;
  if (grp.aenc_samplerate_same_as_input) grp.aenc_samplerate = grp.ai_samplerate;
  // Opus runs at 48000 Hz only, whatever the input rate.
  if (grp.aenc_codec == codec_opus) grp.aenc_samplerate = 48000;
  if (outside(grp.analog_vol, -87, 86)) grp.analog_vol = 10;
  if (outside(grp.digital_vol, -50, 50)) grp.digital_vol = 0;
}

void normalize_capture(group_config& grp) {
  const uint32_t width_before = grp.vi_cap_width, height_before = grp.vi_cap_height;
  if (grp.vi_cap_width == 0 || grp.vi_cap_width > 1920) grp.vi_cap_width = 1920;
  if (grp.vi_cap_height == 0 || grp.vi_cap_height > 1200) grp.vi_cap_height = 1080;
  // Against the size before and after the clamp, so a second pass keeps the offset.
  if (grp.vi_cap_x >= std::min(width_before, grp.vi_cap_width)) grp.vi_cap_x = 0;
  if (grp.vi_cap_y >= std::min(height_before, grp.vi_cap_height)) grp.vi_cap_y = 0;
  // A frame rate of 0 or 250 becomes 60.
  if (outside(grp.vi_cap_framerate, 1u, 200u)) grp.vi_cap_framerate = 60;
  if (grp.vi_cap_interlaced != 0) grp.vi_cap_interlaced = 1;
}

void normalize_gb28181(group_config& grp) {
  if (grp.gb28181_enable != 1) grp.gb28181_enable = 0;
  if (outside(grp.gb28181_local_port, 2, 65499)) grp.gb28181_local_port = 5060;
  if (outside(grp.gb28181_server_port, 2, 65499)) grp.gb28181_server_port = 5060;
  // This runs after normalize_audio, so rtsp_g711_8k ends up 1 even when that step cleared it.
  if (grp.gb28181_enable == 1) grp.rtsp_g711_8k = 1;
}

void apply_codec_choice(const group_config& grp, stream_config& st, int s) {
  // The stream sent to GB28181 is forced to H.264 with no JPEG outputs; for other streams the JPEG
  // outputs follow whether the codec is MJPEG.
  if (grp.gb28181_enable == 1 && grp.gb28181_stream_id == s) {
    st.venc_codec = codec_h264;
    st.http_jpg_enable = st.http_mjpg_enable = 0;
  } else {
    st.http_jpg_enable = st.http_mjpg_enable = st.venc_codec == codec_mjpeg ? 1 : 0;
  }
}

void take_preferred_picture(stream_config& st) {
  // The size is rebuilt from the preferred values on every pass, so derived values and the
  // rotation swap never accumulate.
  st.venc_width = st.venc_prefer_width;
  st.venc_height = st.venc_prefer_height;
  st.venc_framerate = st.venc_prefer_framerate;
}

void fit_picture_to_input(const group_config& grp, stream_config& st, int s) {
  if (st.venc_width == 0) st.venc_width = grp.vi_cap_width;
  if (st.venc_height == 0) st.venc_height = grp.vi_cap_height;
  if (st.venc_width_height_same_as_input) {
    st.venc_width = grp.vi_cap_width;
    st.venc_height = grp.vi_cap_height;
  }
  // No rate asked for: follow the input (still capped below for the main stream).
  if (st.venc_framerate == 0) st.venc_framerate = grp.vi_cap_framerate;
  // For example, with no preference and a 120 fps input the main stream gets 60, while the sub
  // stream keeps 120.
  if (s == 0 && st.venc_framerate > 75) st.venc_framerate = 60;
  st.venc_enable = 1;
  if (st.venc_framerate > grp.vi_cap_framerate) st.venc_framerate = grp.vi_cap_framerate;
  if (st.venc_gop == 0) st.venc_gop = 1;
  printf("venc_fps:%d vi_fps:%d\n", static_cast<int>(st.venc_framerate), static_cast<int>(grp.vi_cap_framerate));
}

void normalize_rate_control(app_config& c, const group_config& grp, stream_config& st) {
  if (st.venc_min_qp == 0 || st.venc_min_qp > 35) st.venc_min_qp = 5;
  if (st.venc_max_qp <= st.venc_min_qp) st.venc_max_qp = st.venc_min_qp + 10;
  if (st.venc_max_qp > 50) st.venc_max_qp = 50;
  if (st.venc_codec == codec_h264 && st.venc_profile > 2) st.venc_profile = 2;
  if (st.venc_codec == codec_h265) st.venc_profile = 0;
  if (st.venc_rc_mode != 0) st.venc_rc_mode = 1;
  if (st.venc_ts_muxrate != 0) {
    // Limiting ts_rc_mode to 11–30 also keeps the divisor below away from zero.
    if (outside(c.ts_rc_mode, 11u, 30u)) c.ts_rc_mode = 13;
    // 64-bit, and never below a usable floor when the audio takes the whole rate.
    uint64_t ts_rate = 10000ULL * st.venc_ts_muxrate / c.ts_rc_mode;
    uint64_t video = ts_rate > grp.aenc_bitrate ? (ts_rate - grp.aenc_bitrate) / 1000 : 0;
    st.venc_bitrate = static_cast<uint32_t>(std::clamp<uint64_t>(video, min_video_kbps, UINT32_MAX));
    st.venc_rc_mode = 0;
  }
}

void restrict_outputs_by_codec(const app_config& c, stream_config& st) {
  if (st.venc_codec == codec_mjpeg) {
    st.http_ts_enable = st.http_hls_enable = st.http_flv_enable = 0;
    st.rtmp_enable = st.rtmp_publish_enable = st.srt_enable = st.srt_publish_enable = 0;
    // MJPEG keeps multicast only when rtp_multicast is 1.
    if (c.rtp_multicast != 1) st.multicast_enable = 0;
  } else if (st.venc_codec == codec_h265) {
    st.rtmp_enable = 0;
  }
  // When both are set, RTMP publishing wins over serving RTMP.
  if (st.rtmp_publish_enable) st.rtmp_enable = 0;
}

// Decided from the outputs as they finally stand, so an output switched off by
// the codec rules does not keep an encoder running for one more pass.
// The stream sent to the GB28181 platform needs its encoder like any output.
void decide_idle(const group_config& grp, stream_config& st, int s) {
  bool gb28181 = grp.gb28181_enable == 1 && grp.gb28181_stream_id == s;
  bool needed = st.http_flv_enable || st.http_hls_enable || st.http_private_enable || st.http_ts_enable ||
                st.multicast_enable || st.rtmp_enable || st.rtmp_publish_enable || st.rtsp_enable ||
                st.unicast_enable || st.http_jpg_enable || st.http_mjpg_enable || gb28181;
  st.venc_idle = needed ? 0 : 1;
}

void normalize_overlay(osd_config& osd) {
  if (osd.x < 0) osd.x = 10;
  if (osd.y < 0) osd.y = 10;
  // Negative positions become 10.
  osd.font_size = std::clamp(osd.font_size, 8, 72);
  if (outside(osd.alpha, 0, 128)) osd.alpha = 100;
}

void normalize_stream(app_config& c, group_config& grp, int s) {
  stream_config& st = grp.stream[s];
  take_preferred_picture(st);
  apply_codec_choice(grp, st, s);
  // Multicast and SRT are fed from the TS output.
  if (st.multicast_enable || st.srt_enable || st.srt_publish_enable) st.http_ts_enable = 1;
  // Only reset_run_time_members sets flv_in_use back to 0, so it stays on across later passes.
  if (st.http_flv_enable || st.rtmp_enable || st.rtmp_publish_enable) c.flv_in_use = 1;
  fit_picture_to_input(grp, st, s);
  normalize_rate_control(c, grp, st);
  // The swap comes after the size is fitted to the input, so odd rotations exchange the final
  // width and height.
  if (grp.vi_rotate % 2 == 1) std::swap(st.venc_width, st.venc_height);
  restrict_outputs_by_codec(c, st);
  decide_idle(grp, st, s);
  if (st.srt_key_enable != 1) st.srt_key_enable = 0;
  for (auto& osd : st.osd) normalize_overlay(osd);
}

void normalize_group(app_config& c, group_config& grp) {
  normalize_audio(grp);
  normalize_capture(grp);
  normalize_gb28181(grp);
  // The streams come last because they read the capture size, audio bitrate and GB28181 fields
  // settled above.
  for (int s = 0; s < 2; ++s) normalize_stream(c, grp, s);
}

}  // namespace

void normalize_config() {
  // The settings lock keeps a writer's changes, the normalising and the save from interleaving
  // with another writer's.
  std::lock_guard<std::recursive_mutex> hold(config_mutex());
  normalize_globals(config);
  for (auto& grp : config.group) normalize_group(config, grp);
}
