/*
 * Writes fixed-layout program-stream headers for one H.264 video and one G.711 A-law audio stream
 * through bit_writer. Its put keeps only the low bits asked for, so shifting a value and writing
 * 3, 15 and 15 bits splits a 33-bit clock into its fields, with marker bits between them.
 */
#include "ps_headers.h"

#include "bit_writer.h"
#include "mpeg_crc.h"

namespace ps_header {

void put_timestamp(bit_writer& bits, unsigned prefix, uint64_t value) {
  bits.put(prefix, 4);
  bits.put(value >> 30, 3);
  bits.put(1, 1);
  bits.put(value >> 15, 15);
  bits.put(1, 1);
  // For example, 90000 is written as 0, then 2, then 24464 (90000 − 2·32768).
  bits.put(value, 15);
  bits.put(1, 1);
}

size_t write_pack(uint8_t* out, size_t room, uint64_t scr) {
  if (room < pack_size) return 0;
  bit_writer bits(out, pack_size);
  bits.put(0x000001BA, 32);
  bits.put(1, 2);
  bits.put(scr >> 30, 3);
  bits.put(1, 1);
  bits.put(scr >> 15, 15);
  bits.put(1, 1);
  bits.put(scr, 15);
  bits.put(1, 1);
  bits.put(0, 9);  // SCR extension: the base already counts 90 kHz ticks
  bits.put(1, 1);
  bits.put(255, 22);  // program_mux_rate
  bits.put(3, 2);
  bits.put(0x1F, 5);
  bits.put(0, 3);  // no stuffing
  return pack_size;
}

size_t write_system(uint8_t* out, size_t room) {
  if (room < system_size) return 0;
  bit_writer bits(out, system_size);
  bits.put(0x000001BB, 32);
  // 12 counts the bytes after the length field: six fixed bytes plus three for each of the two
  // listed streams.
  bits.put(12, 16);
  bits.put(1, 1);
  bits.put(50000, 22);  // rate_bound
  bits.put(1, 1);
  bits.put(1, 6);  // audio_bound
  bits.put(0, 1);
  bits.put(1, 1);  // CSPS
  bits.put(1, 1);
  bits.put(1, 1);
  bits.put(1, 1);
  bits.put(1, 5);  // video_bound
  bits.put(0, 1);
  bits.put(0x7F, 7);
  const struct {
    uint8_t id;
    unsigned scale, size;
  } streams[] = {{video_stream_id, 1, 2048}, {audio_stream_id, 0, 512}};
  for (const auto& stream : streams) {
    bits.put(stream.id, 8);
    bits.put(3, 2);
    bits.put(stream.scale, 1);
    bits.put(stream.size, 13);
  }
  return system_size;
}

size_t write_map(uint8_t* out, size_t room) {
  if (room < map_size) return 0;
  bit_writer bits(out, map_size);
  bits.put(0x000001BC, 32);
  // map_size − 6 = 18. The 8-byte elementary map holds two four-byte entries with no descriptors.
  bits.put(map_size - 6, 16);
  bits.put(1, 1);  // current_next_indicator
  bits.put(3, 2);
  bits.put(0, 5);  // version
  bits.put(0x7F, 7);
  bits.put(1, 1);
  bits.put(0, 16);  // program_stream_info_length
  bits.put(8, 16);  // elementary_stream_map_length
  bits.put(0x1B, 8);  // H.264
  bits.put(video_stream_id, 8);
  bits.put(0, 16);
  bits.put(0x90, 8);  // G.711 A-law
  bits.put(audio_stream_id, 8);
  bits.put(0, 16);
  // The CRC covers the 20 bytes already written to out, so it must be the last field.
  bits.put(mpeg_crc32(out, map_size - 4), 32);
  return map_size;
}

size_t write_pes(uint8_t* out, size_t room, uint8_t stream_id, size_t payload, uint64_t pts, uint64_t dts) {
  // A payload the 16-bit length cannot carry is refused with 0, the same as a short buffer.
  if (room < pes_size || payload > max_pes_payload) return 0;
  bit_writer bits(out, pes_size);
  bits.put(0x000001, 24);
  bits.put(stream_id, 8);
  bits.put(payload + 13, 16);
  bits.put(0x80, 8);
  bits.put(0xC0, 8);  // PTS and DTS
  // 10 header data bytes hold the five-byte PTS and the five-byte DTS, making 9 + 10 = pes_size.
  bits.put(10, 8);
  put_timestamp(bits, 3, pts);
  put_timestamp(bits, 1, dts);
  return pes_size;
}

}  // namespace ps_header
