/*
 * Starts and stops a group's video input. The device attributes come from a fixed template plus a
 * component mask chosen per device, and one channel then gets its capture rectangle, output size,
 * scan mode and field selection from plan_vi_capture. Group g uses device g and, through
 * vi_channel_of, VI channel g times 4, and that channel is bound to VPSS group g, channel 0. The
 * device must start before the channel, and Stop disables the channel before the device.
 */
#include "media/hi35xxx_comm_vi.h"

#include "media/hi35xxx_comm_sys.h"

#include <cstring>

namespace {

// Device attributes every input starts from (BT.1120 style, 1920 x 1080 active).
constexpr int32_t dev_attr_template[28] = {
    0, 0, 0x00FF0000, 0, 2, -1, -1, -1, -1, 1, 1, 0, 0, 0,
    0, 0, 0, 1920, 0, 0, 1080, 0, 0, 0, 0, 0, 0, 0,
};
// StartDev copies the template into vi_dev_attr with memcpy, so the array must match the record's
// size exactly.
static_assert(sizeof(dev_attr_template) == sizeof(vi_dev_attr), "template covers the record");

}  // namespace

void GetViLayout(vi_layout& layout) { layout = vi_layout{{8, 1, 8, 4}}; }

int32_t vi_channel_of(int group) {
  vi_layout layout{};
  GetViLayout(layout);
  // Example: group 2 uses VI channel 8.
  return group * layout.values[3];
}

void HI35XXX_COMM_VI_SetMask(int32_t dev, vi_dev_attr& attr) {
  attr.comp_mask[0] = (dev % 2) ? 0xFF000000u : 0x00FF0000u;
  attr.comp_mask[1] = 0;
}

int32_t HI35XXX_COMM_VI_StartDev(int32_t dev) {
  vi_dev_attr attr{};
  // Every device starts from the same template and only the component masks are then changed.
  std::memcpy(&attr, dev_attr_template, sizeof attr);
  HI35XXX_COMM_VI_SetMask(dev, attr);
  int32_t ret = HI_MPI_VI_SetDevAttr(dev, &attr);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VI_SetDevAttr %d failed with %#x!", dev, ret);
    return -1;
  }
  ret = HI_MPI_VI_EnableDev(dev);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VI_EnableDev failed with %#x!", ret);
    return -1;
  }
  return 0;
}

int32_t HI35XXX_COMM_VI_StartChn(int32_t chn, const sdk_rect& cap_rect, const sdk_size& dest_size,
                                 int32_t scan_mode, int32_t rotate, uint32_t flip_mirror, int32_t cap_sel) {
  vi_chn_attr attr{};
  attr.cap_rect = cap_rect;
  attr.dest_size = dest_size;
  attr.cap_sel = cap_sel;
  attr.scan_mode = scan_mode;
  attr.pix_format = pixel_format_yuv420_sp;
  // A flip_mirror value outside 1 to 3, including 0, leaves both mirror and flip off.
  attr.mirror = (flip_mirror == 1 || flip_mirror == 3) ? 1 : 0;
  attr.flip = (flip_mirror == 2 || flip_mirror == 3) ? 1 : 0;
  attr.src_frame_rate = -1;
  attr.dst_frame_rate = -1;
  int32_t ret = HI_MPI_VI_SetChnAttr(chn, &attr);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("failed with %#x!", ret);
    return -1;
  }
  if (rotate != 0) {
    ret = HI_MPI_VI_SetRotate(chn, rotate);
    if (ret != HI_SUCCESS) {
      MEDIA_LOG("HI_MPI_VI_SetRotate failed with %#x!", ret);
      return -1;
    }
  }
  ret = HI_MPI_VI_EnableChn(chn);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("failed with %#x!", ret);
    return -1;
  }
  return 0;
}

// Progressive input captures the full rectangle at full size with both fields. For interlaced
// input, interlaced_only_bottom halves the output height and takes the bottom field.
// field_to_frame is applied after that: it halves the capture height and switches back to
// progressive with both fields, but keeps any halved output height. Example: 1920x1080 interlaced
// with both flags gives capture 1920x540, output 1920x540, progressive.
vi_capture_plan plan_vi_capture(const group_config& input, const app_config& cfg) {
  vi_capture_plan plan{};
  plan.cap_rect = sdk_rect{static_cast<int32_t>(input.vi_cap_x), static_cast<int32_t>(input.vi_cap_y),
                           input.vi_cap_width, input.vi_cap_height};
  plan.dest_size = sdk_size{input.vi_cap_width, input.vi_cap_height};
  plan.scan_mode = vi_scan_progressive;
  plan.cap_sel = vi_capsel_both;
  if (input.vi_cap_interlaced == 0) return plan;
  plan.scan_mode = vi_scan_interlaced;
  if (cfg.interlaced_only_bottom) {
    plan.dest_size.height /= 2;
    plan.cap_sel = vi_capsel_bottom;
  }
  if (cfg.field_to_frame) {  // one field captured as a progressive frame
    plan.cap_rect.height /= 2;
    plan.cap_sel = vi_capsel_both;
    plan.scan_mode = vi_scan_progressive;
  }
  return plan;
}

int32_t HI35XXX_COMM_VI_Start(int group, group_config& input, app_config& cfg) {
  // The device number is the group number itself.
  int32_t ret = HI35XXX_COMM_VI_StartDev(group);
  if (ret != 0) {
    MEDIA_LOG("HI35XXX_COMM_VI_StartDev %d failed with %#x", group, ret);
    return -1;
  }
  const vi_capture_plan plan = plan_vi_capture(input, cfg);
  ret = HI35XXX_COMM_VI_StartChn(vi_channel_of(group), plan.cap_rect, plan.dest_size, plan.scan_mode,
                                 static_cast<int32_t>(input.vi_rotate), input.vi_flip_mirror, plan.cap_sel);
  if (ret != 0) {
    MEDIA_LOG("call HI35XXX_COMM_VI_StarChn failed with %#x", ret);
    return -1;
  }
  return 0;
}

int32_t HI35XXX_COMM_VI_Stop(int group) {
  const int32_t chn = vi_channel_of(group);
  int32_t ret = HI_MPI_VI_DisableChn(chn);
  if (ret != HI_SUCCESS) {
    // A channel still showing its user picture refuses; clear it and retry.
    MEDIA_LOG("HI_MPI_VI_DisableChn %d failed with %#x", chn, ret);
    HI_MPI_VI_DisableUserPic(chn);
    // The result of the retry is not checked, and disabling the device still goes ahead.
    HI_MPI_VI_DisableChn(chn);
  }
  // The return value reflects only the device disable, not the channel.
  ret = HI_MPI_VI_DisableDev(group);
  if (ret != HI_SUCCESS) MEDIA_LOG("HI_MPI_VI_DisableDev %d failed with %#x", group, ret);
  return ret;
}

int32_t HI35XXX_COMM_VI_BindVpss(int group) {
  // VI device 0 with the group's channel feeds VPSS group `group`, channel 0.
  const int32_t ret = media_bind(mod_vi, 0, vi_channel_of(group), mod_vpss, group, 0);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("failed with %#x!", ret);
    return -1;
  }
  return 0;
}

int32_t HI35XXX_COMM_VI_UnBindVpss(int group) {
  const int32_t ret = media_unbind(mod_vi, 0, vi_channel_of(group), mod_vpss, group, 0);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("failed with %#x!", ret);
    return -1;
  }
  return 0;
}
