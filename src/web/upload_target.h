// The pure steps of an upload: cutting the "upgrade" part out of a multipart
// request, choosing where its bytes go, checking logos, and the progress texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t logo_upload_largest = 1536000;
constexpr int64_t logo_largest_pixels = 480000;
constexpr size_t logo_name_longest = 64;

// The "upgrade" part of a complete multipart request: the uploaded file's name
// (as sent) and where its bytes lie in the request.
struct upload_part {
  std::string file_name;
  size_t begin = 0;
  size_t length = 0;
};

// Finds the part from `from` on (the body start). Its data ends at the line
// break before the next "--" + boundary; false when the disposition, the
// file name, the data start or that end is missing.
bool find_upload_part(const std::string& request, size_t from, const std::string& boundary, upload_part& part);

// The name after its last backslash, then after its last slash.
std::string upload_short_name(const std::string& name);

// Logo names reach file paths and a converter's arguments: [A-Za-z0-9._-],
// at most 64 characters.
bool logo_name_allowed(const std::string& name);

// A 24-bit uncompressed bottom-up BMP of at least one pixel, at most 480000
// pixels, whose rows lie inside the data.
bool logo_bmp_acceptable(const uint8_t* data, size_t length);

// The system path the part's bytes go to, after the checks of its row; ""
// when refused (the reason printed).
std::string choose_upload_target(const std::string& short_name, const uint8_t* data, size_t length);

// Receive figure of an upload, 0..49: half the share of the request received.
int32_t upload_receive_figure(uint64_t received, uint64_t content_length);

// "/up_progress" body: "0" and "-1" as they are, "1" when done, else "0.%02d".
std::string progress_text(int32_t value);
