/*
 * Renders the 4:2:0 YUV pictures an encoder channel receives. picture_maker::render turns the VPSS
 * crop into a window in VI picture coordinates. For a still it scales the user picture into still_
 * with swscale and copies it out. For the card, render_background draws the static card into
 * background_, add_detail copies that to the output with panning texture and per-frame noise, and
 * draw_moving_parts paints the box and counter on top. background_ and still_ are each cached
 * under a hash of the inputs that shape them and redrawn only when that hash changes, while the
 * texture and noise tables are built once and shared by every picture_maker.
 */
#include "platform/media_sdk/test_card.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace sdk_sim {
namespace {

struct yuv {
  uint8_t y, u, v;
};

// 75 % colour bars, limited range.
constexpr yuv bars[8] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                         {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};
constexpr yuv white{235, 128, 128};
constexpr yuv black{16, 128, 128};

// 5×7 glyphs, one byte per row; draw_moving_parts tests bit 0x10 for the leftmost column.
constexpr uint8_t digits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}};

// The card in coordinates normalised to the VI picture (0..1).
yuv card_at(double nx, double ny, int group) {
  // Points outside 0..1 are black.
  if (nx < 0 || nx >= 1 || ny < 0 || ny >= 1) return black;
  // The top 60 % holds eight bars rotated by the group: with group 2, the leftmost eighth shows
  // bars[2].
  if (ny < 0.6) return bars[(int(nx * 8) + group) % 8];
  // 60–80 % is the plain band. Its luma comes from test_card_group_level and its chroma shifts by
  // 8 per group, so group 3 gives U 124 and V 132.
  if (ny < 0.8) return {test_card_group_level(group), uint8_t(100 + 8 * group), uint8_t(156 - 8 * group)};
  // The bottom 20 % is a grey ramp, rising from 16 at the left edge towards 235 at the right.
  return {uint8_t(16 + nx * 219), 128, 128};
}

// Folds v into the hash h. Cache keys chain it over every input that changes the cached picture.
uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull + 0x9E3779B97F4A7C15ull; }

// Hashes a double through std::hash, so the window's fractional values enter the key.
uint64_t mix_double(uint64_t h, double v) { return mix(h, std::hash<double>{}(v)); }

// A 256 x 256 tile of fine texture (zero mean) and a table of noise, each
// row of a picture reading a run of it from a different place every frame.
constexpr int tile_size = 256;
// The noise_run entries after the table repeat its start, so a run of up to noise_run values can
// begin anywhere below noise_size.
constexpr size_t noise_size = size_t(1) << 16;
constexpr size_t noise_run = 4096;  // longest run read in one go

// Built once by tables() and only read afterwards.
struct detail_tables {
  // Each tile row twice over, so a run of up to tile_size wraps without a test.
  std::vector<int8_t> tile = std::vector<int8_t>(size_t(tile_size) * tile_size * 2);
  std::vector<int8_t> noise = std::vector<int8_t>(noise_size + noise_run);

  // The fixed seed gives the same tables on every run.
  detail_tables() {
    uint32_t state = 0x2545F491u;
    auto next = [&state] {  // xorshift32
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return state;
    };
    std::vector<int> raw(size_t(tile_size) * tile_size);
    // Raw values lie in -64..64.
    for (int& v : raw) v = int(next() % 129) - 64;
    auto at = [&raw](int x, int y) { return raw[size_t(y & 255) * tile_size + (x & 255)]; };
    for (int y = 0; y < tile_size; ++y) {
      for (int x = 0; x < tile_size; ++x) {
        // Slightly smoothed grain plus a fine diagonal grating.
        int grain = (4 * at(x, y) + 2 * (at(x - 1, y) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1)) + at(x - 1, y - 1) +
                     at(x + 1, y - 1) + at(x - 1, y + 1) + at(x + 1, y + 1)) / 16;
        // A grating of amplitude 10 that repeats every 7 steps of x + 2y.
        int grating = int(std::lround(10 * std::sin(2 * M_PI * (x + 2 * y) / 7.0)));
        // The grain weights sum to 16, keeping grain within -64..64. A third of it plus the
        // grating is clamped to ±40.
        int8_t v = int8_t(std::clamp(grain / 3 + grating, -40, 40));
        // Each row is stored twice in a 512-entry row; see add_texture_and_noise.
        tile[size_t(y) * 2 * tile_size + x] = v;
        tile[size_t(y) * 2 * tile_size + tile_size + x] = v;
      }
    }
    // Noise values lie in -4..4.
    for (size_t i = 0; i < noise_size; ++i) noise[i] = int8_t(int(next() % 9) - 4);
    std::copy_n(noise.begin(), noise_run, noise.begin() + noise_size);
  }
};

