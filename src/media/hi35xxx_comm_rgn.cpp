/*
 * Manages the ARGB1555 overlay regions drawn onto encoder channels. The group and slot decide both
 * the region handle and the encoder channel it attaches to. RgnCreate must run before RgnSetBitMap
 * has any effect, and RgnDestroy detaches a region before destroying it.
 */
#include "media/hi35xxx_comm_rgn.h"

#include "media/hi35xxx_comm_sys.h"

namespace {

constexpr int32_t rgn_err_unexist = sdk_error(sdk_mod_rgn, sdk_err_unexist);

mpp_chn venc_of(int group, int slot) { return mpp_chn{mod_venc, 0, rgn_venc_channel(group, slot)}; }

}  // namespace

// Each group has three handles: group 2, slot 1 gives 7.
uint32_t rgn_handle(int group, int slot) { return static_cast<uint32_t>(3 * group + slot); }

// Slots 0 and 1 map to channels 2·group and 2·group + 1. Slot 2 maps back to 2·group, so group 3
// slot 2 shares channel 6 with slot 0.
int rgn_venc_channel(int group, int slot) { return slot < 2 ? 2 * group + slot : 2 * group + slot - 2; }

int RgnCreate(int group, int slot, uint32_t width, uint32_t height, uint32_t fg_alpha, uint32_t layer, int32_t x,
              int32_t y) {
  const uint32_t handle = rgn_handle(group, slot);
  rgn_attr attr{};
  attr.type = rgn_overlay;
  attr.pix_format = pixel_format_argb1555;
  // Clearing the low bit rounds down to even: a width of 101 becomes 100.
  attr.size = sdk_size{width & ~1u, height & ~1u};
  attr.bg_color = 0;
  int32_t ret = HI_MPI_RGN_Create(handle, &attr);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_RGN_Create (%d)(%dx%d) failed with %#x!", handle, attr.size.width, attr.size.height, ret);
    return -1;
  }
  rgn_chn_attr chn_attr{};
  chn_attr.show = 1;
  chn_attr.type = rgn_overlay;
  // Integer division truncates toward zero: 7 gives 4 and -7 gives -4.
  chn_attr.x = x / 4 * 4;
  chn_attr.y = y / 4 * 4;
  chn_attr.fg_alpha = fg_alpha;
  chn_attr.bg_alpha = 0;  // pixels without the alpha bit stay invisible
  chn_attr.layer = layer;
  const mpp_chn chn = venc_of(group, slot);
  ret = HI_MPI_RGN_AttachToChn(handle, &chn, &chn_attr);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_RGN_AttachToChn (%d) failed with %#x!", handle, ret);
    // Destroying the region keeps its handle free, so a later RgnCreate for this slot can succeed.
    HI_MPI_RGN_Destroy(handle);
    return -1;
  }
  return 0;
}

int RgnDestroy(int group, int slot) {
  const uint32_t handle = rgn_handle(group, slot);
  const mpp_chn chn = venc_of(group, slot);
  // A failed detach returns -1 without logging and leaves the region in place.
  if (HI_MPI_RGN_DetachFromChn(handle, &chn) != HI_SUCCESS) return -1;
  const int32_t ret = HI_MPI_RGN_Destroy(handle);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_RGN_Destroy (%d) failed with %#x", handle, ret);
    return -1;
  }
  return 0;
}

int RgnSetBitMap(int group, int slot, uint32_t width, uint32_t height, const void* pixels) {
  const uint32_t handle = rgn_handle(group, slot);
  rgn_attr attr{};
  // The attribute query only probes whether the region exists. Any error other than "does not
  // exist" still goes on to the bitmap call.
  if (HI_MPI_RGN_GetAttr(handle, &attr) == rgn_err_unexist) return 0;
  rgn_bitmap bitmap{};
  bitmap.pix_format = pixel_format_argb1555;
  // The bitmap size is passed as given and is not rounded like the region size.
  bitmap.width = width;
  bitmap.height = height;
  bitmap.data = pixels;
  const int32_t ret = HI_MPI_RGN_SetBitMap(handle, &bitmap);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_RGN_SetBitMap(%d) failed with %#x, %p!", handle, ret, pixels);
    return -1;
  }
  return 0;
}
