/*
 * Tests the on-screen-display chain from its parts up to the encoded picture. The parts are
 * ARGB1555 conversion with a colour key, drawing and cutting on a canvas, scrolling windows,
 * UTF-16 text conversion, font rendering, and BMP logo reading with path limits. Pure helpers are
 * checked with tables of cases. Font tests use osd_folder, which copies a system font into a
 * temporary working folder as font.ttf, the name render_text reads. osd_pipeline builds on
 * osd_folder: it starts group 0 in the order BuildStaticOsd, StartSys, StartVi, StartVenc,
 * CreateOsdRegion. For each frame it calls ApplyStaticOsd when parameter sets arrive and
 * UpdateDynamicOsd every time, then decodes the result.
 */
#include "media/osd.h"

#include "core/config.h"
#include "media/media_pipeline.h"
#include "media/osd_bmp.h"
#include "media/osd_picture.h"
#include "media/osd_text.h"
#include "platform/media_sdk/media_sim.h"
#include "platform/media_sdk_decode.h"
#include "platform/media_sdk_rig.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The font tests need this file on the machine that runs them. SetUp copies it and fails if it is
// missing.
const char* const system_font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct rgb {
  uint8_t r, g, b;
};

// Stores v little-endian, the byte order of every BMP header field.
void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

// A 24-bit bottom-up BMP (rows padded to 4 bytes) of the colour function.
std::vector<uint8_t> make_bmp(int32_t w, int32_t h, const std::function<rgb(int, int)>& colour, uint16_t bits = 24,
                              uint32_t compression = 0, int32_t height_field = 0) {
  // Rows are padded to 4 bytes. For w = 3: 9 bytes round up to (9 + 3) / 4 * 4 = 12.
  const size_t padded = (size_t(w) * 3 + 3) / 4 * 4;
  // 54 bytes of headers: the 14-byte file header and the 40-byte info header, with pixel rows
  // after them.
  std::vector<uint8_t> out(54 + padded * size_t(h), 0);
  out[0] = 'B';
  out[1] = 'M';
  put32(out, 2, uint32_t(out.size()));
  put32(out, 10, 54);
  put32(out, 14, 40);
  put32(out, 18, uint32_t(w));
  // height_field lets a case write a negative, top-down height while the pixel rows are still
  // counted by h.
  put32(out, 22, uint32_t(height_field ? height_field : h));
  out[26] = 1;
  out[28] = uint8_t(bits);
  out[29] = uint8_t(bits >> 8);
  put32(out, 30, compression);
  for (int y = 0; y < h; ++y) {
    // Bottom-up storage: picture row y goes to file row h - 1 - y.
    uint8_t* row = &out[54 + padded * size_t(h - 1 - y)];
    for (int x = 0; x < w; ++x) {
      rgb c = colour(x, y);
      // Pixels are stored blue, green, red.
      row[x * 3] = c.b;
      row[x * 3 + 1] = c.g;
      row[x * 3 + 2] = c.r;
    }
  }
  return out;
}

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

osd_picture solid(uint32_t w, uint32_t h, uint8_t value) {
  osd_picture p;
  p.resize(w, h, value);
  return p;
}

// A temporary working folder holding the program's font.
class osd_folder : public testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/osd-test-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    dir_ = path;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::filesystem::copy_file(system_font, dir_ + "/font.ttf");
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::filesystem::path old_cwd_;
};

}  // namespace

TEST(osd_picture, key_colour_band_is_transparent_and_every_other_colour_opaque) {
  struct pixel_case {
    rgb colour;
    uint16_t expected;
  };
  // With every component in 240..247 (top five bits 11110) the result is 0x7BDE, with the alpha
  // bit clear, meaning transparent. A red of 0xF8 leaves the band, so the pixel turns opaque:
  // 0x8000 | 31<<10 | 30<<5 | 30. Pure red gives 0x8000 | 0x7C00 = 0xFC00.
  const pixel_case cases[] = {
      {{0xF3, 0xF2, 0xF0}, 0x7BDE},                          // 240..247 in every component
      {{0xF1, 0xF1, 0xF1}, 0x7BDE},
      {{0xF8, 0xF1, 0xF1}, uint16_t(0x8000 | 31 << 10 | 30 << 5 | 30)},
      {{0xFF, 0x00, 0x00}, 0xFC00},
      {{0x00, 0x00, 0x00}, 0x8000},
  };
  for (const auto& c : cases) {
    const uint8_t bgr[3] = {c.colour.b, c.colour.g, c.colour.r};
    uint16_t out = 0;
    // Converts a single 1x1 pixel given in BGR order against the key.
    rgb888_to_argb1555(bgr, 1, 1, &out, osd_color_key);
    EXPECT_EQ(out, c.expected) << std::hex << int(c.colour.r) << "," << int(c.colour.g) << "," << int(c.colour.b);
  }
}