// A function-local static: built on the first call, and C++ runs its initialisation once even when
// first calls race.
const detail_tables& tables() {
  static const detail_tables t;
  return t;
}

// The loops every live frame runs over every pixel: plain arithmetic on
// bounded ranges, kept free of sanitizer checks so they stay vectorised.
#define TEST_CARD_HOT_LOOP __attribute__((no_sanitize("address", "undefined")))

// Clamps to 0..255, so texture and noise never wrap a pixel value.
TEST_CARD_HOT_LOOP inline uint8_t clamp_pixel(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// dst = src + the tile row from x offset tx + the noise run, n <= tile_size.
TEST_CARD_HOT_LOOP void add_texture_and_noise(uint8_t* dst, const uint8_t* src, const int8_t* tile_row, int tx,
                                              const int8_t* noise, size_t n) {
  // tx & 255 picks a start in the row's first copy, and reading n ≤ 256 values from there stays
  // inside the doubled row. tx = -10 starts at 246 and reads up to 501.
  const int8_t* t = tile_row + (tx & (tile_size - 1));
  for (size_t i = 0; i < n; ++i) dst[i] = clamp_pixel(src[i] + t[i] + noise[i]);
}

// Chroma: half the noise, no texture.
TEST_CARD_HOT_LOOP void add_noise(uint8_t* dst, const uint8_t* src, const int8_t* noise, size_t n) {
  // noise[i] / 2 truncates toward zero, so chroma noise lies in -2..2.
  for (size_t i = 0; i < n; ++i) dst[i] = clamp_pixel(src[i] + noise[i] / 2);
}

// Fills [x0,x1)×[y0,y1), clipped to the picture. Chroma is written only where the whole 2×2 luma
// block lies inside: x0 = 3, x1 = 9 writes chroma columns 2 and 3, which cover luma 4..7.
void fill(yuv_image& out, int x0, int y0, int x1, int y1, yuv c) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, int(out.width));
  y1 = std::min(y1, int(out.height));
  for (int y = y0; y < y1; ++y) std::fill_n(&out.y[size_t(y) * out.width + x0], std::max(x1 - x0, 0), c.y);
  for (int y = (y0 + 1) / 2; y < y1 / 2; ++y) {
    size_t row = size_t(y) * out.chroma_width();
    for (int x = (x0 + 1) / 2; x < x1 / 2; ++x) {
      out.u[row + x] = c.u;
      out.v[row + x] = c.v;
    }
  }
}

}  // namespace

// Eight levels 24 apart: group 0 gives 40, group 7 gives 208, and group 8 wraps to 40.
uint8_t test_card_group_level(int group) { return uint8_t(40 + 24 * (group & 7)); }

// Without dest sizes, the VI picture is taken to be the encoder's size. The crop origin is kept at
// least 2 pixels inside and the size cut to what remains: dw = 1920, x = 2000, width 500 gives x =
// 1918, width 2.
picture_maker::window picture_maker::crop_window(const picture_request& r) const {
  double dw = r.dest_width ? r.dest_width : r.width;
  double dh = r.dest_height ? r.dest_height : r.height;
  if (!r.crop) return {0, 0, dw, dh};
  double x = std::min<double>(r.crop_rect.x, dw - 2), y = std::min<double>(r.crop_rect.y, dh - 2);
  return {x, y, std::min<double>(r.crop_rect.width, dw - x), std::min<double>(r.crop_rect.height, dh - y)};
}

