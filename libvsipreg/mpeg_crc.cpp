/*
 * Computes the MPEG CRC-32 one byte at a time from a 256-entry table built once on first use. Each
 * entry is the CRC of one byte placed in the top eight bits.
 */
#include "mpeg_crc.h"

#include <array>

namespace {

std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table {};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    table[i] = crc;
  }
  return table;
}

}  // namespace

uint32_t mpeg_crc32(const uint8_t* data, size_t length) {
  static const std::array<uint32_t, 256> table = make_table();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}