TEST(osd_picture, pictures_are_drawn_only_from_inside_the_canvas_and_cut_at_its_edges) {
  struct draw_case {
    const char* name;
    int32_t x, y;
    uint32_t opaque_columns, opaque_rows;  // of the 4x3 picture that land on the 10x6 canvas
  };
  // A left edge of -1 draws nothing at all rather than a cut picture. x = 8 on a width of 10
  // leaves 2 of the 4 columns, and y = 4 on a height of 6 leaves 2 of the 3 rows.
  const draw_case cases[] = {
      {"inside", 2, 1, 4, 3},          {"x = -1 draws nothing", -1, 0, 0, 0},
      {"x at the width", 10, 0, 0, 0}, {"wider than the space left is cut", 8, 0, 2, 3},
      {"cut at the bottom", 0, 4, 4, 2}, {"y below the canvas", 0, 6, 0, 0},
  };
  for (const auto& c : cases) {
    osd_picture canvas = solid(10, 6, osd_key_byte);
    draw_picture(canvas, solid(4, 3, 0x10), c.x, c.y);
    uint32_t drawn = 0;
    // The canvas starts as key bytes, so each byte equal to 0x10 came from the picture. Three
    // bytes make a pixel.
    for (uint8_t b : canvas.bgr) drawn += b == 0x10;
    EXPECT_EQ(drawn, c.opaque_columns * c.opaque_rows * 3) << c.name;
    if (drawn) {
      // When anything is drawn, the picture's top-left pixel lands exactly at (x, y).
      EXPECT_EQ(canvas.bgr[(size_t(c.y) * 10 + size_t(c.x)) * 3], 0x10) << c.name;
    }
  }
}

TEST(osd_picture, scrolling_window_wraps_within_its_own_row) {
  osd_bitmap text;
  text.width = 4;
  text.height = 2;
  text.argb = {1, 2, 3, 4, 11, 12, 13, 14};
  struct window_case {
    uint32_t offset, width, height;
    std::vector<uint16_t> expected;
  };
  // Offset 3, width 6, one row: starts at column 3 and wraps within the row, giving 4,1,2,3,4,1.
  // Offset 4 is 4 mod 4 = 0, giving 1,2 and 11,12. A height of 5 is cut to the text's 2 rows.
  const window_case cases[] = {
      {0, 4, 2, {1, 2, 3, 4, 11, 12, 13, 14}},
      {3, 6, 1, {4, 1, 2, 3, 4, 1}},
      {4, 2, 5, {1, 2, 11, 12}},  // never more rows than the text has
  };
  for (const auto& c : cases) {
    osd_bitmap out = scroll_window(text, c.offset, c.width, c.height);
    EXPECT_EQ(out.argb, c.expected) << "offset " << c.offset;
    EXPECT_EQ(out.argb.size(), size_t(out.width) * out.height);
  }
  // Cropping to width 3 keeps the first three columns of both rows, even though 9 rows were asked
  // for.
  EXPECT_EQ(crop_bitmap(text, 3, 9).argb, (std::vector<uint16_t>{1, 2, 3, 11, 12, 13}));
}

