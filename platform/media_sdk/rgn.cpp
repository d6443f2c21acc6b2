// RGN of the stand-in: overlay regions, their attachments to encoder channels
// and their bitmaps, and the compositing of them into the encoders' pictures.
// A bitmap is converted to YUV once when it is set; compositing then only
// touches the pixels that show.
#include "platform/media_sdk/sdk_state.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace sdk_sim {
namespace {

// A channel that a region is attached to, with the attributes copied at attach time.
struct attachment {
  mpp_chn chn;
  rgn_chn_attr attr;
};

// bitmap stays null until SetBitMap, and a region without one is left out of every overlay list.
struct region {
  rgn_attr attr{};
  std::shared_ptr<const overlay_bitmap> bitmap;
  std::vector<attachment> attached;
};

// Guards g_regions and the revision counters. Compositing itself runs on snapshots, without this
// lock.
std::mutex g_mutex;
std::map<uint32_t, region> g_regions;
// Per encoder channel, the counter value of the last change that reached it, or 0 if none has.
// g_revision_counter only grows, so each change yields a new value.
uint64_t g_revision[max_venc_chn] = {};
uint64_t g_revision_counter = 0;

bool is_venc(const mpp_chn& c) { return c.mod_id == mod_venc && c.chn_id >= 0 && c.chn_id < max_venc_chn; }

// Gives every attached encoder channel a fresh revision. Attachments to other modules are skipped.
void touch(const region& r) {
  for (const auto& a : r.attached) {
    if (is_venc(a.chn)) g_revision[a.chn.chn_id] = ++g_revision_counter;
  }
}

// Widens 5 bits to 8 by repeating the top bits: 31 gives 248 | 7 = 255, and 16 gives 128 | 4 =
// 132.
uint8_t expand5(uint16_t bits) { return uint8_t((bits << 3) | (bits >> 2)); }

// Converts with the limited-range BT.601 integer formulas: white (255, 255, 255) gives Y = 16 +
// (56228 >> 8) = 235, with U and V at 128. Runs collect consecutive opaque pixels, so opaque
// columns 2, 3, 4 and 7 give [2, 5) and [7, 8).
std::shared_ptr<overlay_bitmap> convert_bitmap(const rgn_bitmap& b) {
  auto out = std::make_shared<overlay_bitmap>();
  out->width = b.width;
  out->height = b.height;
  size_t n = size_t(b.width) * b.height;
  out->y.resize(n);
  out->u.resize(n);
  out->v.resize(n);
  out->opaque.resize(n);
  out->runs.resize(b.height);
  const auto* px = static_cast<const uint16_t*>(b.data);
  out->argb.assign(px, px + n);
  for (uint32_t row = 0; row < b.height; ++row) {
    for (uint32_t col = 0; col < b.width; ++col) {
      size_t i = size_t(row) * b.width + col;
      uint16_t p = px[i];
      int r = expand5((p >> 10) & 31), g = expand5((p >> 5) & 31), bl = expand5(p & 31);
      out->y[i] = uint8_t(16 + ((66 * r + 129 * g + 25 * bl + 128) >> 8));
      out->u[i] = uint8_t(128 + ((-38 * r - 74 * g + 112 * bl + 128) >> 8));
      out->v[i] = uint8_t(128 + ((112 * r - 94 * g - 18 * bl + 128) >> 8));
      out->opaque[i] = (p & 0x8000) ? 1 : 0;
      // A run opens at an opaque pixel whose left neighbour is not opaque, and grows by one column
      // for each further opaque pixel.
      if (out->opaque[i] && (col == 0 || !out->opaque[i - 1])) out->runs[row].push_back({uint16_t(col), uint16_t(col)});
      if (out->opaque[i]) out->runs[row].back().second = uint16_t(col + 1);
    }
  }
  return out;
}

// Alpha is in 128ths, with rounding: over 235, under 16 and alpha 64 give (15040 + 1024 + 64) >> 7
// = 126.
uint8_t blend(uint8_t over, uint8_t under, uint32_t alpha) {
  return uint8_t((over * alpha + under * (128 - alpha) + 64) >> 7);
}

// Blends columns [begin, end) of one bitmap row onto the picture row py.
void blend_run(yuv_image& pic, const overlay_item& it, uint32_t row, uint32_t begin, uint32_t end, int py) {
  const overlay_bitmap& bm = *it.bitmap;
  // Clips the span to the picture's columns, so a bitmap hanging off either side draws only its
  // visible part.
  int x0 = std::max<int>(it.x + int(begin), 0);
  int x1 = std::min<int>(it.x + int(end), int(pic.width));
  for (int px = x0; px < x1; ++px) {
    size_t i = size_t(row) * bm.width + uint32_t(px - it.x);
    // Opaque pixels take fg_alpha and the rest take bg_alpha. A zero alpha leaves the picture
    // pixel as it is.
    uint32_t alpha = std::min<uint32_t>(bm.opaque[i] ? it.fg_alpha : it.bg_alpha, 128);
    if (alpha == 0) continue;
    uint8_t& y = pic.y[size_t(py) * pic.width + px];
    y = blend(bm.y[i], y, alpha);
    // Chroma is 4:2:0, so only the pixel at the even row and even column of each 2x2 block writes
    // U and V.
    if (px % 2 == 0 && py % 2 == 0) {
      size_t c = size_t(py / 2) * pic.chroma_width() + px / 2;
      pic.u[c] = blend(bm.u[i], pic.u[c], alpha);
      pic.v[c] = blend(bm.v[i], pic.v[c], alpha);
    }
  }
}

}  // namespace

