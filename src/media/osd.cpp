/*
 * Keeps on-screen overlays in SDK regions: slots 0 and 1 of each group hold a static layer per
 * stream, and slot 2 holds a moving scroll text or clock per group. BuildStaticOsd renders every
 * enabled text and logo into a canvas per stream and prepares the scroll and clock bitmaps;
 * CreateOsdRegion makes the static regions; ApplyStaticOsd pushes the canvases into them once;
 * UpdateDynamicOsd redraws the moving layer on each call. All state sits in one object under a
 * recursive lock, since apply calls build and the update path calls region creation while holding
 * it. The built and applied flags keep the one-time steps from repeating until DestroyOsdRegions
 * resets them.
 */
#include "media/osd.h"

#include "core/config.h"
#include "media/media_pipeline.h"
#include "core/utilities.h"
#include "media/hi35xxx_comm_rgn.h"
#include "media/osd_bmp.h"
#include "media/osd_picture.h"
#include "media/osd_text.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>

namespace {

constexpr int group_count = 8;
constexpr int stream_count = 16;
constexpr int dynamic_slot = 2;
constexpr int extra_slot = 3;
constexpr int32_t type_text = 0;
constexpr int32_t type_scroll = 10;
constexpr int32_t type_clock = 11;
constexpr uint32_t largest_canvas_side = 4096;
const std::string scroll_gap(38, ' ');  // between the end of a scrolling text and its next start

struct region_record {
  bool exists = false;
  uint32_t width = 0, height = 0;  // as created: rounded down to even
  int32_t type = 0;                // dynamic regions: the item type drawn
  bool drawn = false;              // static regions: holds a visible bitmap
};

struct scroll_slot {
  osd_bitmap text;
  uint32_t offset = 0;
};

// The clock item's settings as taken when the layer was built.
struct time_slot {
  int32_t x = 0, y = 0, alpha = 0, font_size = 0;
  uint32_t color = 0, bcolor = 0;
  time_t last_second = -1;
  osd_bitmap clock;
};

struct osd_state {
  std::recursive_mutex lock;
  // Indexed by 2 x group + stream; freed once applied.
  osd_picture canvas[stream_count];
  scroll_slot scroll[stream_count];
  time_slot clock[stream_count];
  region_record static_region[group_count][2];
  // One per group, made from the settings of the group's stream 0, first item.
  region_record dynamic_region[group_count];
  bool extra_region[group_count] = {};  // slot 3: nothing creates one today
  bool built = false;
  bool applied = false;
};

osd_state& state() {
  static osd_state instance;
  return instance;
}

bool valid(int group, int stream) { return group >= 0 && group < group_count && stream >= 0 && stream < 2; }

// E.g. 200 gives 128 and -5 gives 0.
uint32_t region_alpha(int32_t alpha) { return uint32_t(std::clamp(alpha, 0, 128)); }

stream_config& stream_of(int index) { return config.group[index / 2].stream[index % 2]; }

bool draws_static(const osd_config& item) {
  // Scroll and clock items are drawn in the dynamic region instead; a text item needs text, every
  // other type a file name.
  if (item.enable == 0 || item.type == type_scroll || item.type == type_clock) return false;
  return item.type == type_text ? !item.txt.empty() : !item.bmp.empty();
}

// Only encoded streams with something to show get a canvas.
bool needs_canvas(const stream_config& st) {
  if (st.venc_enable == 0 || st.venc_idle != 0) return false;
  return std::any_of(std::begin(st.osd), std::end(st.osd), draws_static);
}

void render_clock(time_slot& slot) {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  osd_picture picture;
  render_text(slot.font_size, get_local_time_text(local), picture, slot.color, slot.bcolor, "gbk");
  slot.clock = to_bitmap(picture);
  // Remembered so the clock is re-rendered only when the second changes.
  slot.last_second = now;
}

void build_item(osd_state& s, int index, const osd_config& item) {
  if (item.enable == 0) return;
  osd_picture picture;
  if (item.type == type_text) {
    const std::string text = item.txt.str();
    if (!text.empty() && render_text(item.font_size, text, picture, item.color, item.bcolor, "utf-8") == 0)
      draw_picture(s.canvas[index], picture, item.x, item.y);
  } else if (item.type == type_scroll) {
    const std::string text = item.txt.str();
    if (text.empty()) return;
    // Rendered once, with the gap appended; scrolling then only moves a window over this bitmap.
    render_text(item.font_size, text + scroll_gap, picture, item.color, item.bcolor, "utf-8");
    s.scroll[index] = scroll_slot{to_bitmap(picture), 0};
  } else if (item.type == type_clock) {
    time_slot& slot = s.clock[index];
    // The clock's settings are copied because its region is placed and clamped later from this
    // slot.
    slot = time_slot{item.x, item.y, item.alpha, item.font_size, item.color, item.bcolor, -1, {}};
    render_clock(slot);
  } else {
    const std::string name = item.bmp.str();
    if (!name.empty() && LoadBmpLogo(picture, name) == 0 && picture.width > 0)
      draw_picture(s.canvas[index], picture, item.x, item.y);
  }
}

void set_static_layer(osd_state& s, int group, int stream) {
  region_record& region = s.static_region[group][stream];
  const osd_picture& canvas = s.canvas[group * 2 + stream];
  // Nothing to do without a region, or when nothing is drawn now and nothing was drawn before.
  if (!region.exists || (canvas.empty() && !region.drawn)) return;
  osd_bitmap bitmap;
  if (canvas.empty()) {  // a layer drawn before and now empty: clear it
    bitmap.width = region.width;
    bitmap.height = region.height;
    bitmap.argb.assign(size_t(bitmap.width) * bitmap.height, 0);
  } else {
    bitmap = crop_bitmap(to_bitmap(canvas), region.width, region.height);
  }
  if (bitmap.empty()) return;
  RgnSetBitMap(group, stream, bitmap.width, bitmap.height, bitmap.argb.data());
  // Tracks whether the region shows anything, so a later empty canvas clears it only once.
  region.drawn = !canvas.empty();
}

void destroy_dynamic(osd_state& s, int group) {
  if (s.dynamic_region[group].exists) RgnDestroy(group, dynamic_slot);
  s.dynamic_region[group] = region_record{};
}

int create_dynamic(osd_state& s, int group, uint32_t width, uint32_t height, int32_t alpha, int32_t x, int32_t y,
                   int32_t type) {
  // Only one dynamic region per group: the old one goes before a new one is made.
  destroy_dynamic(s, group);
  if (RgnCreate(group, dynamic_slot, width, height, region_alpha(alpha), 1, x, y) != 0) return -1;
  // Recorded sizes are rounded down to even, e.g. 301 becomes 300.
  s.dynamic_region[group] = region_record{true, width & ~1u, height & ~1u, type, false};
  return 0;
}

// A band from y (rounded up to a multiple of 4) across the picture.
int create_scroll_region(osd_state& s, int group, int index, const osd_config& item) {
  const osd_bitmap& text = s.scroll[index].text;
  const stream_config& st = stream_of(index);
  if (text.empty()) return -1;
  // y 10 becomes 12; a negative y becomes 0.
  const int64_t y = (int64_t(std::max(item.y, 0)) + 3) / 4 * 4;
  if (y >= int64_t(st.venc_height)) return -1;
  // One row less than the text, cut at the bottom of the picture: text 33 high at y 12 in a 1080
  // picture gives 32.
  const int64_t height = std::min<int64_t>(int64_t(text.height) - 1, int64_t(st.venc_height) - y);
  if (height < 1) return -1;
  const uint32_t width = std::min(text.width, st.venc_width);
  // The band starts at x 0 and is at most the picture width.
  return create_dynamic(s, group, width, uint32_t(height), item.alpha, 0, int32_t(y), type_scroll);
}

// The clock kept inside the picture: moved up and left, then cut at the edges.
int create_clock_region(osd_state& s, int group, int index) {
  time_slot& slot = s.clock[index];
  const stream_config& st = stream_of(index);
  if (slot.clock.empty()) return -1;
  // Clamped values are written back to the slot, e.g. in 1920x1080, x 1900 becomes 1820 and y 1075
  // becomes 1070; negatives then count as 0.
  slot.y = int32_t(std::min<int64_t>(slot.y, int64_t(st.venc_height) - 10));
  slot.x = int32_t(std::min<int64_t>(slot.x, int64_t(st.venc_width) - 100));
  const int32_t x = std::max(slot.x, 0), y = std::max(slot.y, 0);
  if (uint32_t(x) >= st.venc_width || uint32_t(y) >= st.venc_height) return -1;
  // Cut to what fits right of and below the position.
  const uint32_t width = std::min(slot.clock.width, st.venc_width - uint32_t(x));
  const uint32_t height = std::min(slot.clock.height, st.venc_height - uint32_t(y));
  return create_dynamic(s, group, width, height, slot.alpha, x, y, type_clock);
}

osd_bitmap next_scroll_picture(osd_state& s, int index, const osd_config& item, const region_record& region) {
  scroll_slot& slot = s.scroll[index];
  // Advances item.x pixels per call, 1 when x isn't positive; with width 500 and step 4 the offset
  // runs 4..500 and then restarts at 0.
  slot.offset += item.x > 0 ? uint32_t(item.x) : 1u;
  if (slot.offset > slot.text.width) slot.offset = 0;
  return scroll_window(slot.text, slot.offset, region.width, region.height);
}

osd_bitmap current_clock_picture(osd_state& s, int index, const region_record& region) {
  time_slot& slot = s.clock[index];
  // Re-rendered at most once a second, however often this is called.
  if (time(nullptr) != slot.last_second) render_clock(slot);
  return crop_bitmap(slot.clock, region.width, region.height);
}

void update_group(osd_state& s, int group, const osd_config& item) {
  const int index = group * 2;
  region_record& region = s.dynamic_region[group];
  // A change between scroll and clock needs a new region; destroy_dynamic resets the record, so
  // the next line creates one.
  if (region.exists && region.type != item.type) destroy_dynamic(s, group);
  // Created from stream 0's settings; on failure this pass draws nothing for the group.
  if (!region.exists && CreateDynamicOsdRegion(group, 0) != 0) return;
  osd_bitmap picture = item.type == type_scroll ? next_scroll_picture(s, index, item, region)
                                                : current_clock_picture(s, index, region);
  if (!picture.empty()) RgnSetBitMap(group, dynamic_slot, picture.width, picture.height, picture.argb.data());
}

}  // namespace

