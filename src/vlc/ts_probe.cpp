/*
 * Reads TS packet headers into ts_packet_info, reads and writes the split PCR, and records the
 * wall-clock time of the first PCR seen. ts_probe_buffer hands each whole packet to
 * ts_probe_packet, which parses it and sets the shared first-PCR time when the adaptation field
 * carries a PCR. ts_reset_first_pcr_time clears that time so the next PCR sets it again.
 */
#include "vlc/ts_probe.h"

#include <atomic>
#include <chrono>
#include <cstdio>

namespace {

// Zero means no PCR yet; the first probe to swap it from zero sets it.
std::atomic<int64_t> first_pcr_time{0};

int64_t wall_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool ts_parse_header(const uint8_t* p, ts_packet_info& info) {
  info = ts_packet_info{};
  if (p[0] != 0x47) {
    printf("### TS packet starts %02x, not %02x\n", p[0], 0x47);
    return false;
  }
  info.payload_unit_start = (p[1] & 0x40) != 0;
  // The 13-bit PID is the low five bits of byte 1 and all of byte 2, e.g. 0x41 0x00 gives 0x100.
  info.pid = (p[1] & 0x1F) << 8 | p[2];
  // Null packets return with no adaptation field or payload filled in.
  if (info.pid == 0x1FFF) return true;
  const int control = (p[3] >> 4) & 3;
  const int length = p[4];
  switch (control) {
    case 1:
      info.payload = p + 4;
      info.payload_size = 184;
      return true;
    case 2:
      if (length != 183) return false;  // the field must fill the packet
      info.adaptation_length = length;
      info.adaptation = p + 5;
      return true;
    case 3:
      if (length > 183) return false;  // the field would run past the packet
      info.adaptation_length = length;
      if (length) info.adaptation = p + 5;
      // With length 7 the payload starts at byte 12 and has 176 bytes; with length 183 there is
      // none.
      if (length < 183) {
        info.payload = p + 5 + length;
        info.payload_size = 183 - length;
      }
      return true;
    default:
      printf("### Packet PID %04x has adaptation field control = 0\n", info.pid);
      printf("    which is a reserved value (no payload, no adaptation field)\n");
      return true;
  }
}

bool ts_read_pcr_parts(const uint8_t* f, int length, uint64_t& base, uint32_t& extension) {
  if (!f || length < 7 || !(f[0] & 0x10)) return false;
  // The 33-bit base ends in the top bit of byte 5; the 9-bit extension is its low bit and byte 6.
  base = static_cast<uint64_t>(f[1]) << 25 | static_cast<uint64_t>(f[2]) << 17 |
         static_cast<uint64_t>(f[3]) << 9 | static_cast<uint64_t>(f[4]) << 1 | f[5] >> 7;
  extension = static_cast<uint32_t>((f[5] & 1) << 8 | f[6]);
  return true;
}

bool ts_read_pcr(const uint8_t* f, int length, uint64_t& pcr) {
  uint64_t base = 0;
  uint32_t extension = 0;
  if (!ts_read_pcr_parts(f, length, base, extension)) return false;
  // The 27 MHz count is base times 300 plus extension, e.g. base 2 and extension 5 give 605.
  pcr = base * 300 + extension;
  return true;
}

bool ts_write_pcr(uint8_t* f, int length, uint64_t base, uint32_t extension) {
  if (!f || length < 7) return false;
  base &= 0x1FFFFFFFFULL;
  extension &= 0x1FF;
  f[1] = static_cast<uint8_t>(base >> 25);
  f[2] = static_cast<uint8_t>(base >> 17);
  f[3] = static_cast<uint8_t>(base >> 9);
  f[4] = static_cast<uint8_t>(base >> 1);
  f[5] = static_cast<uint8_t>((base & 1) << 7 | (f[5] & 0x7E) | extension >> 8);
  f[6] = static_cast<uint8_t>(extension);
  return true;
}

bool ts_probe_packet(const uint8_t* packet) {
  ts_packet_info info;
  if (!ts_parse_header(packet, info)) {
    printf("### Error interpreting TS packet\n");
    return false;
  }
  uint64_t pcr = 0;
  if (info.adaptation_length > 0 && ts_read_pcr(info.adaptation, info.adaptation_length, pcr)) {
    int64_t unset = 0;
    // Later PCRs find it non-zero and leave it alone.
    first_pcr_time.compare_exchange_strong(unset, wall_clock_us());
  }
  return true;
}

size_t ts_probe_buffer(const uint8_t* buffer, size_t length) {
  size_t count = length / ts_probe_packet_size;
  // A trailing partial packet is skipped: 400 bytes probe two packets.
  for (size_t i = 0; i < count; ++i) ts_probe_packet(buffer + i * ts_probe_packet_size);
  return count;
}

int64_t ts_first_pcr_time() { return first_pcr_time.load(); }

void ts_reset_first_pcr_time() { first_pcr_time = 0; }