overlay_list venc_overlays(int venc_chn) {
  overlay_list out;
  if (venc_chn < 0 || venc_chn >= max_venc_chn) return out;
  std::lock_guard<std::mutex> lock(g_mutex);
  out.revision = g_revision[venc_chn];
  for (const auto& [handle, r] : g_regions) {
    for (const auto& a : r.attached) {
      if (!is_venc(a.chn) || a.chn.chn_id != venc_chn || !a.attr.show || !r.bitmap) continue;
      out.items.push_back({a.attr.x, a.attr.y, a.attr.fg_alpha, a.attr.bg_alpha, a.attr.layer, r.bitmap});
    }
  }
  // The sort is stable, so within one layer the regions keep the ascending handle order of the
  // map.
  std::stable_sort(out.items.begin(), out.items.end(),
                   [](const overlay_item& a, const overlay_item& b) { return a.layer < b.layer; });
  return out;
}

// Draws items in list order, lowest layer first. With bg_alpha above 0 every pixel of a row is
// blended; otherwise only the opaque runs are, and with both alphas at 0 nothing is drawn.
void composite(yuv_image& pic, const overlay_list& overlays) {
  for (const auto& it : overlays.items) {
    const overlay_bitmap& bm = *it.bitmap;
    for (uint32_t row = 0; row < bm.height; ++row) {
      int py = it.y + int(row);
      // Rows above or below the picture are skipped here; columns are clipped in blend_run.
      if (py < 0 || py >= int(pic.height)) continue;
      if (it.bg_alpha > 0) {
        blend_run(pic, it, row, 0, bm.width, py);
      } else if (it.fg_alpha > 0) {
        for (const auto& run : bm.runs[row]) blend_run(pic, it, row, run.first, run.second, py);
      }
    }
  }
}

// Touches each region before clearing, so every encoder that showed an overlay sees a new
// revision.
void rgn_reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& [handle, r] : g_regions) touch(r);
  g_regions.clear();
}

}  // namespace sdk_sim

using namespace sdk_sim;

int32_t HI_MPI_RGN_Create(uint32_t handle, const rgn_attr* attr) {
  if (auto code = enter(__func__, sdk_mod_rgn)) return *code;
  if (!attr) return sdk_error(sdk_mod_rgn, sdk_err_null_ptr);
  // Handles run from 0 to 1023, and the size must be even and between 2 and 4096 in both
  // dimensions.
  if (handle >= max_region_handle) return sdk_error(sdk_mod_rgn, sdk_err_illegal_param);
  bool ok = attr->type == rgn_overlay && attr->pix_format == pixel_format_argb1555 && attr->size.width >= 2 &&
            attr->size.height >= 2 && attr->size.width <= 4096 && attr->size.height <= 4096 &&
            attr->size.width % 2 == 0 && attr->size.height % 2 == 0;
  if (!ok) return sdk_error(sdk_mod_rgn, sdk_err_illegal_param);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_regions.count(handle)) return sdk_error(sdk_mod_rgn, sdk_err_exist);
  g_regions[handle].attr = *attr;
  return HI_SUCCESS;
}

int32_t HI_MPI_RGN_Destroy(uint32_t handle) {
  if (auto code = enter(__func__, sdk_mod_rgn)) return *code;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_regions.find(handle);
  if (it == g_regions.end()) return sdk_error(sdk_mod_rgn, sdk_err_unexist);
  // Touches while the attachments still exist, so the channels they name learn of the removal.
  touch(it->second);
  g_regions.erase(it);
  return HI_SUCCESS;
}

