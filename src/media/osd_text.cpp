/*
 * Renders an overlay text into a 24-bit picture: render_text converts the bytes to UTF-16 with
 * iconv, then font_renderer opens FreeType and the face anew for each call, renders each code
 * point, lays the glyphs on one baseline, merges their coverage and colours every pixel through
 * text_pixel_color. Each glyph bitmap is copied out of the face's slot, which the next
 * FT_Load_Char reuses.
 */
#include "media/osd_text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr char font_file[] = "font.ttf";
constexpr int dots_per_inch = 96;
constexpr int largest_font_size = 256;
constexpr int64_t widest_text = 32768;  // pixels; glyphs past it are left out

class converter {
 public:
  // iconv_open reports failure as (iconv_t)-1, which ok() tests and the destructor never passes to
  // iconv_close.
  converter(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
  ~converter() {
    if (ok()) iconv_close(handle_);
  }
  converter(const converter&) = delete;
  converter& operator=(const converter&) = delete;
  bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return handle_; }

 private:
  iconv_t handle_;
};

struct library_closer {
  void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct face_closer {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using library_ptr = std::unique_ptr<FT_LibraryRec_, library_closer>;
using face_ptr = std::unique_ptr<FT_FaceRec_, face_closer>;

// One rendered glyph, copied out of the face's slot.
struct glyph {
  int left = 0, top = 0, rows = 0, columns = 0;
  int pen = 0;  // pen position before the glyph
  std::vector<uint8_t> coverage;  // rows x columns
};

uint8_t component(uint32_t colour, int shift) { return static_cast<uint8_t>(colour >> shift); }

// The size is given in 26.6 fixed point, hence font_size * 64, and a zero character width means
// the same as the height; at 96 dots per inch, 24 points come to 32 pixels.
face_ptr open_face(FT_Library library, int font_size) {
  FT_Face raw = nullptr;
  FT_Error error = FT_New_Face(library, font_file, 0, &raw);
  if (error) {
    printf("FT_New_Face failed %x\n", error);
    return nullptr;
  }
  face_ptr face(raw);
  if ((error = FT_Select_Charmap(raw, FT_ENCODING_UNICODE))) {
    printf("FT_Select_Charmap failed %x\n", error);
    return nullptr;
  }
  if ((error = FT_Set_Char_Size(raw, 0, font_size * 64, dots_per_inch, dots_per_inch))) {
    printf("FT_Set_Pixel_Sizes failed %x\n", error);
    return nullptr;
  }
  return face;
}

// Code points of the UTF-16 text, surrogate pairs joined.
std::vector<FT_ULong> code_points(const std::u16string& text) {
  std::vector<FT_ULong> out;
  for (size_t i = 0; i < text.size(); ++i) {
    FT_ULong unit = text[i];
    // A high surrogate followed by a low one is joined: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600; an unpaired surrogate passes through as it is.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (FT_ULong(text[i + 1]) - 0xDC00);
      ++i;
    }
    out.push_back(unit);
  }
  return out;
}

// Renders every glyph; returns the total advance in pixels.
int64_t load_glyphs(FT_Face face, const std::u16string& text, std::vector<glyph>& glyphs) {
  int64_t pen = 0;
  for (FT_ULong code : code_points(text)) {
    // A glyph that fails to load or render is skipped without moving the pen.
    FT_Error error = FT_Load_Char(face, code, FT_LOAD_DEFAULT);
    if (error) {
      printf("FT_Load_Char failed %x\n", error);
      continue;
    }
    if ((error = FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL))) {
      printf("FT_Render_Glyph failed %x\n", error);
      continue;
    }
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    // advance.x is in 64ths of a pixel: 1152 gives 18.
    const int64_t advance = slot->advance.x >> 6;
    if (pen + advance > widest_text) break;
    glyph g;
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    g.rows = static_cast<int>(bitmap.rows);
    g.columns = static_cast<int>(bitmap.width);
    g.pen = static_cast<int>(pen);
    g.coverage.resize(size_t(g.rows) * g.columns);
    const int pitch = std::abs(bitmap.pitch);
    for (int row = 0; row < g.rows; ++row)
      std::copy_n(bitmap.buffer + size_t(row) * pitch, g.columns, &g.coverage[size_t(row) * g.columns]);
    glyphs.push_back(std::move(g));
    pen += advance;
  }
  return pen;
}

// One baseline: line height L from the largest glyph, margin m = L / 10, and
// each glyph's first row below a top margin of 2m.
struct layout {
  int line = 0, margin = 0, least_gap = INT_MAX, height = 0;
  int first_row(const glyph& g) const { return 2 * margin + (line - g.top) - least_gap; }
};

// Glyphs without rows, such as spaces, take no part. Example: A (20 rows, top 20) and g (20 rows,
// top 15) give line max(20, 25) = 25, margin 2, least_gap min(5, 10) = 5; A starts at row 4 and g
// at row 9, both with the baseline at row 24, and height is 28 + 1 + 2 = 31. With no visible glyph
// lowest stays -1 and height 0.
layout lay_out(const std::vector<glyph>& glyphs) {
  layout out;
  for (const auto& g : glyphs)
    if (g.rows > 0) out.line = std::max(out.line, g.rows + std::abs(g.rows - g.top));
  out.margin = out.line / 10;
  for (const auto& g : glyphs)
    if (g.rows > 0) out.least_gap = std::min(out.least_gap, out.line - g.top);
  int lowest = -1;
  for (const auto& g : glyphs)
    if (g.rows > 0) lowest = std::max(lowest, out.first_row(g) + g.rows - 1);
  out.height = lowest < 0 ? 0 : lowest + 1 + out.margin;
  return out;
}