TEST(osd_text, text_becomes_host_order_utf16_without_a_byte_order_mark) {
  struct convert_case {
    const char* name;
    std::string text;
    const char* charset;
    int result;
    std::u16string expected;
  };
  // Failures return -1 and leave the output empty. An embedded zero ends the text without an
  // error. A character outside the BMP becomes a surrogate pair.
  const convert_case cases[] = {
      {"ASCII", "Ab1", "utf-8", 0, u"Ab1"},
      {"accents and the euro", "\xc3\xa9\xe2\x82\xac", "utf-8", 0, u"\u00e9\u20ac"},
      {"outside the BMP as a surrogate pair", "\xf0\x9f\x98\x80", "utf-8", 0, u"\U0001F600"},
      {"GBK year sign", "2024\xc4\xea", "gbk", 0, u"2024\u5e74"},
      {"stops at an embedded zero", std::string("ab\0cd", 5), "utf-8", 0, u"ab"},
      {"invalid UTF-8", "a\xff", "utf-8", -1, u""},
      {"unknown character set", "abc", "no-such-set", -1, u""},
  };
  for (const auto& c : cases) {
    std::u16string out;
    EXPECT_EQ(text_to_utf16(c.text, out, c.charset), c.result) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(osd_text, coverage_is_coloured_by_the_background_rule) {
  struct colour_case {
    const char* name;
    uint8_t coverage;
    uint32_t color, bcolor, expected;
  };
  // Against the key background, coverage up to 16 stays key and anything above is the full colour,
  // so no blended edges appear. On white or black, 128 blends halfway (0x7F or 0x80 per
  // component). Any other background is kept at partial coverage.
  const colour_case cases[] = {
      {"no coverage is background", 0, 0x123456, 0xFFFFFF, 0xFFFFFF},
      {"full coverage is the colour", 255, 0x123456, 0x000000, 0x123456},
      {"key background: 16 stays transparent", 16, 0xFF0000, osd_color_key, osd_color_key},
      {"key background: 17 is the colour", 17, 0xFF0000, osd_color_key, 0xFF0000},
      {"key background: 254 is the colour", 254, 0xFF0000, osd_color_key, 0xFF0000},
      {"white background blends", 128, 0x000000, 0xFFFFFF, 0x7F7F7F},
      {"black background blends", 128, 0xFFFFFF, 0x000000, 0x808080},
      {"any other background stays", 128, 0xFFFFFF, 0x334455, 0x334455},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_pixel_color(c.coverage, c.color, c.bcolor), c.expected) << c.name;
}

TEST_F(osd_folder, text_is_drawn_on_one_baseline_inside_its_picture) {
  struct render_case {
    const char* name;
    std::string text;
    int font_size;
  };
  const render_case cases[] = {
      {"capitals", "OSD", 16},
      {"descenders and a glyph reaching left of its pen", "jgjy", 24},
      {"wide glyphs at the largest size", "WWW", 72},
      {"CJK without a glyph in the font", "\xe5\xb9\xb4", 12},
  };
  for (const auto& c : cases) {
    osd_picture picture;
    // Blue text (0x0000FF) on the key background, converted as UTF-8.
    ASSERT_EQ(render_text(c.font_size, c.text, picture, 0x0000FF, osd_color_key, "utf-8"), 0) << c.name;
    ASSERT_FALSE(picture.empty()) << c.name;
    // Rows are a multiple of 4 pixels wide.
    EXPECT_EQ(picture.width % 4, 0u) << c.name;
    EXPECT_EQ(picture.bgr.size(), size_t(picture.width) * picture.height * 3) << c.name;
    size_t ink = 0, other = 0;
    for (size_t i = 0; i < picture.bgr.size(); i += 3) {
      // The key background appears as 0xF1 in all three bytes. Blue appears as B = 0xFF with G and
      // R zero, because pixels are stored BGR.
      const bool key = picture.bgr[i] == 0xF1 && picture.bgr[i + 1] == 0xF1 && picture.bgr[i + 2] == 0xF1;
      const bool blue = picture.bgr[i] == 0xFF && picture.bgr[i + 1] == 0 && picture.bgr[i + 2] == 0;
      ink += blue;
      other += !key && !blue;
    }
    EXPECT_GT(ink, 10u) << c.name;
    // By the key-background rule above, every pixel is either key or the colour, so any third
    // value is a fault.
    EXPECT_EQ(other, 0u) << c.name << ": a key background gives hard edges";
  }
}

TEST_F(osd_folder, glyphs_reaching_past_the_picture_are_cut_not_wrapped) {
  // DejaVu Sans at 24: "j" starts one pixel left of its pen, so an uncut
  // glyph would leave its left column at the end of the row above.
  osd_picture picture;
  ASSERT_EQ(render_text(24, "j", picture, 0x000000, osd_color_key, "utf-8"), 0);
  ASSERT_FALSE(picture.empty());
  int last_column_ink = 0;
  // Counts the last column's pixels that are not key. Ink from "j"'s left column would land there
  // if it wrapped.
  for (uint32_t y = 0; y < picture.height; ++y)
    last_column_ink += picture.bgr[(size_t(y) * picture.width + picture.width - 1) * 3] != osd_key_byte;
  EXPECT_EQ(last_column_ink, 0) << "the left edge of \"j\" came out on the right";
}

TEST_F(osd_folder, text_without_the_font_file_is_not_drawn) {
  // Without font.ttf, rendering fails with -1, leaves the picture empty and prints the FreeType
  // error.
  std::filesystem::remove("font.ttf");
  osd_picture picture;
  testing::internal::CaptureStdout();
  EXPECT_EQ(render_text(16, "OSD", picture, 0, osd_color_key, "utf-8"), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(picture.empty());
  EXPECT_NE(out.find("FT_New_Face failed"), std::string::npos) << out;
}

TEST(osd_bmp, logos_are_read_only_when_whole_and_of_the_supported_form) {
  // Each pixel gets a distinct colour from its position, so a swapped row or channel shows up.
  auto checker = [](int x, int y) { return rgb{uint8_t(x * 40), uint8_t(y * 40), 0x80}; };
  const auto good = make_bmp(3, 2, checker);  // 9-byte rows padded to 12
  struct file_case {
    const char* name;
    std::vector<uint8_t> bytes;
    int result;
  };
  // Rejected forms: a truncated file, a lone or partial header, a missing BM signature, 32-bit,
  // compressed, top-down, and a width of 5000.
  const file_case cases[] = {
      {"24-bit bottom-up", good, 0},
      {"cut in the last row", std::vector<uint8_t>(good.begin(), good.end() - 1), -1},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 54), -1},
      {"shorter than a header", std::vector<uint8_t>(good.begin(), good.begin() + 40), -1},
      {"not BM", [&] { auto b = good; b[0] = 'X'; return b; }(), -1},
      {"32-bit", make_bmp(3, 2, checker, 32), -1},
      {"compressed", make_bmp(3, 2, checker, 24, 1), -1},
      {"top-down", make_bmp(3, 2, checker, 24, 0, -2), -1},
      {"wider than the cap", make_bmp(5000, 1, checker), -1},
  };
  for (const auto& c : cases) {
    // The file is written under /enc, and LoadBmpLogo is given only its name.
    sandbox::write("/enc/logo_case.bmp", text_of(c.bytes));
    osd_picture picture;
    EXPECT_EQ(LoadBmpLogo(picture, "logo_case.bmp"), c.result) << c.name;
    if (c.result != 0) {
      // A rejected file leaves the picture empty, with no partial pixels.
      EXPECT_TRUE(picture.empty() && picture.bgr.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(picture.width, 3u);
    ASSERT_EQ(picture.height, 2u);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        // Picture rows run top-down, so the bottom-up file has been flipped back: row y matches
        // checker(x, y).
        const uint8_t* p = &picture.bgr[(size_t(y) * 3 + x) * 3];
        rgb want = checker(x, y);
        EXPECT_TRUE(p[0] == want.b && p[1] == want.g && p[2] == want.r) << "pixel " << x << "," << y;
      }
  }
  sandbox::remove("/enc/logo_case.bmp");
}

TEST(osd_bmp, a_logo_setting_names_a_file_of_the_install_folder_only) {
  struct path_case {
    const char* setting;
    const char* path;
  };
  // Only the last path part is kept and placed under /enc. Parent steps and other folders are
  // dropped, so "../../etc/shadow" becomes /enc/shadow. A setting with no file name left ("..",
  // "", "/enc/") gives an empty path.
  const path_case cases[] = {
      {"logo1.bmp", "/enc/logo1.bmp"},         {"/enc/logo2.bmp", "/enc/logo2.bmp"},
      {"../../etc/shadow", "/enc/shadow"},     {"/tmp/logo.bmp", "/enc/logo.bmp"},
      {"..", ""},                              {"", ""},
      {"/enc/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(logo_path(c.setting), c.path) << c.setting;
  sandbox::write("/tmp/outside.bmp", text_of(make_bmp(2, 2, [](int, int) { return rgb{1, 2, 3}; })));
  osd_picture picture;
  // Both settings reduce to /enc/outside.bmp, which does not exist, so the file in /tmp is never
  // read.
  EXPECT_EQ(LoadBmpLogo(picture, "/tmp/outside.bmp"), -1);
  EXPECT_EQ(LoadBmpLogo(picture, "../tmp/outside.bmp"), -1);
  sandbox::remove("/tmp/outside.bmp");
}

TEST(osd_bmp, upload_header_check_names_what_is_wrong) {
  auto plain = [](int, int) { return rgb{0, 0, 0}; };
  struct header_case {
    std::vector<uint8_t> bytes;
    int result;
    const char* message;
  };
  // A good header returns 1 and prints its size. Each rejection returns 0 and prints its reason. A
  // short 10-byte buffer fails the same way as a wrong signature.
  const header_case cases[] = {
      {make_bmp(800, 600, plain), 1, "bitmap 800 x 600"},
      {make_bmp(2, 2, plain, 8), 0, "bitmap format(8) not supported!"},
      {make_bmp(2, 2, plain, 24, 2), 0, "not support compressed bitmap file!"},
      {make_bmp(2, 2, plain, 24, 0, -2), 0, "bmpInfo.bmiHeader.biHeight < 0"},
      {std::vector<uint8_t>(54, 'Z'), 0, "not bitmap file"},
      {std::vector<uint8_t>(10, 'B'), 0, "not bitmap file"},
  };
  for (const auto& c : cases) {
    int32_t w = 0, h = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_bmp_header(c.bytes.data(), c.bytes.size(), w, h), c.result) << c.message;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

namespace {

// Group 0's main stream encodes 320x180 H.264 of a flat grey picture, so the
// overlays are the only marks in the decoded pictures. The frame loop plays
// the fan-out's part: the static layer on parameter sets, the dynamic layer
// with every frame.
class osd_pipeline : public osd_folder {
 protected:
  // Size of group 0's capture and main stream, also used for the grey user picture.
  static constexpr int width = 320, height = 180;

  // set_config_defaults then normalize_config keep every other group at default. A gop of 10 puts
  // a key frame, with the parameter sets that trigger ApplyStaticOsd, into every 10 frames; the
  // 12-, 20- and 25-frame runs rely on this.
  void SetUp() override {
    osd_folder::SetUp();
    media_sim::reset();
    set_config_defaults();
    group_config& grp = config.group[0];
    grp.vi_cap_width = width;
    grp.vi_cap_height = height;
    grp.vi_cap_framerate = 30;
    grp.stream[0].venc_bitrate = 800;
    grp.stream[0].venc_gop = 10;
    normalize_config();
    // No stream counts as started until bring_up marks stream 0.
    for (auto& started : stream_started) started = 0;
    // A solid red 40x24 logo, named by every item set_item enables.
    sandbox::write("/enc/logo_test.bmp", text_of(make_bmp(40, 24, [](int, int) { return rgb{0xFF, 0, 0}; })));
  }
  void TearDown() override {
    // Media is stopped only after a completed bring_up. An earlier fatal failure leaves nothing
    // running.
    if (running_) {
      DestroyOsdRegion(0, 0);
      StopVenc(0, 0);
      StopVi(0, config.group[0]);
      // The user picture's block is released before StopSys.
      if (block_ != vb_invalid_handle) HI_MPI_VB_ReleaseBlock(block_);
      StopSys();
    }
    DestroyOsdRegions();
    stream_started[0] = 0;
    media_sim::reset();
    set_config_defaults();
    sandbox::remove("/enc/logo_test.bmp");
    osd_folder::TearDown();
  }

  osd_config& item(int k) { return config.group[0].stream[0].osd[k]; }
  // Every item gets alpha 128 and the test logo name, so logo items (type 1) always find their
  // file.
  void set_item(int k, int32_t type, int32_t x, int32_t y, const std::string& text, int32_t font_size = 16,
                uint32_t color = 0, uint32_t bcolor = osd_color_key) {
    osd_config& it = item(k);
    it.enable = 1;
    it.type = type;
    it.x = x;
    it.y = y;
    it.alpha = 128;
    it.font_size = font_size;
    it.color = color;
    it.bcolor = bcolor;
    it.txt = text;
    it.bmp = "logo_test.bmp";
  }

  // The pass's order: reset and build the overlays, bring the stream up with its region.
  void bring_up() {
    DestroyOsdRegions();
    BuildStaticOsd();
    group_config& grp = config.group[0];
    ASSERT_EQ(StartSys(), 0);
    ASSERT_EQ(StartVi(0, grp, grp.stream[0], config), 0);
    // Feeds the encoder a flat grey picture (Y, U, V all 128). block_ keeps its buffer so TearDown
    // can release it.
    block_ = rig::set_user_picture(0, 128, 128, 128, width, height);
    ASSERT_EQ(StartVenc(0, 0, grp, grp.stream[0], config), 0);
    CreateOsdRegion(0, 0);
    // Marks stream 0 of group 0 as started after its region is created.
    stream_started[0] = 1;
    running_ = true;
  }

  // Decodes `count` frames, running the overlay calls as the fan-out does.
  rig::picture run_frames(int count) {
    rig::picture last;
    for (int n = 0; n < count; ++n) {
      rig::frame f;
      if (!rig::get_frame(0, f)) {
        ADD_FAILURE() << "no frame from the encoder";
        break;
      }
      bool parameter_sets = false;
      // NAL type 7 is the H.264 sequence parameter set. Its presence marks the frame on which the
      // static layer is applied.
      for (const auto& pack : f.packs) parameter_sets |= pack.nalu_type == 7;
      if (parameter_sets) ApplyStaticOsd();
      UpdateDynamicOsd();
      rig::picture picture;
      // Only frames that decode to a picture replace last, so the result is the newest picture
      // decoded.
      if (decoder_.decode(f.data, picture)) last = picture;
    }
    return last;
  }

  // Counts luma samples below 60 in the half-open box [x0, x1) x [y0, y1). The grey background is
  // 128, so only overlay ink counts.
  static int dark_pixels(const rig::picture& p, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += p.y[size_t(y) * p.width + x] < 60;
    return n;
  }
  // Samples every second pixel in both directions, because chroma is half resolution, and averages
  // V.
  static double mean_v(const rig::picture& p, int x0, int y0, int x1, int y1) {
    double sum = 0;
    int n = 0;
    for (int y = y0; y < y1; y += 2)
      for (int x = x0; x < x1; x += 2, ++n) sum += p.v_at(x, y);
    return sum / n;
  }

  uint32_t block_ = vb_invalid_handle;
  bool running_ = false;
  rig::decoder decoder_{payload_h264};
};

}  // namespace

TEST_F(osd_pipeline, text_logo_and_clock_appear_in_the_decoded_picture_at_their_places) {
  // Types used here: 11 clock, 0 text, 1 logo. Item 3 is a text that is switched off.
  set_item(0, 11, 8, 8, "", 12);                  // clock, top left
  set_item(1, 0, 8, 120, "OSD", 16);             // text
  set_item(2, 1, 200, 40, "");                   // red logo, 40x24
  set_item(3, 0, 200, 120, "HIDDEN", 16);        // disabled text
  item(3).enable = 0;
  ASSERT_NO_FATAL_FAILURE(bring_up());
  rig::picture p = run_frames(20);
  ASSERT_EQ(p.width, width);
  EXPECT_GT(dark_pixels(p, 8, 8, 200, 32), 40) << "clock";
  EXPECT_GT(dark_pixels(p, 8, 120, 80, 148), 40) << "text";
  EXPECT_EQ(dark_pixels(p, 200, 120, 312, 148), 0) << "a disabled text is drawn";
  // The logo covers x 200..240 and y 40..64. The box checked is inset 4 pixels, so edge blending
  // is left out. Red gives high V and low luma.
  EXPECT_GT(mean_v(p, 204, 44, 236, 60), 200) << "logo colour";
  EXPECT_LT(p.mean_luma(204, 44, 236, 60), 110) << "logo colour";
  // Outside the logo's columns, V stays at the grey level of 128.
  EXPECT_NEAR(mean_v(p, 100, 44, 140, 60), 128, 10) << "beside the logo";
  EXPECT_NEAR(p.mean_luma(250, 150, 310, 175), 128, 10) << "background";
}

TEST_F(osd_pipeline, text_is_absent_once_disabled_and_the_layer_rebuilt) {
  set_item(1, 0, 8, 120, "OSD", 16);
  ASSERT_NO_FATAL_FAILURE(bring_up());
  EXPECT_GT(dark_pixels(run_frames(12), 8, 120, 80, 148), 40);
  // Switching the item off alone changes nothing until the regions are destroyed.
  item(1).enable = 0;
  DestroyOsdRegions();  // as the overlay settings handler does
  // At gop 10, these 25 frames include at least two key frames carrying parameter sets.
  rig::picture p = run_frames(25);  // the next key frame applies the rebuilt layer
  EXPECT_EQ(dark_pixels(p, 0, 0, width, height), 0);
}

TEST_F(osd_pipeline, scrolling_text_moves_in_a_band_as_wide_as_the_text) {
  // Type 10: scrolling text, black on white, at (6, 150).
  set_item(0, 10, 6, 150, "SCROLL", 12, 0x000000, 0xFFFFFF);
  osd_picture text;
  // Renders the same text padded with 38 spaces to learn the band's width and height for the
  // checks below.
  ASSERT_EQ(render_text(12, "SCROLL" + std::string(38, ' '), text, 0, 0xFFFFFF, "utf-8"), 0);
  // The band must leave at least 40 columns of picture to its right, so "nothing right of the
  // text" has an area to check.
  ASSERT_LT(text.width, uint32_t(width) - 40);
  ASSERT_NO_FATAL_FAILURE(bring_up());
  rig::picture first = run_frames(8);
  rig::picture later = run_frames(6);
  rgn_attr attr{};
  ASSERT_EQ(HI_MPI_RGN_GetAttr(2, &attr), 0);
  // The region width is the text width rounded down to an even number.
  EXPECT_EQ(attr.size.width, text.width & ~1u);
  const int band_top = 152;  // y rounded up to a multiple of 4
  // The height is the text height less one, cut to the 180 - 152 = 28 rows below the band top,
  // then made even.
  EXPECT_EQ(attr.size.height, std::min(text.height - 1, uint32_t(height - band_top)) & ~1u);
  EXPECT_GT(first.mean_luma(0, band_top, int(text.width), band_top + 16), 170) << "white band from the left edge";
  EXPECT_NEAR(first.mean_luma(text.width + 8, band_top, width, height), 128, 10) << "nothing right of the text";
  EXPECT_NEAR(first.mean_luma(0, 120, width, 148), 128, 10) << "nothing above the band";
  auto dark_columns = [&](const rig::picture& p) {
    std::vector<bool> columns;
    for (int x = 0; x < int(text.width); ++x) columns.push_back(dark_pixels(p, x, band_top, x + 1, height) > 0);
    return columns;
  };
  EXPECT_GT(dark_pixels(first, 0, band_top, width, height), 20);
  // Frames 8 and 14 are compared column by column. If the text scrolled, the set of dark columns
  // differs.
  EXPECT_NE(dark_columns(first), dark_columns(later)) << "the text did not move";
}

TEST_F(osd_pipeline, clock_moved_into_the_picture_is_cut_at_its_edges) {
  set_item(0, 11, 300, 175, "", 12);
  ASSERT_NO_FATAL_FAILURE(bring_up());
  rig::picture p = run_frames(10);
  rgn_attr attr{};
  ASSERT_EQ(HI_MPI_RGN_GetAttr(2, &attr), 0);
  // y 175 -> 170 and x 300 -> 220, then cut to what is left of the picture.
  EXPECT_EQ(attr.size.width, uint32_t(width - 220));
  EXPECT_EQ(attr.size.height, uint32_t(height - 170));
  EXPECT_GT(dark_pixels(p, 220, 168, width, height), 5);
  // Nothing is drawn more than a few rows above the moved clock.
  EXPECT_EQ(dark_pixels(p, 0, 0, width, 164), 0);
}

TEST_F(osd_pipeline, overlay_state_changes_from_several_threads_under_one_lock) {
  set_item(0, 11, 8, 8, "", 12);
  set_item(1, 0, 8, 120, "OSD", 16);
  set_item(2, 1, 200, 40, "");
  ASSERT_NO_FATAL_FAILURE(bring_up());
  // One thread destroys the regions in a loop while another rebuilds them 50 times and the main
  // thread applies and updates 200 times. The test passes if nothing hangs or crashes and the text
  // returns afterwards.
  std::atomic<bool> stop{false};
  std::thread settings([&] {
    while (!stop) DestroyOsdRegions();  // web handler and group restart
  });
  std::thread builder([&] {
    for (int i = 0; i < 50; ++i) BuildStaticOsd();
  });
  for (int i = 0; i < 200; ++i) {
    ApplyStaticOsd();
    UpdateDynamicOsd();
  }
  builder.join();
  stop = true;
  settings.join();
  // A last reset, so the 25 frames run from a single known state.
  DestroyOsdRegions();
  rig::picture p = run_frames(25);
  EXPECT_GT(dark_pixels(p, 8, 120, 80, 148), 40) << "the layer was rebuilt after the storm";
}
