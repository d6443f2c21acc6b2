// VPSS of the stand-in: groups with their parameters and crop, channels with
// their attributes and mode. The encoders read crop and size from here.
#include "platform/media_sdk/sdk_state.h"

#include <mutex>

namespace sdk_sim {
namespace {

// Channel state kept inside its group, so creating or destroying a group resets its channels too.
struct vpss_channel {
  bool enabled = false;
  vpss_chn_attr attr{};
  vpss_chn_mode mode{};
};

// exists is set only by HI_MPI_VPSS_CreateGrp; every other call checks it through check_grp.
struct vpss_group {
  bool exists = false;
  bool started = false;
  vpss_grp_attr attr{};
  vpss_grp_param param{};
  vpss_crop_info crop{};
  vpss_channel chns[max_vpss_chn];
};

std::mutex g_mutex;
vpss_group g_grps[max_vpss_grp];

// Parameters every newly created group starts with; HI_MPI_VPSS_SetGrpParam replaces them
// unchecked.
vpss_grp_param default_param() {
  vpss_grp_param p{};
  p.contrast = 8;
  p.ie_strength = 0;
  p.sf_strength = 32;
  p.tf_strength = 8;
  p.cf_strength = 8;
  p.ctf_strength = 4;
  p.cvbs_strength = 8;
  p.de_mode = 0;
  return p;
}

// Range first, then existence. The existence check reads shared state, so callers run it under
// g_mutex.
int32_t check_grp(int32_t grp) {
  if (grp < 0 || grp >= max_vpss_grp) return sdk_error(sdk_mod_vpss, sdk_err_invalid_dev);
  if (!g_grps[grp].exists) return sdk_error(sdk_mod_vpss, sdk_err_unexist);
  return 0;
}

// Channel range is checked before the group, so a bad channel is reported even for a missing
// group.
int32_t check_chn(int32_t grp, int32_t chn) {
  if (chn < 0 || chn >= max_vpss_chn) return sdk_error(sdk_mod_vpss, sdk_err_invalid_chn);
  return check_grp(grp);
}

}  // namespace

// Running needs the group created and started and the channel enabled. Width and height come only
// from user mode; in auto mode they stay as vpss_view{} leaves them.
bool vpss_channel_view(int grp, int chn, vpss_view& view) {
  if (grp < 0 || grp >= max_vpss_grp || chn < 0 || chn >= max_vpss_chn) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  const vpss_group& g = g_grps[grp];
  view = vpss_view{};
  view.running = g.exists && g.started && g.chns[chn].enabled;
  view.crop = g.crop.enable != 0;
  view.crop_rect = g.crop.rect;
  if (g.chns[chn].mode.mode == vpss_chn_mode_user) {
    view.width = g.chns[chn].mode.width;
    view.height = g.chns[chn].mode.height;
  }
  return true;
}

void vpss_reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& g : g_grps) g = vpss_group{};
}

}  // namespace sdk_sim

using namespace sdk_sim;

int32_t HI_MPI_VPSS_CreateGrp(int32_t grp, const vpss_grp_attr* attr) {
  if (auto code = enter(__func__, sdk_mod_vpss)) return *code;
  if (grp < 0 || grp >= max_vpss_grp) return sdk_error(sdk_mod_vpss, sdk_err_invalid_dev);
  if (!attr) return sdk_error(sdk_mod_vpss, sdk_err_null_ptr);
  // Maximum size must be 64 to 4096 on each side; checked before the lock because it needs no
  // shared state.
  if (attr->max_width < 64 || attr->max_height < 64 || attr->max_width > 4096 || attr->max_height > 4096)
    return sdk_error(sdk_mod_vpss, sdk_err_illegal_param);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_grps[grp].exists) return sdk_error(sdk_mod_vpss, sdk_err_exist);
  // Starts from a blank group so nothing from an earlier group at this index survives.
  g_grps[grp] = vpss_group{};
  g_grps[grp].exists = true;
  g_grps[grp].attr = *attr;
  g_grps[grp].param = default_param();
  return HI_SUCCESS;
}

int32_t HI_MPI_VPSS_DestroyGrp(int32_t grp) {
  if (auto code = enter(__func__, sdk_mod_vpss)) return *code;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (int32_t e = check_grp(grp)) return e;
  // Allowed while started; the group, its crop and its channels all return to blank.
  g_grps[grp] = vpss_group{};
  return HI_SUCCESS;
}

int32_t HI_MPI_VPSS_StartGrp(int32_t grp) {
  if (auto code = enter(__func__, sdk_mod_vpss)) return *code;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (int32_t e = check_grp(grp)) return e;
  // Starting does not depend on any channel being enabled; vpss_channel_view requires both.
  g_grps[grp].started = true;
  return HI_SUCCESS;
}

int32_t HI_MPI_VPSS_StopGrp(int32_t grp) {
  if (auto code = enter(__func__, sdk_mod_vpss)) return *code;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (int32_t e = check_grp(grp)) return e;
  g_grps[grp].started = false;
  return HI_SUCCESS;
}

