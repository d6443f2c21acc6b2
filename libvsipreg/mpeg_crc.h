// CRC-32 of ISO/IEC 13818-1 (polynomial 0x04C11DB7, initial value all ones,
// no reflection, no final inversion), as program stream maps carry it.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t mpeg_crc32(const uint8_t* data, size_t length);
