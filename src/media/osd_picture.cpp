/*
 * Composes and converts overlay pictures: draw_picture pastes 24-bit blue-green-red pictures onto
 * a canvas, to_bitmap turns one into ARGB1555 with colour-key pixels made transparent, and
 * crop_bitmap or scroll_window cut the bitmap to a region's size. The functions share no state and
 * work only on the buffers passed in.
 */
#include "media/osd_picture.h"

#include <algorithm>
#include <cstring>

void osd_picture::resize(uint32_t w, uint32_t h, uint8_t fill) {
  width = w;
  height = h;
  bgr.assign(size_t(w) * h * 3, fill);
}

void osd_picture::release() {
  width = height = 0;
  // Swapping with an empty vector frees the storage, which clear() would keep.
  std::vector<uint8_t>().swap(bgr);
}

uint16_t to_argb1555(uint8_t red, uint8_t green, uint8_t blue) {
  // Keeps the top 5 bits of each component under a set alpha bit; the key 0xF1F1F1 becomes 0xFBDE.
  return static_cast<uint16_t>(0x8000 | (red >> 3) << 10 | (green >> 3) << 5 | (blue >> 3));
}

void rgb888_to_argb1555(const uint8_t* pixels, uint32_t width, uint32_t height, uint16_t* out, uint32_t key) {
  const uint16_t key_pixel = to_argb1555(uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key));
  const size_t count = size_t(width) * height;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = pixels + i * 3;
    // Input bytes run blue, green, red, hence p[2] as red; a pixel matching the key only loses its
    // alpha bit.
    uint16_t value = to_argb1555(p[2], p[1], p[0]);
    out[i] = value == key_pixel ? uint16_t(value & 0x7FFF) : value;
  }
}

osd_bitmap to_bitmap(const osd_picture& picture, uint32_t key) {
  osd_bitmap out;
  // A picture whose buffer is shorter than its size claims gives an empty bitmap instead of a read
  // past the buffer.
  if (picture.empty() || picture.bgr.size() < size_t(picture.width) * picture.height * 3) return out;
  out.width = picture.width;
  out.height = picture.height;
  out.argb.resize(size_t(out.width) * out.height);
  rgb888_to_argb1555(picture.bgr.data(), out.width, out.height, out.argb.data(), key);
  return out;
}

void draw_picture(osd_picture& canvas, const osd_picture& picture, int32_t x, int32_t y) {
  if (x < 0 || y < 0 || uint32_t(x) >= canvas.width || uint32_t(y) >= canvas.height || picture.empty()) return;
  // Cut at the canvas's right and bottom edges; each source row is always taken from its first
  // column.
  const uint32_t columns = std::min(picture.width, canvas.width - uint32_t(x));
  const uint32_t rows = std::min(picture.height, canvas.height - uint32_t(y));
  for (uint32_t row = 0; row < rows; ++row) {
    const uint8_t* from = &picture.bgr[size_t(row) * picture.width * 3];
    uint8_t* to = &canvas.bgr[(size_t(y + row) * canvas.width + uint32_t(x)) * 3];
    std::memcpy(to, from, size_t(columns) * 3);
  }
}

osd_bitmap crop_bitmap(const osd_bitmap& source, uint32_t width, uint32_t height) {
  osd_bitmap out;
  out.width = std::min(width, source.width);
  out.height = std::min(height, source.height);
  if (out.empty()) return osd_bitmap{};
  // A crop no smaller than the source returns the source unchanged.
  if (out.width == source.width && out.height == source.height) return source;
  out.argb.resize(size_t(out.width) * out.height);
  for (uint32_t row = 0; row < out.height; ++row)
    std::copy_n(&source.argb[size_t(row) * source.width], out.width, &out.argb[size_t(row) * out.width]);
  return out;
}

osd_bitmap scroll_window(const osd_bitmap& text, uint32_t offset, uint32_t width, uint32_t height) {
  osd_bitmap out;
  if (text.empty() || width == 0 || height == 0) return out;
  out.width = width;
  out.height = std::min(height, text.height);
  out.argb.resize(size_t(out.width) * out.height);
  for (uint32_t row = 0; row < out.height; ++row) {
    const uint16_t* line = &text.argb[size_t(row) * text.width];
    uint16_t* to = &out.argb[size_t(row) * out.width];
    // Example: text width 100, offset 90 and window width 20 take columns 90..99 then 0..9; a
    // window wider than the text repeats it.
    for (uint32_t col = 0; col < out.width; ++col) to[col] = line[(size_t(offset) + col) % text.width];
  }
  return out;
}