int32_t HI_MPI_RGN_GetAttr(uint32_t handle, rgn_attr* attr) {
  if (auto code = enter(__func__, sdk_mod_rgn)) return *code;
  if (!attr) return sdk_error(sdk_mod_rgn, sdk_err_null_ptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_regions.find(handle);
  if (it == g_regions.end()) return sdk_error(sdk_mod_rgn, sdk_err_unexist);
  *attr = it->second.attr;
  return HI_SUCCESS;
}

int32_t HI_MPI_RGN_AttachToChn(uint32_t handle, const mpp_chn* chn, const rgn_chn_attr* attr) {
  if (auto code = enter(__func__, sdk_mod_rgn)) return *code;
  if (!chn || !attr) return sdk_error(sdk_mod_rgn, sdk_err_null_ptr);
  // Alphas are limited to 0..128, the scale that blend uses.
  if (attr->fg_alpha > 128 || attr->bg_alpha > 128 || attr->type != rgn_overlay)
    return sdk_error(sdk_mod_rgn, sdk_err_illegal_param);
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_regions.find(handle);
  if (it == g_regions.end()) return sdk_error(sdk_mod_rgn, sdk_err_unexist);
  // One attachment per channel: a match on module, device and channel gives the exist error.
  for (const auto& a : it->second.attached) {
    if (a.chn.mod_id == chn->mod_id && a.chn.dev_id == chn->dev_id && a.chn.chn_id == chn->chn_id)
      return sdk_error(sdk_mod_rgn, sdk_err_exist);
  }
  it->second.attached.push_back({*chn, *attr});
  // Touches after adding, so the new channel's revision changes too.
  touch(it->second);
  return HI_SUCCESS;
}

int32_t HI_MPI_RGN_DetachFromChn(uint32_t handle, const mpp_chn* chn) {
  if (auto code = enter(__func__, sdk_mod_rgn)) return *code;
  if (!chn) return sdk_error(sdk_mod_rgn, sdk_err_null_ptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_regions.find(handle);
  if (it == g_regions.end()) return sdk_error(sdk_mod_rgn, sdk_err_unexist);
  auto& list = it->second.attached;
  for (auto a = list.begin(); a != list.end(); ++a) {
    if (a->chn.mod_id == chn->mod_id && a->chn.dev_id == chn->dev_id && a->chn.chn_id == chn->chn_id) {
      // Touches before erasing, so the detached channel is among those given a new revision.
      touch(it->second);
      list.erase(a);
      return HI_SUCCESS;
    }
  }
  return sdk_error(sdk_mod_rgn, sdk_err_unexist);
}

int32_t HI_MPI_RGN_SetBitMap(uint32_t handle, const rgn_bitmap* bitmap) {
  if (auto code = enter(__func__, sdk_mod_rgn)) return *code;
  if (!bitmap || !bitmap->data) return sdk_error(sdk_mod_rgn, sdk_err_null_ptr);
  if (bitmap->pix_format != pixel_format_argb1555 || bitmap->width == 0 || bitmap->height == 0)
    return sdk_error(sdk_mod_rgn, sdk_err_illegal_param);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_regions.find(handle);
    if (it == g_regions.end()) return sdk_error(sdk_mod_rgn, sdk_err_unexist);
    // A bitmap may be smaller than the region but not larger in either dimension.
    if (bitmap->width > it->second.attr.size.width || bitmap->height > it->second.attr.size.height)
      return sdk_error(sdk_mod_rgn, sdk_err_illegal_param);
  }
  auto converted = convert_bitmap(*bitmap);  // outside the lock: may be a full frame
  std::lock_guard<std::mutex> lock(g_mutex);
  // Looked up again, because the region may have been destroyed while the lock was released.
  auto it = g_regions.find(handle);
  if (it == g_regions.end()) return sdk_error(sdk_mod_rgn, sdk_err_unexist);
  const auto& old = it->second.bitmap;
  // Overlays are set again with every frame; only a change makes a new picture.
  bool same = old && old->width == converted->width && old->height == converted->height && old->argb == converted->argb;
  if (!same) {
    // Lists already handed out keep the old bitmap through their shared pointers.
    it->second.bitmap = std::move(converted);
    touch(it->second);
  }
  return HI_SUCCESS;
}
