#include "platform/media_sdk/h264_skip.h"

#include "platform/media_sdk/bitstream.h"
#include "platform/media_sdk/cabac_writer.h"

namespace sdk_sim {
namespace {

bool is_high_profile(uint32_t profile) {
  for (uint32_t p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u})
    if (p == profile) return true;
  return false;
}

bool parse_sps(const uint8_t* sps, size_t size, h264_stream_params& p) {
  bit_reader r(sps, size, 1);
  uint32_t profile = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // sps id
  if (is_high_profile(profile)) {
    p.chroma_format = r.ue();
    if (p.chroma_format == 3) return false;  // 4:4:4
    r.ue();
    r.ue();
    r.bits(1);
    if (r.bits(1)) return false;  // scaling matrices
  }
  p.log2_max_frame_num = r.ue() + 4;
  p.poc_type = r.ue();
  if (p.poc_type == 0) p.log2_max_poc_lsb = r.ue() + 4;
  if (p.poc_type == 1) return false;
  r.ue();      // reference frames
  r.bits(1);   // gaps allowed
  uint32_t width_mbs = r.ue() + 1;
  uint32_t height_mbs = r.ue() + 1;
  if (!r.bits(1)) return false;  // field coding
  p.macroblocks = width_mbs * height_mbs;
  return r.ok() && p.log2_max_frame_num <= 16 && p.log2_max_poc_lsb <= 16;
}

bool parse_pps(const uint8_t* pps, size_t size, h264_stream_params& p) {
  bit_reader r(pps, size, 1);
  p.pps_id = r.ue();
  r.ue();  // sps id
  p.cabac = r.bits(1);
  p.bottom_field_pic_order_present = r.bits(1);
  if (r.ue() != 0) return false;  // slice groups
  r.ue();
  r.ue();
  p.weighted_pred = r.bits(1);
  r.bits(2);
  p.init_qp = 26 + r.se();
  r.se();
  r.se();
  p.deblocking_control_present = r.bits(1);
  r.bits(1);
  p.redundant_pic_cnt_present = r.bits(1);
  return r.ok() && p.init_qp >= 0 && p.init_qp <= 51;
}

// Every macroblock skipped: CAVLC says so in one run, CABAC with one skip
// flag each (neighbours skipped too, so always the first context) and the
// end-of-slice flag after each.
void write_skipped_macroblocks(bit_writer& w, const h264_stream_params& p) {
  if (!p.cabac) {
    w.ue(p.macroblocks);
    w.trailing();
    return;
  }
  while (!w.aligned()) w.bit(1);  // cabac_alignment_one_bit
  cabac_writer cabac(w);
  cabac_context skip(23, 33, p.init_qp);  // mb_skip_flag in P slices, cabac_init_idc 0
  for (uint32_t mb = 0; mb < p.macroblocks; ++mb) {
    cabac.decision(skip, 1);
    cabac.terminate(mb + 1 == p.macroblocks);
  }
  w.align_zero();
}

}  // namespace

bool parse_h264_headers(const uint8_t* sps, size_t sps_size, const uint8_t* pps, size_t pps_size,
                        h264_stream_params& params) {
  h264_stream_params p;
  if (!parse_sps(sps, sps_size, p) || !parse_pps(pps, pps_size, p)) return false;
  params = p;
  return true;
}

std::vector<uint8_t> make_h264_skip_frame(const h264_stream_params& p, uint32_t index) {
  bit_writer w;
  w.ue(0);  // first macroblock
  w.ue(5);  // P, every slice of the picture
  w.ue(p.pps_id);
  w.bits(index & ((1u << p.log2_max_frame_num) - 1), int(p.log2_max_frame_num));
  if (p.poc_type == 0) {
    w.bits((2 * index) & ((1u << p.log2_max_poc_lsb) - 1), int(p.log2_max_poc_lsb));
    if (p.bottom_field_pic_order_present) w.se(0);
  }
  if (p.redundant_pic_cnt_present) w.ue(0);
  w.bits(1, 1);  // override: one reference
  w.ue(0);
  w.bits(0, 1);  // no reference list modification
  if (p.weighted_pred) {  // default weights
    w.ue(0);
    if (p.chroma_format != 0) w.ue(0);
    w.bits(0, 1);
    if (p.chroma_format != 0) w.bits(0, 1);
  }
  w.bits(0, 1);  // sliding window marking
  if (p.cabac) w.ue(0);  // cabac_init_idc
  w.se(0);       // QP delta
  if (p.deblocking_control_present) w.ue(1);  // no deblocking: nothing changes
  write_skipped_macroblocks(w, p);

  return make_nal({0x41}, w.bytes());  // reference P slice
}

}  // namespace sdk_sim