int32_t HI_MPI_VPSS_GetGrpParam(int32_t grp, vpss_grp_param* param) {
  if (auto code = enter(__func__, sdk_mod_vpss)) return *code;
  if (!param) return sdk_error(sdk_mod_vpss, sdk_err_null_ptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (int32_t e = check_grp(grp)) return e;
  *param = g_grps[grp].param;
  return HI_SUCCESS;
}

int32_t HI_MPI_VPSS_SetGrpParam(int32_t grp, const vpss_grp_param* param) {
  if (auto code = enter(__func__, sdk_mod_vpss)) return *code;
  if (!param) return sdk_error(sdk_mod_vpss, sdk_err_null_ptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (int32_t e = check_grp(grp)) return e;
  g_grps[grp].param = *param;
  return HI_SUCCESS;
}

int32_t HI_MPI_VPSS_SetGrpCrop(int32_t grp, const vpss_crop_info* crop) {
  if (auto code = enter(__func__, sdk_mod_vpss)) return *code;
  if (!crop) return sdk_error(sdk_mod_vpss, sdk_err_null_ptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (int32_t e = check_grp(grp)) return e;
  const vpss_grp_attr& a = g_grps[grp].attr;
  // A disabled crop is stored without checking its rectangle.
  if (crop->enable) {
    const sdk_rect& r = crop->rect;
    // An enabled crop must be absolute, at least 16x16, and inside the group's maximum. Example:
    // with max width 1920, x 1600 and width 320 fits, but width 336 does not.
    bool inside = r.x >= 0 && r.y >= 0 && r.width >= 16 && r.height >= 16 && r.x + r.width <= a.max_width &&
                  r.y + r.height <= a.max_height;
    if (crop->coordinate != vpss_crop_absolute || !inside) return sdk_error(sdk_mod_vpss, sdk_err_illegal_param);
  }
  g_grps[grp].crop = *crop;
  return HI_SUCCESS;
}

int32_t HI_MPI_VPSS_GetGrpCrop(int32_t grp, vpss_crop_info* crop) {
  if (auto code = enter(__func__, sdk_mod_vpss)) return *code;
  if (!crop) return sdk_error(sdk_mod_vpss, sdk_err_null_ptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (int32_t e = check_grp(grp)) return e;
  *crop = g_grps[grp].crop;
  return HI_SUCCESS;
}

int32_t HI_MPI_VPSS_SetChnAttr(int32_t grp, int32_t chn, const vpss_chn_attr* attr) {
  if (auto code = enter(__func__, sdk_mod_vpss)) return *code;
  if (!attr) return sdk_error(sdk_mod_vpss, sdk_err_null_ptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (int32_t e = check_chn(grp, chn)) return e;
  // Stored without any check on its contents.
  g_grps[grp].chns[chn].attr = *attr;
  return HI_SUCCESS;
}

int32_t HI_MPI_VPSS_EnableChn(int32_t grp, int32_t chn) {
  if (auto code = enter(__func__, sdk_mod_vpss)) return *code;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (int32_t e = check_chn(grp, chn)) return e;
  g_grps[grp].chns[chn].enabled = true;
  return HI_SUCCESS;
}

int32_t HI_MPI_VPSS_DisableChn(int32_t grp, int32_t chn) {
  if (auto code = enter(__func__, sdk_mod_vpss)) return *code;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (int32_t e = check_chn(grp, chn)) return e;
  g_grps[grp].chns[chn].enabled = false;
  return HI_SUCCESS;
}

int32_t HI_MPI_VPSS_GetChnMode(int32_t grp, int32_t chn, vpss_chn_mode* mode) {
  if (auto code = enter(__func__, sdk_mod_vpss)) return *code;
  if (!mode) return sdk_error(sdk_mod_vpss, sdk_err_null_ptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (int32_t e = check_chn(grp, chn)) return e;
  *mode = g_grps[grp].chns[chn].mode;
  return HI_SUCCESS;
}

int32_t HI_MPI_VPSS_SetChnMode(int32_t grp, int32_t chn, const vpss_chn_mode* mode) {
  if (auto code = enter(__func__, sdk_mod_vpss)) return *code;
  if (!mode) return sdk_error(sdk_mod_vpss, sdk_err_null_ptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (int32_t e = check_chn(grp, chn)) return e;
  // User mode needs an even size of at least 32, within the group maximum, and semi-planar 4:2:0.
  // Example: at max 1280x720, 1280x720 passes but 1281x720 fails. Auto mode is stored as given,
  // and any other mode is refused.
  if (mode->mode == vpss_chn_mode_user) {
    const vpss_grp_attr& a = g_grps[grp].attr;
    bool size_ok = mode->width >= 32 && mode->height >= 32 && mode->width <= a.max_width &&
                   mode->height <= a.max_height && mode->width % 2 == 0 && mode->height % 2 == 0;
    if (!size_ok || mode->pix_format != pixel_format_yuv420_sp) return sdk_error(sdk_mod_vpss, sdk_err_illegal_param);
  } else if (mode->mode != vpss_chn_mode_auto) {
    return sdk_error(sdk_mod_vpss, sdk_err_illegal_param);
  }
  g_grps[grp].chns[chn].mode = *mode;
  return HI_SUCCESS;
}
