// A general MPEG-2 program-stream multiplexer (ISO/IEC 13818-1) with C-style
// entry points: pack headers, system headers, program stream maps and PES
// packets of up to two elementary streams, written into caller buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

enum PsMuxStreamType : int {
  PSMUX_ST_VIDEO_MPEG1 = 0x01,
  PSMUX_ST_VIDEO_MPEG2 = 0x02,
  PSMUX_ST_AUDIO_MPEG1 = 0x03,
  PSMUX_ST_AUDIO_MPEG2 = 0x04,
  PSMUX_ST_AUDIO_AAC = 0x0F,
  PSMUX_ST_VIDEO_MPEG4 = 0x10,
  PSMUX_ST_VIDEO_H264 = 0x1B,
  PSMUX_ST_VIDEO_H265 = 0x24,
  PSMUX_ST_PS_AUDIO_AC3 = 0x81,
  PSMUX_ST_PS_AUDIO_DTS = 0x8A,
  PSMUX_ST_PS_AUDIO_LPCM = 0x8B,
  PSMUX_ST_PS_AUDIO_G711A = 0x90,
  PSMUX_ST_VIDEO_DIRAC = 0xD1,
};

// Results of the muxing entry points.
enum { PSMUX_OK = 0, PSMUX_BAD_INPUT = 1, PSMUX_OUT_TOO_SMALL = 2, PSMUX_GATHERED = 3 };

enum PsMuxHeaderFlag : unsigned {
  PSMUX_FULL_HEADER = 1u << 0,
  PSMUX_DATA_ALIGNMENT = 1u << 1,
  PSMUX_PES_EXTENSION = 1u << 2,
};

struct PsMuxStream {
  PsMuxStreamType stream_type = PSMUX_ST_VIDEO_H264;
  uint8_t stream_id = 0;
  uint8_t stream_id_ext = 0;  // sub-stream or extended id
  bool is_video_stream = false;
  bool is_audio_stream = false;
  unsigned pi_flags = 0;
  int64_t pts = -1;
  int64_t dts = -1;
  int max_buffer_size = 0;
  size_t cur_pes_payload_size = 0;
  int audio_sampling = 0;
  int audio_bitrate = 0;
  int audio_channels = 0;
};

struct PsMux {
  static constexpr size_t max_streams = 2;
  std::vector<std::unique_ptr<PsMuxStream>> streams;
  int64_t pts = -1;
  uint64_t bit_size = 0;  // bytes written since the bit-rate reference point
  int64_t bit_pts = -1;   // the reference point
  uint32_t bit_rate = 409600;
  uint32_t rate_bound = 0;  // in units of 50 bytes per second
  int64_t pack_hdr_pts = -1;
  int64_t sys_hdr_pts = -1;
  int64_t psm_pts = -1;
  bool pack_hdr_pending = false;
  bool sys_hdr_pending = false;
  bool psm_pending = false;
  int video_bound = 0;
  int audio_bound = 0;
  uint8_t next_audio_id = 0xC0;
  uint8_t next_video_id = 0xE0;
  uint8_t next_ac3_id = 0x80;
  uint8_t next_spu_id = 0x20;
  uint8_t next_dts_id = 0x88;
  uint8_t next_lpcm_id = 0xA0;
  uint8_t next_extended_id = 0x60;
};

PsMux* psmux_new();
void psmux_free(PsMux* mux);
// Null when two streams exist or the type cannot be carried.
PsMuxStream* psmux_create_stream(PsMux* mux, PsMuxStreamType type);
std::unique_ptr<PsMuxStream> psmux_stream_new(PsMux* mux, PsMuxStreamType type);
int64_t psmux_stream_get_pts(const PsMuxStream* stream);
// The descriptors of a stream for the program stream map.
std::vector<uint8_t> psmux_stream_get_es_descrs(const PsMuxStream* stream);

// One frame (headers as requested, then its PES packets) into out.
int psmux_mux_frame(PsMux* mux, PsMuxStream* stream, const uint8_t* data, size_t length, int64_t pts, int64_t dts,
                    uint8_t* out, size_t* out_length, size_t out_size);
int psmux_stream_mux_frame(PsMuxStream* stream, const uint8_t* data, size_t length, uint8_t* out, size_t* out_length,
                           size_t out_size);
int psmux_write_pack_header(PsMux* mux, uint8_t* out, size_t* out_length, size_t out_size);
int psmux_write_system_header(PsMux* mux, uint8_t* out, size_t* out_length, size_t out_size);
int psmux_write_program_stream_map(PsMux* mux, uint8_t* out, size_t* out_length, size_t out_size);
