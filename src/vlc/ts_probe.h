// A small reader of MPEG-TS packets for diagnosing TS outputs: header fields,
// adaptation field and payload, PCRs, and the wall-clock time at which the
// first PCR was seen (process-wide, set once).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t ts_probe_packet_size = 188;

struct ts_packet_info {
  int pid = 0;
  bool payload_unit_start = false;
  const uint8_t* adaptation = nullptr;  // the field after its length byte; null when none
  int adaptation_length = 0;
  const uint8_t* payload = nullptr;
  int payload_size = 0;
};

// False for a bad sync byte or an adaptation field that does not fit.
bool ts_parse_header(const uint8_t* packet, ts_packet_info& info);
// `field` points at the flags byte; `length` is the adaptation_field_length.
// A PCR is read only from a field of at least 7 bytes whose PCR_flag is set.
bool ts_read_pcr(const uint8_t* field, int length, uint64_t& pcr_27mhz);
bool ts_read_pcr_parts(const uint8_t* field, int length, uint64_t& base, uint32_t& extension);
// Writes a PCR into bytes 1 to 6 of a field of at least 7 bytes, keeping the
// reserved bits of byte 5; false when the field is too short.
bool ts_write_pcr(uint8_t* field, int length, uint64_t base, uint32_t extension);

// Probes one packet; false when it cannot be read.
bool ts_probe_packet(const uint8_t* packet);
// Probes length / 188 whole packets; returns how many were probed.
size_t ts_probe_buffer(const uint8_t* buffer, size_t length);
// Wall-clock µs at the first PCR seen; 0 while none.
int64_t ts_first_pcr_time();
// Forgets the first-PCR time (tests).
void ts_reset_first_pcr_time();
