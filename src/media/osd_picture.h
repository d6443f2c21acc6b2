// Pictures of the overlays: 24-bit canvases (blue, green, red per pixel, rows
// top to bottom, no padding) in which one colour stands for "transparent", and
// their ARGB1555 form for the SDK's regions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Drawn as transparent: every component in 240..247.
constexpr uint32_t osd_color_key = 0xF1F1F1;
constexpr uint8_t osd_key_byte = 0xF1;

struct osd_picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgr;  // width x height x 3

  bool empty() const { return width == 0 || height == 0; }
  void resize(uint32_t w, uint32_t h, uint8_t fill);
  void release();
};

struct osd_bitmap {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> argb;  // width x height

  bool empty() const { return width == 0 || height == 0; }
};

uint16_t to_argb1555(uint8_t red, uint8_t green, uint8_t blue);

// Each pixel opaque, except those equal to the key in 5-bit colour.
void rgb888_to_argb1555(const uint8_t* pixels, uint32_t width, uint32_t height, uint16_t* out, uint32_t key);
osd_bitmap to_bitmap(const osd_picture& picture, uint32_t key = osd_color_key);

// Copies the picture opaque onto the canvas at (x, y), cut at the canvas
// edges; nothing when (x, y) lies outside the canvas.
void draw_picture(osd_picture& canvas, const osd_picture& picture, int32_t x, int32_t y);

// The top-left width x height of a bitmap (never larger than the bitmap).
osd_bitmap crop_bitmap(const osd_bitmap& source, uint32_t width, uint32_t height);

// A width x height window of a scrolling text bitmap starting at column
// `offset`; each row wraps round to its own start, never into the next row.
osd_bitmap scroll_window(const osd_bitmap& text, uint32_t offset, uint32_t width, uint32_t height);
