/*
 * Builds encoder-channel attributes from the stream and app settings, creates the channel through
 * the SDK, tunes it, starts picture reception, and binds encoder channels to VPSS outputs.
 * HI35XXX_COMM_VENC_Start runs fill_venc_chn_attr, then CreateChn, then the optional super-frame
 * setup, SetRcParam, set_vui and SetSliceSplit, and finally StartRecvPic. Each tuning step reads
 * the channel's current SDK values, changes some fields and writes them back, so it must come
 * after CreateChn. The helpers without an SDK call compute values only. SetRcParam and
 * SetSliceSplit write their clamped limits back into the shared app_config.
 */
#include "media/hi35xxx_comm_venc.h"

#include "media/hi35xxx_comm_sys.h"

#include <algorithm>
#include <limits>

namespace {

bool is_h264(uint32_t codec) { return codec == payload_h264; }
bool is_h265(uint32_t codec) { return codec == payload_h265; }

void fill_h26x_rc(uint32_t rc_mode, const stream_config& stream, const app_config& cfg, bool h265,
                  venc_rc_attr& rc) {
  rc.gop = stream.venc_gop;
  if (rc_mode == 4) {
    rc.rc_mode = h265 ? venc_rc_h265_fixqp : venc_rc_h264_fixqp;
    rc.i_qp = cfg.i_qp;
    rc.p_qp = cfg.p_qp;
    if (h265) rc.b_qp = 25;
    return;
  }
  rc.stat_time = 1;
  rc.bitrate = stream.venc_bitrate;
  if (rc_mode == 0) {
    rc.rc_mode = h265 ? venc_rc_h265_cbr : venc_rc_h264_cbr;
    rc.fluctuate_level = 1;
  } else {
    rc.rc_mode = h265 ? venc_rc_h265_avbr : venc_rc_h264_avbr;
  }
}

// Uses the same mode mapping as fill_h26x_rc. Mode 4 fixes the quality factor at 90, 0 is CBR, and
// 1 is VBR with quality bounded between 60 and 95. No GOP is set for MJPEG.
void fill_mjpeg_rc(uint32_t rc_mode, const stream_config& stream, venc_rc_attr& rc) {
  if (rc_mode == 4) {
    rc.rc_mode = venc_rc_mjpeg_fixqp;
    rc.qfactor = 90;
    return;
  }
  rc.stat_time = 1;
  rc.bitrate = stream.venc_bitrate;
  if (rc_mode == 0) {
    rc.rc_mode = venc_rc_mjpeg_cbr;
    rc.fluctuate_level = 1;
  } else {
    rc.rc_mode = venc_rc_mjpeg_vbr;
    rc.max_qfactor = 95;
    rc.min_qfactor = 60;
  }
}

// Does a read-modify-write of the channel's VUI, so fields that apply_h264_vui or apply_h265_vui
// leave alone keep the SDK's values. A failed read skips the write. Only H.264 and H.265 channels
// are touched, and errors are logged but not returned.
void set_vui(int chn, const stream_config& stream, const app_config& cfg) {
  if (is_h264(stream.venc_codec)) {
    venc_h264_vui vui{};
    int32_t ret = HI_MPI_VENC_GetH264Vui(chn, &vui);
    if (ret != HI_SUCCESS) {
      MEDIA_LOG("HI_MPI_VENC_GetH264Vui err 0x%x", ret);
      return;
    }
    apply_h264_vui(stream, cfg, vui);
    ret = HI_MPI_VENC_SetH264Vui(chn, &vui);
    if (ret != HI_SUCCESS) MEDIA_LOG("HI_MPI_VENC_SetH264Vui err 0x%x", ret);
  } else if (is_h265(stream.venc_codec)) {
    venc_h265_vui vui{};
    int32_t ret = HI_MPI_VENC_GetH265Vui(chn, &vui);
    if (ret != HI_SUCCESS) {
      MEDIA_LOG("HI_MPI_VENC_GetH265Vui err 0x%x", ret);
      return;
    }
    apply_h265_vui(stream, vui);
    ret = HI_MPI_VENC_SetH265Vui(chn, &vui);
    if (ret != HI_SUCCESS) MEDIA_LOG("HI_MPI_VENC_SetH265Vui err 0x%x", ret);
  }
}

}  // namespace

