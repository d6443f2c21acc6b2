// BMP logos of the overlays: 24-bit uncompressed bottom-up files in the
// install folder ("/enc/"), read into a 24-bit overlay picture.
#pragma once

#include "media/osd_picture.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t bmp_header_size = 54;
constexpr int32_t bmp_largest_side = 4096;
constexpr int64_t bmp_largest_pixels = 1920 * 1200;  // a logo no larger than a picture

// 1 with the size ("bitmap %d x %d") for a 24-bit uncompressed bottom-up BMP
// header, else 0 with the reason printed.
int check_bmp_header(const uint8_t* header, size_t length, int32_t& width, int32_t& height);

// Reads a BMP's size and, with a destination, its pixels top row first
// (width x height x 3 bytes, blue green red). The file (a system path) must
// hold a 24-bit uncompressed bottom-up picture within the size caps, every
// byte of it; 0, or -1 with the destination emptied.
int read_file_buffer(std::vector<uint8_t>* destination, int32_t& width, int32_t& height, const std::string& path);

// The install folder's file that a `bmp` setting names: only its last path
// component counts, so no setting reaches outside the folder; "" for none.
std::string logo_path(const std::string& setting);

// The logo named by a `bmp` setting; 0, or -1 leaving the picture empty.
int LoadBmpLogo(osd_picture& picture, const std::string& setting);
