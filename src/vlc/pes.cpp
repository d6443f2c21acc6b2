/*
 * Wraps elementary-stream blocks in PES packets for the TS multiplexer. pes_header writes one
 * header into a caller buffer; EStoPES first puts parameter sets and, for H.264, an access unit
 * delimiter before the data, converts microsecond times to 90 kHz ticks, then either prepends one
 * header through block_Realloc or cuts the data into a chain of packets no larger than the chosen
 * payload size. The input block is consumed on every path: returned, replaced or released.
 */
#include "vlc/pes.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

// Nine fixed bytes, at most 51 of optional data and 4 private bytes: a header always fits in 64.
constexpr int pes_header_max = 64;
constexpr uint8_t access_unit_delimiter[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xE0};

// Packs a 33-bit time into five bytes: the 4-bit prefix with bits 32..30 moved to bits 3..1, then
// two 15-bit groups, each group ending in a marker bit of 1.
void write_time(uint8_t* p, int prefix, int64_t ts) {
  p[0] = static_cast<uint8_t>(prefix << 4 | ((ts >> 29) & 0x0E) | 0x01);
  p[1] = static_cast<uint8_t>(ts >> 22);
  p[2] = static_cast<uint8_t>(((ts >> 14) & 0xFE) | 0x01);
  p[3] = static_cast<uint8_t>(ts >> 7);
  p[4] = static_cast<uint8_t>(((ts << 1) & 0xFE) | 0x01);
}

// For these ids pes_header writes only start code, id and length.
bool without_optional_header(int id) {
  switch (id) {
    case 0xB0: case 0xB1: case 0xBC: case 0xBE: case 0xBF: case 0xF2: case 0xF8: case 0xFF: return true;
    default: return false;
  }
}

// Ids above 0xFF hold 0xBD in the high byte and a sub-stream id in the low byte; sub-ids 0x80 to
// 0x8F get the sub-id and three zeros, others the sub-id alone.
int private_bytes(int stream_id) {
  if ((stream_id >> 8) != 0xBD) return 0;
  int sub = stream_id & 0xFF;
  return sub >= 0x80 && sub <= 0x8F ? 4 : 1;
}

bool carries_parameter_sets(uint32_t codec) {
  return codec == fourcc("mp4v") || codec == fourcc("h264") || codec == fourcc("hevc");
}

// The H.264 unit's first NAL is an access unit delimiter, or too little follows
// its start code to tell.
bool needs_delimiter(const block_t* es) {
  const uint8_t* p = es->p_buffer;
  size_t n = es->i_buffer;
  // Only the first start code counts; data with none gets no delimiter. Example: 00 00 00 01 65
  // matches at i = 1, and 0x65 & 0x1F = 5 gives true when four bytes follow.
  for (size_t i = 0; i + 2 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      if (n - (i + 3) < 4) return false;
      return (p[i + 3] & 0x1F) != 9;
    }
  }
  return false;
}

// Keeps every byte and adds n before them; on failure block_Realloc has already released es.
block_t* put_in_front(block_t* es, const uint8_t* bytes, size_t n) {
  es = block_Realloc(es, static_cast<ptrdiff_t>(n), es->i_buffer);
  if (es) memcpy(es->p_buffer, bytes, n);
  return es;
}

}  // namespace