// Coverage of the whole picture, every glyph cut at the picture's edges.
std::vector<uint8_t> place_glyphs(const std::vector<glyph>& glyphs, const layout& at, int width) {
  std::vector<uint8_t> coverage(size_t(width) * at.height, 0);
  for (const auto& g : glyphs) {
    // bitmap_left may put columns left of 0; such pixels are skipped, and where glyphs overlap the
    // larger coverage wins.
    const int top = at.first_row(g), left = g.pen + g.left;
    for (int row = 0; row < g.rows; ++row) {
      const int y = top + row;
      if (y < 0 || y >= at.height) continue;
      for (int col = 0; col < g.columns; ++col) {
        const int x = left + col;
        if (x < 0 || x >= width) continue;
        uint8_t& c = coverage[size_t(y) * width + x];
        c = std::max(c, g.coverage[size_t(row) * g.columns + col]);
      }
    }
  }
  return coverage;
}

}  // namespace

uint32_t text_pixel_color(uint8_t coverage, uint32_t color, uint32_t bcolor) {
  color &= 0xFFFFFF;
  bcolor &= 0xFFFFFF;
  if (coverage == 0) return bcolor;
  if (coverage == 255) return color;
  // Over the colour key a blend would be neither transparent nor the text colour, so each edge
  // pixel becomes one or the other: coverage 1..16 stays key, 17..254 becomes text.
  if (bcolor == osd_color_key) return coverage < 17 ? bcolor : color;
  // Over any background other than the key, black or white, partial coverage is drawn as
  // background.
  if (bcolor != 0xFFFFFF && bcolor != 0) return bcolor;
  uint32_t out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const uint32_t f = component(color, shift);
    // Per component: over black, coverage 128 of a 200 component gives 128 * 200 / 255 = 100; over
    // white it gives 255 - 128 * 55 / 255 = 228.
    const uint32_t value = bcolor == 0 ? coverage * f / 255 : 255 - coverage * (255 - f) / 255;
    out |= value << shift;
  }
  return out;
}

int text_to_utf16(const std::string& text, std::u16string& out, const char* charset) {
  out.clear();
  // Little-endian named outright: plain "UTF-16" lets the library choose the
  // byte order and put a byte-order mark in front.
  converter convert("UTF-16LE", charset ? charset : "utf-8");
  if (!convert.ok()) return -1;
  std::vector<char> input(text.begin(), text.end());
  // Four bytes of room per input byte plus 28; output that does not fit, or invalid or incomplete
  // input, makes iconv fail and the call return -1.
  std::vector<char> output((text.size() + 7) * 4, 0);
  char* in = input.data();
  char* to = output.data();
  size_t in_left = input.size(), out_left = output.size();
  if (iconv(convert.get(), &in, &in_left, &to, &out_left) == static_cast<size_t>(-1)) return -1;
  const size_t produced = output.size() - out_left;
  for (size_t i = 0; i + 1 < produced; i += 2) {
    // Built from the little-endian bytes explicitly, so the unit values are right on any host.
    const char16_t unit = static_cast<char16_t>(uint8_t(output[i]) | uint8_t(output[i + 1]) << 8);
    if (unit == 0) break;
    out.push_back(unit);
  }
  return 0;
}

int font_renderer(int font_size, const std::u16string& text, osd_picture& picture, uint32_t color, uint32_t bcolor) {
  picture.release();
  FT_Library raw = nullptr;
  FT_Error error = FT_Init_FreeType(&raw);
  if (error) {
    printf("FT_Init_FreeType failed %x\n", error);
    return -1;
  }
  library_ptr library(raw);
  face_ptr face = open_face(raw, std::clamp(font_size, 1, largest_font_size));
  if (!face) return -1;
  std::vector<glyph> glyphs;
  const int64_t advance = load_glyphs(face.get(), text, glyphs);
  const layout at = lay_out(glyphs);
  // Rounded up to a multiple of 4: an advance of 97 gives 100.
  const int width = static_cast<int>((advance + 3) / 4 * 4);
  // Text with no drawable glyph still returns 0, with the picture left empty.
  if (width == 0 || at.height == 0) return 0;  // nothing visible
  const std::vector<uint8_t> coverage = place_glyphs(glyphs, at, width);
  picture.resize(uint32_t(width), uint32_t(at.height), 0);
  for (size_t i = 0; i < coverage.size(); ++i) {
    const uint32_t rgb = text_pixel_color(coverage[i], color, bcolor);
    // The picture stores blue first, so 0xRRGGBB is written lowest byte first.
    picture.bgr[i * 3] = component(rgb, 0);
    picture.bgr[i * 3 + 1] = component(rgb, 8);
    picture.bgr[i * 3 + 2] = component(rgb, 16);
  }
  return 0;
}

int render_text(int font_size, const std::string& text, osd_picture& picture, uint32_t color, uint32_t bcolor,
                const char* charset) {
  // Released first, so a conversion failure leaves the picture empty.
  picture.release();
  std::u16string units;
  if (text_to_utf16(text, units, charset) != 0) return -1;
  return font_renderer(font_size, units, picture, color, bcolor);
}
