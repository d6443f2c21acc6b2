// Overlay text: converted to UTF-16 with iconv and drawn with FreeType from
// "font.ttf" (in the program's working folder) into a 24-bit picture.
#pragma once

#include "media/osd_picture.h"

#include <cstdint>
#include <string>

// font_renderer, after text_to_utf16 from the character set named ("utf-8",
// "gbk"). 0, or -1 when the text cannot be converted or drawn (picture empty).
int render_text(int font_size, const std::string& text, osd_picture& picture, uint32_t color, uint32_t bcolor,
                const char* charset);

// Host-order UTF-16 code units up to the first zero unit; -1 when the character
// set is unknown or the text is not valid in it.
int text_to_utf16(const std::string& text, std::u16string& out, const char* charset);

// The glyphs side by side on one baseline in `color` over `bcolor`; 0 or -1.
int font_renderer(int font_size, const std::u16string& text, osd_picture& picture, uint32_t color, uint32_t bcolor);

// The colour (0xRRGGBB) of a pixel with glyph coverage c (0..255).
uint32_t text_pixel_color(uint8_t coverage, uint32_t color, uint32_t bcolor);