void picture_maker::render_background(const picture_request& r, const window& w) {
  // The key covers everything render_background reads; an unchanged key reuses background_ and
  // plain_rows_.
  uint64_t key = mix(mix(mix(mix(1, r.group), r.dest_width), r.dest_height), uint64_t(r.width) << 32 | r.height);
  key = mix_double(mix_double(mix_double(mix_double(key, w.x), w.y), w.w), w.h);
  if (key == background_key_) return;
  background_key_ = key;
  background_.resize(r.width, r.height);
  plain_rows_.assign(r.height, false);
  double dw = r.dest_width ? r.dest_width : r.width, dh = r.dest_height ? r.dest_height : r.height;
  // These map an output pixel centre through the window into normalised VI coordinates. With
  // window {0,0,1920,1080} and width 960, luma column 0 samples nx = 1/1920.
  auto nx = [&](double u, uint32_t size) { return (w.x + u * w.w / size) / dw; };
  auto ny = [&](double v, uint32_t size) { return (w.y + v * w.h / size) / dh; };
  for (uint32_t v = 0; v < r.height; ++v) {
    double y = ny(v + 0.5, r.height);
    // A row belongs to the plain band when its centre falls in 0.6..0.8; add_detail copies those
    // rows unchanged.
    plain_rows_[v] = y >= 0.6 && y < 0.8;
    for (uint32_t u = 0; u < r.width; ++u) background_.y[size_t(v) * r.width + u] = card_at(nx(u + 0.5, r.width), y, r.group).y;
  }
  uint32_t cw = background_.chroma_width(), ch = background_.chroma_height();
  // Chroma is sampled at its own centres rather than averaged from luma.
  for (uint32_t v = 0; v < ch; ++v) {
    for (uint32_t u = 0; u < cw; ++u) {
      yuv c = card_at(nx(u + 0.5, cw), ny(v + 0.5, ch), r.group);
      background_.u[size_t(v) * cw + u] = c.u;
      background_.v[size_t(v) * cw + u] = c.v;
    }
  }
}

void picture_maker::render_still(const picture_request& r, const window& w) {
  const yuv_image& src = *r.still_image;
  // The key includes the image's address and version, so a new or updated user picture is scaled
  // again.
  uint64_t key = mix(mix(mix(2, r.still_version), uint64_t(r.width) << 32 | r.height), uintptr_t(&src));
  key = mix_double(mix_double(mix_double(mix_double(key, w.x), w.y), w.w), w.h);
  if (key == still_key_) return;
  still_key_ = key;
  still_.resize(r.width, r.height);
  // The user picture fills the VI picture; the crop window maps into it.
  double dw = r.dest_width ? r.dest_width : src.width, dh = r.dest_height ? r.dest_height : src.height;
  // Scales the window from VI to source pixels and rounds down to even, as 4:2:0 chroma needs. A
  // 1280-wide source shown at dw = 1920 with window x = 301 starts at source column 200.
  int sx = int(w.x * src.width / dw) & ~1, sy = int(w.y * src.height / dh) & ~1;
  // At least 2×2, and cut to what the source has left past sx and sy.
  int sw = std::max(int(w.w * src.width / dw) & ~1, 2), sh = std::max(int(w.h * src.height / dh) & ~1, 2);
  sw = std::min(sw, int(src.width) - sx);
  sh = std::min(sh, int(src.height) - sy);
  SwsContext* sws = sws_getContext(sw, sh, AV_PIX_FMT_YUV420P, int(r.width), int(r.height), AV_PIX_FMT_YUV420P,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws) return;
  size_t cw = src.chroma_width();
  // Plane pointers at the window's top-left corner; the chroma offsets are halved, which works
  // because sx and sy are even.
  const uint8_t* planes[3] = {&src.y[size_t(sy) * src.width + sx], &src.u[size_t(sy / 2) * cw + sx / 2],
                              &src.v[size_t(sy / 2) * cw + sx / 2]};
  const int strides[3] = {int(src.width), int(cw), int(cw)};
  uint8_t* dst[3] = {still_.y.data(), still_.u.data(), still_.v.data()};
  const int dst_strides[3] = {int(still_.width), int(still_.chroma_width()), int(still_.chroma_width())};
  // Scales the sh source rows into the whole of still_.
  sws_scale(sws, planes, strides, 0, sh, dst, dst_strides);
  sws_freeContext(sws);
}

