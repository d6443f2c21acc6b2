// All-skip H.265 P frames: every coding unit at the largest size that fits is
// skipped with the zero merge candidate, so the picture repeats the previous
// one exactly. Written from the encoder's own SPS and PPS; streams with tiles,
// wavefronts, weighted prediction or scaling lists are not supported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sdk_sim {

struct h265_stream_params {
  uint32_t pps_id = 0;
  uint32_t width = 0, height = 0;
  uint32_t min_cb_log2 = 3, ctb_log2 = 4;
  uint32_t log2_max_poc_lsb = 4;
  uint32_t num_short_term_rps = 0;
  bool long_term_present = false;
  uint32_t num_long_term_sps = 0;
  bool temporal_mvp = false;
  bool sao = false;
  bool chroma = true;
  uint32_t extra_slice_header_bits = 0;
  bool output_flag_present = false;
  bool cabac_init_present = false;
  int32_t init_qp = 26;
  bool slice_chroma_qp_offsets_present = false;
  bool deblocking_override_enabled = false;
  bool deblocking_disabled = false;
  bool loop_filter_across_slices = false;
  bool slice_header_extension = false;
};

// sps and pps are NAL units without start code (two header bytes first).
bool parse_h265_headers(const uint8_t* sps, size_t sps_size, const uint8_t* pps, size_t pps_size,
                        h265_stream_params& params);

// The trailing picture `index` pictures after the IDR (index >= 1), with start code.
std::vector<uint8_t> make_h265_skip_frame(const h265_stream_params& params, uint32_t index);

}  // namespace sdk_sim
