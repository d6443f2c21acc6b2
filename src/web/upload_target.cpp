/*
 * Finds the "upgrade" part in a complete multipart request, picks the file path its bytes go to,
 * and checks logo names and BMP contents before they are stored. find_upload_part gives the file
 * name as sent and the part's offsets in the request, and upload_short_name strips any client
 * folders from that name. choose_upload_target then maps the short name to a system path, or to ""
 * when refused. The two progress helpers are separate from that path: they turn byte counts into a
 * figure from 0 to 49 and a stored figure into the "/up_progress" text.
 */
#include "web/upload_target.h"

#include "core/config.h"
#include "media/osd_bmp.h"

#include <cstdio>

namespace {

// The part is found by this exact header text, so the field must be named "upgrade" and its
// filename must follow directly, in quotes.
const std::string disposition = "Content-Disposition: form-data; name=\"upgrade\"; filename=";

bool starts_with(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Searching from `from` on skips the leading characters, so a match must start at that index or
// later.
bool contains_from(const std::string& text, const std::string& what, size_t from) {
  return text.find(what, from) != std::string::npos;
}

// Reads four bytes as an unsigned little-endian number, the byte order of BMP header fields.
uint32_t le32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

std::string enc_path(const std::string& name) {
  std::string dir;
  get_enc_dir(dir);
  return dir + name;
}

// Checks run in this order: name characters, type, byte count, then (for BMP only) the pixel
// layout. PNG logos go to "/tmp/" and BMP logos to the encoder folder.
std::string logo_target(const std::string& name, const uint8_t* data, size_t length) {
  if (!logo_name_allowed(name)) {
    printf("logo name refused: %s\n", name.c_str());
    return std::string();
  }
  // The ".bmp" match may lie anywhere from index 4 on, after the "logo" prefix, and need not end
  // the name.
  bool bmp = contains_from(name, ".bmp", 4);
  if (!bmp && !contains_from(name, ".png", 4)) {
    printf("logo type refused: %s\n", name.c_str());
    return std::string();
  }
  if (length > logo_upload_largest) {
    printf("logo too large: %zu bytes\n", length);
    return std::string();
  }
  if (!bmp) return "/tmp/" + name;
  if (!logo_bmp_acceptable(data, length)) return std::string();
  return enc_path(name);
}

}  // namespace

bool find_upload_part(const std::string& request, size_t from, const std::string& boundary, upload_part& part) {
  // With an empty boundary the end search would match any "\r\n--", so the part is refused.
  if (boundary.empty()) return false;
  size_t at = request.find(disposition, from);
  if (at == std::string::npos) return false;
  size_t name_start = at + disposition.size();
  if (name_start >= request.size() || request[name_start] != '"') return false;
  ++name_start;
  size_t name_end = request.find('"', name_start);
  size_t line_end = request.find("\r\n", name_start);
  // The closing quote must come before the line break. If the line has no break, line_end is npos
  // and cannot be exceeded.
  if (name_end == std::string::npos || name_end > line_end) return false;
  // The data starts after the blank line that follows the disposition header, so any further part
  // headers such as Content-Type are skipped.
  size_t data_start = request.find("\r\n\r\n", at);
  if (data_start == std::string::npos) return false;
  data_start += 4;
  size_t data_end = request.find("\r\n--" + boundary, data_start);
  if (data_end == std::string::npos) return false;
  part.file_name = request.substr(name_start, name_end - name_start);
  part.begin = data_start;
  part.length = data_end - data_start;
  printf("filename:%s\n", part.file_name.c_str());
  return true;
}

std::string upload_short_name(const std::string& name) {
  std::string cut = name;
  // For "C:\\dir\\logo.bmp" the cut leaves "logo.bmp"; the slash step then cuts any remaining
  // "a/b" forms.
  size_t at = cut.rfind('\\');
  if (at != std::string::npos) {
    cut.erase(0, at + 1);
    printf("shortname:%s\n", cut.c_str());
  }
  at = cut.rfind('/');
  if (at != std::string::npos) {
    cut.erase(0, at + 1);
    printf("shortname:%s\n", cut.c_str());
  }
  return cut;
}

bool logo_name_allowed(const std::string& name) {
  // An empty name is refused because the loop below would otherwise accept it.
  if (name.empty() || name.size() > logo_name_longest) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool logo_bmp_acceptable(const uint8_t* data, size_t length) {
  int32_t width = 0, height = 0;
  if (length < bmp_header_size || !check_bmp_header(data, length, width, height)) return false;
  // The product is taken in 64 bits, so large widths and heights cannot overflow before the
  // comparison.
  if (width <= 0 || height <= 0 || int64_t{width} * height > logo_largest_pixels) {
    printf("logo size refused: %d x %d\n", width, height);
    return false;
  }
  // Bytes 10 to 13 of a BMP file header hold the offset of the pixel rows.
  uint64_t offset = le32(data + 10);
  // Each 24-bit row is padded to a multiple of 4 bytes. For width 5 this is 15 + 3 = 18, then 18 /
  // 4 = 4, and 4 * 4 = 16 bytes.
  uint64_t row = (uint64_t(width) * 3 + 3) / 4 * 4;
  if (offset < bmp_header_size || offset + row * uint64_t(height) > length) {
    puts("logo rows outside the file");
    return false;
  }
  return true;
}

std::string choose_upload_target(const std::string& name, const uint8_t* data, size_t length) {
  // Every "up…" name ending in ".rar" or ".bin" lands on the single file "up.rar". Tests run top
  // down, so this one comes before the "logo" prefix test.
  if (starts_with(name, "up") && (ends_with(name, ".rar") || ends_with(name, ".bin"))) return enc_path("up.rar");
  if (name == "load") return enc_path("load");
  if (starts_with(name, "logo")) return logo_target(name, data, length);
  if (name == "enc.ini" || name == "enc_persistent.ini") return enc_path(name);
  if (name == "uImage" || name == "mtd_debug") return "/tmp/" + name;
  if (name == "uk.rar" || name == "uk.bin") return "/tmp/uk.rar";
  printf("upload name refused: %s\n", name.c_str());
  return std::string();
}

int32_t upload_receive_figure(uint64_t received, uint64_t content_length) {
  if (content_length == 0) return 0;
  // Only the first half of the progress scale is used for receiving. For 50 of 100 bytes this is
  // 50 * 100 / 100 / 2 = 25, and a complete request gives 50, which is capped to 49.
  uint64_t figure = received * 100 / content_length / 2;
  return figure > 49 ? 49 : static_cast<int32_t>(figure);
}

std::string progress_text(int32_t value) {
  // A stored 0 or -1 is sent as "0" or "-1". A value of 100 or more is sent as "1", and 7 becomes
  // "0.07".
  if (value <= 0) return std::to_string(value);
  if (value >= 100) return "1";
  char text[8];
  snprintf(text, sizeof text, "0.%02d", value);
  return text;
}
