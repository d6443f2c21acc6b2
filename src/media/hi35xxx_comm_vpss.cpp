/*
 * Creates and starts the VPSS group for one input. It creates the group with a fixed maximum size,
 * applies image tuning and the crop window from the settings, sets and enables chn_count channels
 * with borders off, and then starts the group. Stop works in reverse, stopping the group,
 * disabling the channels and destroying the group; it carries on past failures and returns -1 if
 * any step failed. compute_vpss_crop calculates the crop rectangle without calling the SDK.
 */
#include "media/hi35xxx_comm_vpss.h"

#include "media/hi35xxx_comm_sys.h"

namespace {

int32_t create_group(int group) {
  vpss_grp_attr attr{};
  // 1200 is also the height to which apply_format_report clamps reported inputs.
  attr.max_width = 1920;
  attr.max_height = 1200;
  attr.pix_format = pixel_format_yuv420_sp;
  attr.ie_enable = 1;
  attr.die_mode = 1;
  const int32_t ret = HI_MPI_VPSS_CreateGrp(group, &attr);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VPSS_CreateGrp failed with %#x!", ret);
    return -1;
  }
  return 0;
}

// Image tuning from the settings; the SDK's other parameters stay as they are.
void set_group_param(int group, const app_config& cfg) {
  vpss_grp_param param{};
  int32_t ret = HI_MPI_VPSS_GetGrpParam(group, &param);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VPSS_GetGrpParam failed with %#x", ret);
    return;
  }
  param.contrast = cfg.vpss_contrast;
  param.ie_strength = cfg.vpss_ie_strength;
  param.sf_strength = cfg.vpss_sf_strength;
  param.tf_strength = cfg.vpss_tf_strength;
  param.cf_strength = cfg.vpss_cf_strength;
  param.ctf_strength = cfg.vpss_ctf_strength;
  ret = HI_MPI_VPSS_SetGrpParam(group, &param);
  if (ret != HI_SUCCESS) MEDIA_LOG("HI_MPI_VPSS_SetGrpParam failed with %#x", ret);
}

// The rectangle is sent even when cropping is disabled; it then goes with enable 0. Failures are
// logged only.
void set_group_crop(int group, const group_config& input) {
  const vpss_crop_info crop = compute_vpss_crop(input);
  int32_t ret = HI_MPI_VPSS_SetGrpCrop(group, &crop);
  if (ret != HI_SUCCESS) MEDIA_LOG("HI_MPI_VPSS_SetGrpCrop %#x", ret);
  vpss_crop_info applied{};
  ret = HI_MPI_VPSS_GetGrpCrop(group, &applied);
  if (ret != HI_SUCCESS) MEDIA_LOG("HI_MPI_VPSS_GetGrpCrop %#x", ret);
}

int32_t enable_channel(int group, int chn) {
  vpss_chn_attr attr{};
  attr.sp_enable = 0;
  attr.uv_invert = 0;
  attr.border_enable = 0;
  for (uint32_t& width : attr.border_width) width = 2;
  attr.border_color = 0x00FF00;
  int32_t ret = HI_MPI_VPSS_SetChnAttr(group, chn, &attr);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VPSS_SetChnAttr failed with %#x", ret);
    return -1;
  }
  ret = HI_MPI_VPSS_EnableChn(group, chn);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VPSS_EnableChn failed with %#x", ret);
    return -1;
  }
  return 0;
}

}  // namespace

vpss_crop_info compute_vpss_crop(const group_config& input) {
  // x and y are rounded down to even and reset to 0 when they lie outside the capture, while width
  // and height are rounded down to multiples of 4. A width or height of 0 to 3 extends to the
  // right or bottom edge, and a result of 0 falls back to 320 or 240. Example: capture 1920x1080
  // with crop x 101, y 0, width 0, height 1082 gives x 100, width 1820, height 1080.
  uint32_t x = input.vi_crop_x & ~1u;
  if (x >= input.vi_cap_width) x = 0;
  uint32_t y = input.vi_crop_y & ~1u;
  if (y >= input.vi_cap_height) y = 0;
  uint32_t width = input.vi_crop_width > 3 ? (input.vi_crop_width & ~3u) : input.vi_cap_width - x;
  if (width == 0) width = 320;
  uint32_t height = input.vi_crop_height & ~3u;
  if (height == 0) height = input.vi_cap_height - y;
  if (height == 0) height = 240;

  vpss_crop_info crop{};
  crop.enable = input.vi_crop_enable ? 1 : 0;
  crop.coordinate = vpss_crop_absolute;
  crop.rect = sdk_rect{static_cast<int32_t>(x), static_cast<int32_t>(y), width, height};
  return crop;
}

int32_t HI35XXX_COMM_VPSS_Start(int group, int chn_count, group_config& input, app_config& cfg) {
  if (create_group(group) != 0) return -1;
  set_group_param(group, cfg);
  set_group_crop(group, input);
  // A failing channel ends the start at once, and the group and any earlier channels stay as
  // created.
  for (int chn = 0; chn < chn_count; ++chn) {
    if (enable_channel(group, chn) != 0) return -1;
  }
  const int32_t ret = HI_MPI_VPSS_StartGrp(group);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VPSS_StartGrp failed with %#x", ret);
    return -1;
  }
  return 0;
}

int32_t HI35XXX_COMM_VPSS_Stop(int group, int chn_count) {
  int32_t result = 0;
  int32_t ret = HI_MPI_VPSS_StopGrp(group);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("failed with %#x!", ret);
    result = -1;
  }
  for (int chn = 0; chn < chn_count; ++chn) {
    ret = HI_MPI_VPSS_DisableChn(group, chn);
    if (ret != HI_SUCCESS) {
      MEDIA_LOG("failed with %#x!", ret);
      result = -1;
    }
  }
  ret = HI_MPI_VPSS_DestroyGrp(group);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("failed with %#x!", ret);
    result = -1;
  }
  return result;
}

int32_t HI35XXX_COMM_Vpss_BindVpss(int src_grp, int src_chn, int dst_grp, int dst_chn) {
  // Chains one VPSS group's output channel into another group's input.
  const int32_t ret = media_bind(mod_vpss, src_grp, src_chn, mod_vpss, dst_grp, dst_chn);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("failed with %#x!", ret);
    return -1;
  }
  return 0;
}