uint32_t venc_buffer_size(uint32_t width, uint32_t height) {
  // Example: 1920x1080 gives 4,147,200 bytes, which is already a multiple of 64. The product is
  // taken in 64 bits before rounding, then truncated back to 32.
  return static_cast<uint32_t>((uint64_t(width) * height * 2 + 63) & ~uint64_t(63));
}

int32_t fill_venc_chn_attr(const group_config& input, const stream_config& stream, const app_config& cfg,
                           venc_chn_attr& attr) {
  const uint32_t codec = stream.venc_codec;
  // The codec is checked before the mode, so an unknown codec reports venc_err_not_support even
  // when the mode is also bad.
  if (!is_h264(codec) && !is_h265(codec) && codec != payload_mjpeg && codec != payload_jpeg)
    return venc_err_not_support;
  const uint32_t rc_mode = stream.venc_rc_mode;
  if (rc_mode != 0 && rc_mode != 1 && rc_mode != 4) return -1;

  // The reset keeps fields from any earlier contents of attr out of the new channel, and leaves rc
  // all zero for JPEG.
  attr = venc_chn_attr{};
  attr.venc.type = codec;
  attr.venc.max_width = stream.venc_width;
  attr.venc.max_height = stream.venc_height;
  attr.venc.buf_size = venc_buffer_size(stream.venc_width, stream.venc_height);
  // Only H.264 carries the configured profile; every other codec gets profile 0.
  attr.venc.profile = is_h264(codec) ? stream.venc_profile : 0;
  attr.venc.by_frame = 1;
  attr.venc.pic_width = stream.venc_width;
  attr.venc.pic_height = stream.venc_height;
  if (codec == payload_jpeg) return 0;  // a still-picture channel has no rate control

  attr.rc.src_frame_rate = input.vi_cap_framerate;
  // The output rate never exceeds the input rate: a 60 fps stream on a 30 fps input gets 30.
  attr.rc.dst_frame_rate = std::min(stream.venc_framerate, input.vi_cap_framerate);
  if (codec == payload_mjpeg)
    fill_mjpeg_rc(rc_mode, stream, attr.rc);
  else
    fill_h26x_rc(rc_mode, stream, cfg, is_h265(codec), attr.rc);
  return 0;
}

void clamp_qp_limits(app_config& cfg) {
  if (cfg.max_qp > 45) cfg.max_qp = 45;
  if (cfg.min_qp < 5) cfg.min_qp = 5;
}

// rc_mode here is the SDK rate-control code read from the channel, not the 0/1/4 setting. CBR
// takes its QP bounds from app_config and AVBR from the stream. The I-frame bounds copy the
// P-frame bounds, and fixed-QP and other codes leave param unchanged.
void apply_rc_param(uint32_t rc_mode, const stream_config& stream, const app_config& cfg, venc_rc_param& param) {
  switch (rc_mode) {
    case venc_rc_h264_cbr:
    case venc_rc_h265_cbr:
      param.min_iprop = 5;
      param.max_qp = param.max_i_qp = cfg.max_qp;
      param.min_qp = param.min_i_qp = cfg.min_qp;
      break;
    case venc_rc_h264_avbr:
    case venc_rc_h265_avbr:
      param.max_qp = param.max_i_qp = stream.venc_max_qp;
      param.min_qp = param.min_i_qp = stream.venc_min_qp;
      break;
    case venc_rc_mjpeg_cbr:
      param.max_qfactor = 95;
      param.min_qfactor = 60;
      break;
    default:
      break;
  }
}

uint32_t super_frame_i_threshold(uint32_t bitrate_kbps, uint32_t framerate, uint32_t gop) {
  // Example: 4000 kbps at 25 fps gives 160,000 bits a frame, and with GOP 50 the threshold is
  // 8,000,000 bits.
  const uint64_t per_frame = uint64_t(bitrate_kbps) * 1000 / std::max<uint32_t>(framerate, 1);
  const uint64_t bits = per_frame * gop;
  return static_cast<uint32_t>(std::min<uint64_t>(bits, std::numeric_limits<uint32_t>::max()));
}

void clamp_slice_split_size(const stream_config& stream, app_config& cfg) {
  // Example: 1280x720 gives 691,200, which replaces a configured 1,000,000 but not 500,000.
  // Pictures whose value is 2048 or less, such as 64x32 giving 1536, never change the setting.
  const uint64_t v = uint64_t(stream.venc_width) * stream.venc_height * 3 / 4;
  if (v > 2048 && v < cfg.slice_split_size) cfg.slice_split_size = static_cast<uint32_t>(v);
}

