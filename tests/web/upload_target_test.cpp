/*
 * Tests the upload helpers: choose_upload_target maps an uploaded file name, and its bytes where
 * they matter, to a fixed destination path, or to "" when refused. The other tests cover
 * logo_bmp_acceptable's BMP header checks, find_upload_part cutting the "upgrade" file part out of
 * a multipart request, and upload_short_name dropping client path prefixes. Further tests cover
 * progress_text and upload_receive_figure, which turn progress numbers into text and percentages,
 * and the progress registry's limit on remembered sessions.
 */
#include "web/upload_target.h"

#include "web/progress_registry.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A 24-bit bottom-up BMP of the given size; `cut` bytes short of its rows.
std::string bmp(int32_t width, int32_t height, size_t cut = 0) {
  // Each BMP row is padded to a multiple of 4 bytes: width 1 gives (3+3)/4*4 = 4 bytes, and width
  // 800 gives 2400.
  uint64_t row = (uint64_t(width > 0 ? width : -width) * 3 + 3) / 4 * 4;
  // A zero or negative height gives no pixel data at all.
  uint64_t rows = row * uint64_t(height > 0 ? height : 0);
  // 54 bytes is the 14-byte file header followed by the 40-byte info header; the offsets below are
  // the pixel offset, info header size, width, height, planes and bits per pixel.
  std::string out(54, '\0');
  out[0] = 'B';
  out[1] = 'M';
  auto put = [&out](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = char(v >> (8 * i));
  };
  put(10, 54);
  put(14, 40);
  put(18, uint32_t(width));
  put(22, uint32_t(height));
  out[26] = 1;
  out[28] = 24;
  // Images of 64 MiB or more of pixel data stay header-only, so 65536 x 65536 (about 12.9 GB) is
  // never allocated.
  if (rows < (64u << 20)) out.resize(54 + rows - cut, '\x7f');
  return out;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(upload_target, target_table) {
  const std::string small_bmp = bmp(800, 600);
  struct row {
    std::string name;
    std::string data;
    std::string target;
  } rows[] = {
      {"up_v2.rar", "x", "/enc/up.rar"},
      {"up.bin", "x", "/enc/up.rar"},
      {"up.txt", "x", ""},
      {"load", "x", "/enc/load"},
      {"logo1.bmp", small_bmp, "/enc/logo1.bmp"},
      {"logo1.bmp", bmp(1000, 600), ""},
      {"logo2.png", std::string(100000, 'p'), "/tmp/logo2.png"},
      {"logo2.png", std::string(2000000, 'p'), ""},
      {"logo.gif", "x", ""},
      {"logo$(reboot).png", "x", ""},
      {"logo`id`.png", "x", ""},
      {"logo|x.png", "x", ""},
      {"logo&x.png", "x", ""},
      {"logo;x.png", "x", ""},
      {"logo" + std::string(61, 'a') + ".png", "x", ""},
      {"enc.ini", "x", "/enc/enc.ini"},
      {"enc_persistent.ini", "x", "/enc/enc_persistent.ini"},
      {"uImage", "x", "/tmp/uImage"},
      {"mtd_debug", "x", "/tmp/mtd_debug"},
      {"uk.rar", "x", "/tmp/uk.rar"},
      {"uk.bin", "x", "/tmp/uk.rar"},
      {"other.rar", "x", ""},
  };
  // Names with shell metacharacters, a 61-character filler, unknown extensions and oversized logos
  // all map to ""; "uk.bin" is stored as "/tmp/uk.rar".
  for (const row& r : rows)
    EXPECT_EQ(choose_upload_target(r.name, bytes(r.data), r.data.size()), r.target) << r.name;
}

TEST(upload_target, bmp_checks) {
  std::string negative = bmp(800, 600);
  const uint32_t minus = uint32_t(-800);
  // The width is patched after building, because bmp() sizes rows from the absolute width; the
  // data holds 800-wide rows while the header declares -800.
  std::memcpy(&negative[18], &minus, 4);
  struct row {
    const char* what;
    std::string data;
    bool accepted;
  } rows[] = {
      {"800 x 600", bmp(800, 600), true},
      {"1 x 1", bmp(1, 1), true},
      {"1000 x 600", bmp(1000, 600), false},
      {"negative width", negative, false},
      {"zero height", bmp(800, 0), false},
      {"65536 x 65536", bmp(65536, 65536), false},
      {"header cut", bmp(800, 600).substr(0, 53), false},
      {"rows outside", bmp(100, 100, 1), false},
  };
  // "header cut" is one byte short of the 54-byte header; "rows outside" is 100 x 100, with
  // 300-byte rows and 30000 pixel bytes, and lacks the last byte.
  for (const row& r : rows) EXPECT_EQ(logo_bmp_acceptable(bytes(r.data), r.data.size()), r.accepted) << r.what;
}

TEST(upload_target, part_cutting) {
  const std::string b = "XyZ123";
  auto request = [&b](const std::string& disposition, const std::string& data, const std::string& tail) {
    return "POST /x HTTP/1.1\r\n\r\n--" + b + "\r\n" + disposition + "\r\nContent-Type: x\r\n\r\n" + data + tail;
  };
  const std::string good = "Content-Disposition: form-data; name=\"upgrade\"; filename=\"uk.rar\"";
  const std::string end = "\r\n--" + b + "--\r\n";
  struct row {
    const char* what;
    std::string request;
    bool found;
    std::string data;
  } rows[] = {
      {"plain", request(good, "DATA", end), true, "DATA"},
      {"bare boundary inside", request(good, "a--" + b + "b\n" + b, end), true, "a--" + b + "b\n" + b},
      {"empty", request(good, "", end), true, ""},
      {"boundary right after start", request(good, "", "--" + b + "--\r\n"), false, ""},
      {"no end", request(good, "DATA", ""), false, ""},
      {"other part", request("Content-Disposition: form-data; name=\"file\"; filename=\"uk.rar\"", "D", end), false,
       ""},
      {"no closing quote", request("Content-Disposition: form-data; name=\"upgrade\"; filename=\"uk", "D", end),
       false, ""},
  };
  // A boundary only ends a part when CRLF precedes it, so text like "a--XyZ123b" stays data, and a
  // closing delimiter directly after the part headers finds nothing.
  for (const row& r : rows) {
    upload_part part;
    bool found = find_upload_part(r.request, 19, b, part);
    EXPECT_EQ(found, r.found) << r.what;
    if (found) {
      EXPECT_EQ(r.request.substr(part.begin, part.length), r.data) << r.what;
    }
  }
  EXPECT_EQ(upload_short_name("C:\\fw\\up_1.bin"), "up_1.bin");
  EXPECT_EQ(upload_short_name("a\\b/c/logo.bmp"), "logo.bmp");
}

TEST(upload_target, progress_texts_and_figures) {
  struct row {
    int32_t value;
    const char* text;
  } rows[] = {{0, "0"}, {-1, "-1"}, {100, "1"}, {7, "0.07"}, {42, "0.42"}, {55, "0.55"}};
  // Values are hundredths printed as fractions without trailing zeros: 7 gives "0.07", 100 gives
  // "1".
  for (const row& r : rows) EXPECT_EQ(progress_text(r.value), r.text) << r.value;
  const uint64_t big = 60u << 20;  // past the 32-bit wrap of bytes x 100
  // Receiving counts up to 50: half the total gives 25, and more than the total is held at 49.
  EXPECT_EQ(upload_receive_figure(big / 2, big), 25);
  EXPECT_EQ(upload_receive_figure(big + 500, big), 49);
  EXPECT_EQ(upload_receive_figure(0, big), 0);
}

TEST(progress_registry, keeps_the_newest_sessions) {
  for (int i = 0; i < 100; ++i) set_progress("keep" + std::to_string(i), i + 1);
  EXPECT_EQ(get_progress("keep99"), 100);
  // Only the newest 64 sessions survive: keep36 through keep99 remain, keep35 is dropped, and any
  // unknown session reads as 0.
  EXPECT_EQ(get_progress("keep36"), 37);
  EXPECT_EQ(get_progress("keep35"), 0);
  EXPECT_EQ(get_progress("never"), 0);
}

}  // namespace
