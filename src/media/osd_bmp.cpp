/*
 * Reads 24-bit uncompressed bottom-up BMP files into top-down blue-green-red buffers for overlay
 * logos. inspect decodes and classifies the 54-byte header; check_bmp_header only prints its
 * verdict, while read_file_buffer also applies the size caps and reads the rows through read_rows.
 * LoadBmpLogo turns a setting into a file name in the folder get_enc_dir gives and fills an
 * osd_picture from it.
 */
#include "media/osd_bmp.h"

#include "core/config.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

struct file_closer {
  void operator()(FILE* file) const { fclose(file); }
};

// BMP fields are little-endian; assembling them byte by byte makes the result independent of the
// host's byte order.
uint32_t le32(const uint8_t* at) { return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24; }
uint16_t le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

enum class header_fault { none, not_bitmap, bit_count, compressed, top_down };

// Width and height are written before the bit-count and compression checks; a negative height is
// refused here, but a zero or negative width is left to within_caps.
header_fault inspect(const uint8_t* header, size_t length, int32_t& width, int32_t& height) {
  if (header == nullptr || length < bmp_header_size || header[0] != 'B' || header[1] != 'M')
    return header_fault::not_bitmap;
  width = static_cast<int32_t>(le32(header + 18));
  height = static_cast<int32_t>(le32(header + 22));
  if (le16(header + 28) != 24) return header_fault::bit_count;
  if (le32(header + 30) != 0) return header_fault::compressed;
  if (height < 0) return header_fault::top_down;
  return header_fault::none;
}

// The pixel product is taken in 64 bits; e.g. 4096 x 4096 passes both side checks, but its
// 16777216 pixels exceed the 2304000 cap.
bool within_caps(int32_t width, int32_t height) {
  return width > 0 && height > 0 && width <= bmp_largest_side && height <= bmp_largest_side &&
         int64_t(width) * height <= bmp_largest_pixels;
}

// Rows stored bottom-up, each padded to a multiple of 4 bytes.
bool read_rows(FILE* file, uint32_t offset, int32_t width, int32_t height, std::vector<uint8_t>& out) {
  if (offset < bmp_header_size || fseek(file, long(offset), SEEK_SET) != 0) return false;
  const size_t row_bytes = size_t(width) * 3;
  // Example: width 5 gives 15 data bytes, stored as 16 in the file; copying only row_bytes drops
  // the padding.
  const size_t padded = (row_bytes + 3) / 4 * 4;
  std::vector<uint8_t> row(padded);
  out.assign(row_bytes * size_t(height), 0);
  // The file holds the bottom row first, so r counts down and out ends top row first; a short read
  // of any row fails the whole picture.
  for (int32_t r = height - 1; r >= 0; --r) {
    if (fread(row.data(), 1, padded, file) != padded) return false;
    std::copy_n(row.data(), row_bytes, &out[size_t(r) * row_bytes]);
  }
  return true;
}

}  // namespace

int check_bmp_header(const uint8_t* header, size_t length, int32_t& width, int32_t& height) {
  switch (inspect(header, length, width, height)) {
    case header_fault::none:
      printf("bitmap %d x %d\n", width, height);
      return 1;
    case header_fault::not_bitmap:
      puts("not bitmap file");
      return 0;
    case header_fault::bit_count:
      printf("bitmap format(%d) not supported!\n", le16(header + 28));
      return 0;
    case header_fault::compressed:
      puts("not support compressed bitmap file!");
      return 0;
    case header_fault::top_down:
      puts("bmpInfo.bmiHeader.biHeight < 0");
      return 0;
  }
  return 0;
}

int read_file_buffer(std::vector<uint8_t>* destination, int32_t& width, int32_t& height, const std::string& path) {
  if (destination) destination->clear();
  std::unique_ptr<FILE, file_closer> file(platform::fopen_path(path, "rb"));
  if (!file) return -1;
  uint8_t header[bmp_header_size];
  if (fread(header, 1, sizeof header, file.get()) != sizeof header) return -1;
  int32_t w = 0, h = 0;
  // With no destination only the header is read, so the pixel offset is never checked then.
  if (inspect(header, sizeof header, w, h) != header_fault::none || !within_caps(w, h)) return -1;
  if (destination && !read_rows(file.get(), le32(header + 10), w, h, *destination)) {
    destination->clear();
    return -1;
  }
  // The caller's width and height change only on success.
  width = w;
  height = h;
  return 0;
}

std::string logo_path(const std::string& setting) {
  // "a/b/logo.bmp" gives "logo.bmp"; "dir/" leaves an empty name and so returns "".
  const size_t slash = setting.find_last_of('/');
  const std::string name = slash == std::string::npos ? setting : setting.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "";
  std::string folder;
  get_enc_dir(folder);
  // Joined without a separator, so the folder string must already end with one.
  return folder + name;
}

int LoadBmpLogo(osd_picture& picture, const std::string& setting) {
  // Released first, so any failure leaves the picture empty.
  picture.release();
  const std::string path = logo_path(setting);
  int32_t width = 0, height = 0;
  if (path.empty() || read_file_buffer(&picture.bgr, width, height, path) != 0) return -1;
  picture.width = uint32_t(width);
  picture.height = uint32_t(height);
  printf("bmp %s:%d x %d\n", path.c_str(), width, height);
  return 0;
}
