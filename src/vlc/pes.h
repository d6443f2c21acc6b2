// PES packetisation of elementary-stream access units (ISO/IEC 13818-1).
#pragma once

#include "vlc/block.h"

#include <cstdint>
#include <vector>

// Largest PES payload of a non-video stream (and the default).
constexpr int pes_payload_max = 65500;

constexpr uint32_t fourcc(const char (&code)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8 | static_cast<uint8_t>(code[3]);
}

struct pes_params {
  int stream_id = 0xE0;  // one byte, 0xFDxx (extended id) or 0xBDxx (private substream)
  bool data_alignment = false;
  int header_size = 0;   // optional header bytes asked for, 0 = as the time stamps need
  int max_pes_size = 0;  // 0 = 65500; above 65500 only for video
  bool video = false;
  uint32_t codec = 0;
  const std::vector<uint8_t>* extra = nullptr;  // parameter sets put before key frames
};

// Writes a PES header for `payload` bytes; pts/dts in 90 kHz, -1 absent.
// Returns its length (at most 64 bytes).
int pes_header(uint8_t* out, int64_t pts, int64_t dts, const pes_params& params, size_t payload);

// Turns one access unit into a chain of PES packets (the block is consumed);
// null when memory is short.
block_t* EStoPES(block_t* es, const pes_params& params);