void apply_h264_vui(const stream_config& stream, const app_config& cfg, venc_h264_vui& vui) {
  vui.aspect_ratio_info_present = 1;
  vui.aspect_ratio_idc = 1;
  vui.sar_width = 1;
  vui.sar_height = 1;
  // A square ratio stays at idc 1. Only a present, nonzero, non-square configured ratio switches
  // to idc 255.
  if (cfg.sar_present && cfg.sar_width && cfg.sar_height && !(cfg.sar_width == 1 && cfg.sar_height == 1)) {
    vui.aspect_ratio_idc = 255;  // explicit SAR
    vui.sar_width = cfg.sar_width;
    vui.sar_height = cfg.sar_height;
  }
  vui.timing_info_present = stream.venc_framerate ? 1 : 0;
  if (vui.timing_info_present) {
    vui.fixed_frame_rate = 1;
    vui.num_units_in_tick = 1;
    vui.time_scale = 2 * stream.venc_framerate;  // two ticks a frame
  }
  vui.video_full_range = 0;
}

void apply_h265_vui(const stream_config& stream, venc_h265_vui& vui) {
  vui.timing_info_present = stream.venc_framerate ? 1 : 0;
  if (vui.timing_info_present) {
    vui.num_units_in_tick = 1;
    // H.265 uses one tick a frame here, unlike the H.264 path: 30 fps gives time_scale 30.
    vui.time_scale = stream.venc_framerate;
  }
  vui.video_full_range = 0;
}

// Accepts any H.264 or H.265 code from CBR through QVBR, which assumes each codec's codes are
// contiguous, plus MJPEG CBR and VBR. Fixed-QP MJPEG and JPEG return false unchanged. Only attr is
// modified; the SDK is not called.
bool apply_rate_change(const stream_config& stream, venc_chn_attr& attr) {
  const uint32_t code = attr.rc.rc_mode;
  const bool h26x = (code >= venc_rc_h264_cbr && code <= venc_rc_h264_qvbr) ||
                    (code >= venc_rc_h265_cbr && code <= venc_rc_h265_qvbr);
  const bool mjpeg = code == venc_rc_mjpeg_cbr || code == venc_rc_mjpeg_vbr;
  if (!h26x && !mjpeg) return false;
  // The new rate is taken as given here, without the min with the input rate that
  // fill_venc_chn_attr applies.
  attr.rc.dst_frame_rate = stream.venc_framerate;
  attr.rc.bitrate = stream.venc_bitrate;
  return true;
}

// Reads the channel attributes for the SDK rate-control code and reads the current RC parameters,
// so untouched fields keep the SDK's values. Because clamp_qp_limits changes cfg itself, the
// clamped limits persist for later calls.
int32_t SetRcParam(int chn, stream_config& stream, app_config& cfg) {
  venc_chn_attr attr{};
  int32_t ret = HI_MPI_VENC_GetChnAttr(chn, &attr);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VENC_GetChnAttr err 0x%x", ret);
    return -1;
  }
  venc_rc_param param{};
  ret = HI_MPI_VENC_GetRcParam(chn, &param);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VENC_GetRcParam err 0x%x", ret);
    return -1;
  }
  clamp_qp_limits(cfg);
  apply_rc_param(attr.rc.rc_mode, stream, cfg, param);
  ret = HI_MPI_VENC_SetRcParam(chn, &param);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VENC_SetRcParam err 0x%x", ret);
    return -1;
  }
  return 0;
}

// Start calls this only for CBR with auto_super_frame_reencode set. A failed read still leads to a
// write from a zeroed record, and the function returns 0 whatever the SDK reports.
int32_t SetSuperFrame(int chn, stream_config& stream) {
  venc_super_frame_cfg super{};
  int32_t ret = HI_MPI_VENC_GetSuperFrameCfg(chn, &super);
  if (ret != HI_SUCCESS) MEDIA_LOG("HI_MPI_VENC_GetSuperFrameCfg [%d] faild with %#x!", chn, ret);
  super.mode = 2;  // re-encode an oversized I frame
  super.i_bits_threshold = super_frame_i_threshold(stream.venc_bitrate, stream.venc_framerate, stream.venc_gop);
  ret = HI_MPI_VENC_SetSuperFrameCfg(chn, &super);
  if (ret != HI_SUCCESS) MEDIA_LOG("HI_MPI_VENC_SetSuperFrameCfg [%d] faild with %#x!", chn, ret);
  return 0;
}