int pes_header(uint8_t* out, int64_t pts, int64_t dts, const pes_params& params, size_t payload) {
  const int id = params.stream_id;
  out[0] = 0;
  out[1] = 0;
  out[2] = 1;
  out[3] = static_cast<uint8_t>(id >= 0x100 ? id >> 8 : id);
  if (id < 0x100 && without_optional_header(id)) {
    size_t length = payload > 0xFFFF ? 0 : payload;
    out[4] = static_cast<uint8_t>(length >> 8);
    out[5] = static_cast<uint8_t>(length);
    return 6;
  }
  const bool extended = (id >> 8) == 0xFD;
  // Both times are written when they differ, and for video other than mpgv even when equal.
  const bool both = pts >= 0 && dts >= 0 &&
                    (dts != pts || (params.video && params.codec != fourcc("mpgv")));
  const int time_bytes = pts < 0 ? 0 : both ? 10 : 5;
  const int needed = time_bytes + (extended ? 3 : 0);
  // header_size can pad the optional data with stuffing, but never past 51 bytes.
  const int data_length = std::min(std::max(params.header_size, needed), pes_header_max - 9 - 4);
  const int privates = private_bytes(id);
  size_t following = 3 + static_cast<size_t>(data_length) + privates + payload;
  // Length 0 means unbounded. Example: 1000 audio bytes with a PTS and header_size 0 give
  // data_length 5, following 1008 and a 14-byte header.
  if (payload >= static_cast<size_t>(pes_payload_max) + 1 || following > 0xFFFF) following = 0;
  out[4] = static_cast<uint8_t>(following >> 8);
  out[5] = static_cast<uint8_t>(following);
  out[6] = static_cast<uint8_t>(0x80 | (params.data_alignment ? 0x04 : 0));
  out[7] = static_cast<uint8_t>((time_bytes == 10 ? 0xC0 : time_bytes == 5 ? 0x80 : 0) | (extended ? 0x01 : 0));
  out[8] = static_cast<uint8_t>(data_length);
  uint8_t* p = out + 9;
  if (time_bytes == 10) {
    write_time(p, 3, pts);
    write_time(p + 5, 1, dts);
  } else if (time_bytes == 5) {
    write_time(p, 2, pts);
  }
  p += time_bytes;
  if (extended) {
    *p++ = 0x01;  // PES_extension_flag_2
    *p++ = 0x81;  // marker, one byte of extension
    *p++ = static_cast<uint8_t>(id & 0x7F);
  }
  memset(p, 0xFF, static_cast<size_t>(out + 9 + data_length - p));
  p = out + 9 + data_length;
  if (privates) {
    *p++ = static_cast<uint8_t>(id & 0xFF);
    for (int i = 1; i < privates; ++i) *p++ = 0;
  }
  return static_cast<int>(p - out);
}

block_t* EStoPES(block_t* es, const pes_params& params) {
  assert(params.max_pes_size >= 0 && "i_max_pes_size >= 0");
  assert(params.header_size >= 0 && "i_header_size >= 0");
  size_t max = static_cast<size_t>(params.max_pes_size);
  // Zero, or a non-video limit above pes_payload_max, falls back to pes_payload_max; video keeps
  // larger limits.
  if (max == 0 || (max > static_cast<size_t>(pes_payload_max) && !params.video)) max = pes_payload_max;

  // Parameter sets go in first so that the delimiter added next lands before them.
  if ((es->i_flags & block_flag_type_i) && carries_parameter_sets(params.codec) && params.extra &&
      !params.extra->empty()) {
    es = put_in_front(es, params.extra->data(), params.extra->size());
    if (!es) return nullptr;
  }
  if (params.codec == fourcc("h264") && needs_delimiter(es)) {
    es = put_in_front(es, access_unit_delimiter, sizeof access_unit_delimiter);
    if (!es) return nullptr;
  }
  // 1,000,000 µs becomes 90,000 ticks; a stored 0 means absent and becomes -1, which pes_header
  // leaves out.
  const int64_t pts = es->i_pts > 0 ? es->i_pts * 9 / 100 : -1;
  const int64_t dts = es->i_dts > 0 ? es->i_dts * 9 / 100 : -1;
  uint8_t header[pes_header_max];

  if (es->i_buffer <= max) {
    int h = pes_header(header, pts, dts, params, es->i_buffer);
    es = block_Realloc(es, h, es->i_buffer);
    if (es) memcpy(es->p_buffer, header, static_cast<size_t>(h));
    return es;
  }
  // Cut into several PES packets; only the first carries the time stamps.
  block_t* chain = nullptr;
  block_t** tail = &chain;
  const size_t total = es->i_buffer;
  for (size_t done = 0; done < total;) {
    size_t piece = std::min(max, total - done);
    bool first = done == 0;
    int h = pes_header(header, first ? pts : -1, first ? dts : -1, params, piece);
    block_t* pes = block_Alloc(static_cast<size_t>(h) + piece);
    if (!pes) {
      block_ChainRelease(chain);
      block_Release(es);
      return nullptr;
    }
    memcpy(pes->p_buffer, header, static_cast<size_t>(h));
    memcpy(pes->p_buffer + h, es->p_buffer + done, piece);
    // Later pieces drop the key-frame flag and carry block_flag_no_keyframe.
    pes->i_flags = first ? es->i_flags : (es->i_flags & ~block_flag_type_i) | block_flag_no_keyframe;
    pes->i_pts = first ? es->i_pts : 0;
    // Example: dts 1,000,000 and i_length 30000 over 3000 bytes in 1000-byte pieces give dts
    // 1,000,000, 1,010,000 and 1,020,000, each 10000 long.
    pes->i_dts = es->i_dts + static_cast<int64_t>(static_cast<double>(es->i_length) * done / total);
    pes->i_length = static_cast<int64_t>(static_cast<double>(es->i_length) * piece / total);
    *tail = pes;
    tail = &pes->p_next;
    done += piece;
  }
  // The data now lives in the chain, so the source block is released.
  block_Release(es);
  return chain;
}
