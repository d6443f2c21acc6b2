// All-skip H.264 P frames: a picture that only repeats its reference, written
// from the parameters of the encoder's own SPS and PPS, in CAVLC or CABAC.
// Only progressive frames with one slice group and without scaling matrices
// are supported (what libx264 makes for every profile here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sdk_sim {

struct h264_stream_params {
  uint32_t pps_id = 0;
  uint32_t log2_max_frame_num = 4;
  uint32_t poc_type = 0;
  uint32_t log2_max_poc_lsb = 4;
  bool bottom_field_pic_order_present = false;
  bool redundant_pic_cnt_present = false;
  bool deblocking_control_present = false;
  bool cabac = false;
  bool weighted_pred = false;
  uint32_t chroma_format = 1;
  int32_t init_qp = 26;
  uint32_t macroblocks = 0;
};

// sps and pps are NAL units without start code (header byte first). False
// when the stream uses something the skip frame cannot express.
bool parse_h264_headers(const uint8_t* sps, size_t sps_size, const uint8_t* pps, size_t pps_size,
                        h264_stream_params& params);

// The P frame `index` pictures after the IDR (index >= 1), with start code.
std::vector<uint8_t> make_h264_skip_frame(const h264_stream_params& params, uint32_t index);

}  // namespace sdk_sim