void DestroyOsdRegions() {
  osd_state& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  // Cleared so the next ApplyStaticOsd builds and pushes everything again.
  s.built = false;
  s.applied = false;
  // Only the dynamic and extra regions go; static regions are removed by DestroyOsdRegion.
  for (int g = 0; g < group_count; ++g) {
    destroy_dynamic(s, g);
    if (s.extra_region[g]) RgnDestroy(g, extra_slot);
    s.extra_region[g] = false;
  }
  for (int i = 0; i < stream_count; ++i) {
    s.canvas[i].release();
    s.scroll[i] = scroll_slot{};
    s.clock[i] = time_slot{};
  }
}

void BuildStaticOsd() {
  osd_state& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  if (s.built) return;
  for (int i = 0; i < stream_count; ++i) {
    const stream_config& st = stream_of(i);
    s.canvas[i].release();
    s.scroll[i] = scroll_slot{};
    s.clock[i] = time_slot{};
    // Canvas sides are capped at 4096.
    if (needs_canvas(st))
      s.canvas[i].resize(std::min(st.venc_width, largest_canvas_side), std::min(st.venc_height, largest_canvas_side),
                         osd_key_byte);
    // Items are built for every stream even without a canvas, so scroll and clock slots are filled
    // too.
    for (const auto& item : st.osd) build_item(s, i, item);
  }
  s.built = true;
  s.applied = false;
}