// The background with the panning texture and this frame's noise (luma and
// chroma) over every row but the band's.
void picture_maker::add_detail(uint64_t frame_index, yuv_image& out) const {
  // render_background must already have run for this request. out is resized when it does not
  // match, as after a still was copied into it.
  const detail_tables& t = tables();
  if (out.width != background_.width || out.height != background_.height || out.y.size() != background_.y.size() ||
      out.u.size() != background_.u.size() || out.v.size() != background_.v.size())
    out.resize(background_.width, background_.height);
  // The seed changes every frame, so each frame reads its noise rows from new offsets.
  uint64_t seed = (frame_index + 1) * 0x9E3779B97F4A7C15ull;
  // Each row starts at its own offset, always below noise_size.
  auto noise_at = [&](uint64_t row) { return &t.noise[((seed >> 20) + row * 7919) % noise_size]; };
  // The texture pans slowly down and to the right.
  int tx = int((frame_index * 2) % tile_size), ty = int(frame_index % tile_size);
  auto plane = [&](const std::vector<uint8_t>& src, std::vector<uint8_t>& dst, uint32_t width, uint32_t height,
                   int sub, uint64_t salt) {
    for (uint32_t row = 0; row < height; ++row) {
      const uint8_t* s = &src[size_t(row) * width];
      uint8_t* d = &dst[size_t(row) * width];
      // A chroma row follows the plain-band flag of the luma row at twice its index.
      uint32_t luma_row = std::min<uint32_t>(row * sub, out.height - 1);
      if (plain_rows_[luma_row]) {
        std::memcpy(d, s, width);
        continue;
      }
      // Subtracting ty moves the tile down as ty grows.
      const int8_t* tile_row = &t.tile[size_t((int(row) - ty) & (tile_size - 1)) * 2 * tile_size];
      // The salt makes U and V read different noise rows from luma.
      const int8_t* noise = noise_at(row + salt);
      // x is a multiple of 256, so x % noise_run + n never exceeds noise_run, and every read stays
      // inside the padded noise table.
      for (uint32_t x = 0; x < width; x += tile_size) {
        size_t n = std::min<size_t>(tile_size, width - x);
        // Luma gets texture and noise, chroma only noise.
        if (sub == 1) add_texture_and_noise(d + x, s + x, tile_row, int(x) - tx, noise + x % noise_run, n);
        else add_noise(d + x, s + x, noise + x % noise_run, n);
      }
    }
  };
  plane(background_.y, out.y, out.width, out.height, 1, 0);
  plane(background_.u, out.u, out.chroma_width(), out.chroma_height(), 2, 1u << 20);
  plane(background_.v, out.v, out.chroma_width(), out.chroma_height(), 2, 2u << 20);
}

// The moving box and the frame counter, placed in VI picture coordinates.
void picture_maker::draw_moving_parts(const picture_request& r, const window& w, yuv_image& out) const {
  double dw = r.dest_width ? r.dest_width : r.width, dh = r.dest_height ? r.dest_height : r.height;
  // The inverse of render_background's mapping, from normalised VI coordinates to output pixels.
  // It keeps the box and digits fixed to the VI picture under any crop.
  auto ox = [&](double nx) { return int(std::lround((nx * dw - w.x) * r.width / w.w)); };
  auto oy = [&](double ny) { return int(std::lround((ny * dh - w.y) * r.height / w.h)); };
  auto rect = [&](double x0, double y0, double x1, double y1, yuv c) { fill(out, ox(x0), oy(y0), ox(x1), oy(y1), c); };

  // The box sweeps right over 120 frames and back over the next 120: at frame 60, p = 0.5 and the
  // box spans 0.425..0.575.
  double t = double(r.frame_index % 240) / 120.0;
  double p = t < 1 ? t : 2 - t;
  rect(0.05 + p * 0.75, 0.83, 0.20 + p * 0.75, 0.97, white);

  constexpr double cell_w = 0.035, cell_h = 0.09, left = 0.04, top = 0.05;
  // Black backdrop behind the six digits.
  rect(left - 0.01, top - 0.01, left + 6 * cell_w + 0.01, top + cell_h, black);
  // Six digits with leading zeros: frame 123 shows 000123.
  uint64_t n = r.frame_index % 1000000;
  // Drawn right to left, taking the lowest remaining decimal digit at each step.
  for (int d = 5; d >= 0; --d, n /= 10) {
    const uint8_t* glyph = digits[n % 10];
    for (int row = 0; row < 7; ++row) {
      for (int col = 0; col < 5; ++col) {
        if (!(glyph[row] & (0x10 >> col))) continue;
        // Each lit bit is a cell a sixth of cell_w wide and a ninth of cell_h high, which leaves a
        // gap beside and below each digit.
        double x = left + d * cell_w + col * cell_w / 6, y = top + row * cell_h / 9;
        rect(x, y, x + cell_w / 6, y + cell_h / 9, white);
      }
    }
  }
}

// Still path: the cached still is copied out with no noise, box or counter. Card path: the
// background must be current before add_detail reads background_ and plain_rows_.
void picture_maker::render(const picture_request& r, yuv_image& out) {
  window w = crop_window(r);
  if (r.still && r.still_image) {
    render_still(r, w);
    out = still_;
    return;
  }
  render_background(r, w);
  add_detail(r.frame_index, out);
  draw_moving_parts(r, w, out);
}

}  // namespace sdk_sim