int32_t SetSliceSplit(int chn, stream_config& stream, app_config& cfg) {
  // The clamp happens first, so cfg keeps the lowered size even when the codec is rejected just
  // below.
  clamp_slice_split_size(stream, cfg);
  const bool h265 = is_h265(stream.venc_codec);
  if (!is_h264(stream.venc_codec) && !h265) return venc_err_not_support;
  venc_slice_split split{};
  int32_t ret = h265 ? HI_MPI_VENC_GetH265SliceSplit(chn, &split) : HI_MPI_VENC_GetH264SliceSplit(chn, &split);
  if (ret != HI_SUCCESS) {
    if (h265)
      MEDIA_LOG("HI_MPI_VENC_GetH265SliceSplit [%d] faild with %#x!", chn, ret);
    else
      MEDIA_LOG("HI_MPI_VENC_GetH264SliceSplit [%d] faild with %#x!", chn, ret);
    return ret;
  }
  split.enable = cfg.slice_split_enable != 0;
  split.split_mode = 0;
  split.slice_size = cfg.slice_split_size;
  ret = h265 ? HI_MPI_VENC_SetH265SliceSplit(chn, &split) : HI_MPI_VENC_SetH264SliceSplit(chn, &split);
  if (ret != HI_SUCCESS) {
    if (h265)
      MEDIA_LOG("HI_MPI_VENC_SetH265SliceSplit [%d] faild with %#x!", chn, ret);
    else
      MEDIA_LOG("HI_MPI_VENC_SetH264SliceSplit [%d] faild with %#x!", chn, ret);
    return ret;
  }
  return 0;
}

int32_t HI35XXX_COMM_VENC_Start(int chn, group_config& input, stream_config& stream, app_config& cfg) {
  // This value is computed only for the log line; fill_venc_chn_attr derives the same value again.
  const uint32_t dst_rate = std::min(stream.venc_framerate, input.vi_cap_framerate);
  MEDIA_LOG("vi:%d -> venc:%d, bitrate:%d", input.vi_cap_framerate, dst_rate, stream.venc_bitrate);
  venc_chn_attr attr{};
  int32_t ret = fill_venc_chn_attr(input, stream, cfg, attr);
  if (ret != 0) return ret;
  ret = HI_MPI_VENC_CreateChn(chn, &attr);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VENC_CreateChn [%d] faild with %#x!", chn, ret);
    return ret;
  }
  // The results of the tuning steps are ignored. A failure is logged inside the step, and the
  // channel still starts with whatever values the SDK held for that part.
  if (stream.venc_rc_mode == 0 && cfg.auto_super_frame_reencode) SetSuperFrame(chn, stream);
  SetRcParam(chn, stream, cfg);
  set_vui(chn, stream, cfg);
  SetSliceSplit(chn, stream, cfg);
  // If this fails, the channel stays created and the caller gets -1.
  ret = HI_MPI_VENC_StartRecvPic(chn);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VENC_StartRecvPic faild with%#x!", ret);
    return -1;
  }
  return 0;
}

int32_t HI35XXX_COMM_VENC_Stop(int chn) {
  int32_t ret = HI_MPI_VENC_StopRecvPic(chn);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VENC_StopRecvPic vechn[%d] failed with %#x!", chn, ret);
    return -1;
  }
  ret = HI_MPI_VENC_DestroyChn(chn);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VENC_DestroyChn vechn[%d] failed with %#x!", chn, ret);
    return -1;
  }
  return 0;
}

int32_t HI35XXX_COMM_VENC_BindVpss(int venc_chn, int vpss_grp, int vpss_chn) {
  // VPSS is the source and the encoder the destination, always on encoder device 0.
  const int32_t ret = media_bind(mod_vpss, vpss_grp, vpss_chn, mod_venc, 0, venc_chn);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("failed with %#x!", ret);
    return -1;
  }
  return 0;
}

int32_t HI35XXX_COMM_VENC_UnBindVpss(int venc_chn, int vpss_grp, int vpss_chn) {
  const int32_t ret = media_unbind(mod_vpss, vpss_grp, vpss_chn, mod_venc, 0, venc_chn);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("failed with %#x!", ret);
    return -1;
  }
  return 0;
}