void CreateOsdRegion(int group, int stream) {
  if (!valid(group, stream)) return;
  osd_state& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  const stream_config& st = config.group[group].stream[stream];
  const uint32_t width = st.venc_width, height = st.venc_height;
  // One alpha for the whole static layer, taken from the stream's first item; the record is kept
  // only when creation succeeded.
  if (RgnCreate(group, stream, width, height, region_alpha(st.osd[0].alpha), 0, 0, 0) == 0)
    s.static_region[group][stream] = region_record{true, width & ~1u, height & ~1u, 0, false};
}

void DestroyOsdRegion(int group, int stream) {
  if (!valid(group, stream)) return;
  osd_state& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  RgnDestroy(group, stream);
  s.static_region[group][stream] = region_record{};
}

void ApplyStaticOsd() {
  osd_state& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  // Builds first when needed, so apply works straight after a reset.
  BuildStaticOsd();
  if (s.applied) return;
  for (int g = 0; g < group_count; ++g)
    for (int stream = 0; stream < 2; ++stream) set_static_layer(s, g, stream);
  s.applied = true;
  // Canvases are freed once pushed; the applied flag keeps them from being pushed again, empty,
  // before the next reset.
  for (auto& canvas : s.canvas) canvas.release();
}

void UpdateDynamicOsd() {
  osd_state& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  for (int g = 0; g < group_count; ++g) {
    // Only the first item of stream 0 can drive a group's dynamic region.
    const osd_config& item = config.group[g].stream[0].osd[0];
    if (item.enable != 0 && (item.type == type_scroll || item.type == type_clock)) {
      // Before build and apply the whole pass stops, later groups included.
      if (!s.built || !s.applied) return;
      // A group without a running main encoder has nothing to attach to.
      if (stream_started[g * 2].load() != 0) update_group(s, g, item);
    } else if (s.dynamic_region[g].exists) {
      // A group whose item no longer scrolls or shows a clock loses its region.
      destroy_dynamic(s, g);
    }
  }
}

int CreateDynamicOsdRegion(int group, int stream) {
  if (!valid(group, stream)) return -1;
  osd_state& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  const int index = group * 2 + stream;
  const osd_config& item = stream_of(index).osd[0];
  if (item.type == type_scroll) return create_scroll_region(s, group, index, item);
  if (item.type == type_clock) return create_clock_region(s, group, index);
  // Other types have no dynamic region.
  return -1;
}

void DestroyDynamicOsd(int group, int stream) {
  if (!valid(group, stream)) return;
  osd_state& s = state();
  std::lock_guard<std::recursive_mutex> hold(s.lock);
  // The stream only has to be valid: the group's one dynamic region is destroyed.
  destroy_dynamic(s, group);
}
