// The four program-stream headers of the live road (ISO/IEC 13818-1), built
// byte for byte. Each returns the bytes written, or 0 when room is too short.
#pragma once

#include <cstddef>
#include <cstdint>

class bit_writer;

namespace ps_header {

constexpr size_t pack_size = 14;
constexpr size_t system_size = 18;
constexpr size_t map_size = 24;
constexpr size_t pes_size = 19;
// The 16-bit PES length counts 13 header bytes after it besides the payload.
constexpr size_t max_pes_payload = 0xFFFF - 13;

constexpr uint8_t video_stream_id = 0xE0;
constexpr uint8_t audio_stream_id = 0xC0;

// SCR in 90 kHz units, the clock of the PTS.
size_t write_pack(uint8_t* out, size_t room, uint64_t scr);
size_t write_system(uint8_t* out, size_t room);
size_t write_map(uint8_t* out, size_t room);
size_t write_pes(uint8_t* out, size_t room, uint8_t stream_id, size_t payload, uint64_t pts, uint64_t dts);

// A 33-bit time stamp in the five-byte PES form behind a four-bit prefix.
void put_timestamp(bit_writer& bits, unsigned prefix, uint64_t value);

}  // namespace ps_header
