/*
 * Writes an H.265 P picture in which every coding unit is skipped, using fields read out of the
 * encoder's SPS and PPS. The two parsers fill a local struct, which is copied to the caller only
 * when both succeed. bit_reader returns zeros past the end and clears its ok flag, so the parsers
 * check ok at the end rather than after each read. A frame is the slice header, then
 * skip_picture's coding through a cabac_writer on the same bit_writer.
 */
#include "platform/media_sdk/h265_skip.h"

#include "platform/media_sdk/bitstream.h"
#include "platform/media_sdk/cabac_writer.h"

#include <algorithm>

namespace sdk_sim {
namespace {

// Reads past the profile data: 96 general bits, then two flags per sub-layer. When any sub-layers
// exist these are padded with 2-bit fields to eight entries (2 sub-layers: 4 + 12 bits). Last come
// 88 profile bits and 8 level bits for each sub-layer that flagged them.
void skip_profile_tier_level(bit_reader& r, uint32_t sub_layers) {
  r.bits(8);   // profile space, tier, profile
  r.bits(32);  // compatibility flags
  r.bits(32);  // source flags and reserved bits (48 in all)
  r.bits(16);
  r.bits(8);   // level
  bool profile[8] = {}, level[8] = {};
  for (uint32_t i = 0; i < sub_layers; ++i) {
    profile[i] = r.flag();
    level[i] = r.flag();
  }
  if (sub_layers > 0)
    for (uint32_t i = sub_layers; i < 8; ++i) r.bits(2);
  for (uint32_t i = 0; i < sub_layers; ++i) {
    if (profile[i]) r.bits(32), r.bits(32), r.bits(24);
    if (level[i]) r.bits(8);
  }
}

// Skips the SPS's short-term reference picture sets, tracking how many
// pictures each one names (needed to read the predicted ones).
bool skip_short_term_sets(bit_reader& r, uint32_t count) {
  // A predicted set has one entry per picture of the previous set plus one (2 pictures: 3
  // entries). Each entry is a used flag, followed by a second flag only when the first is 0;
  // entries with either flag set count toward the new set.
  std::vector<uint32_t> pics(count, 0);
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    if (i != 0 && r.flag()) {  // predicted from the set before
      r.flag();
      r.ue();
      uint32_t n = 0;
      for (uint32_t j = 0; j <= pics[i - 1]; ++j) {
        bool used = r.flag();
        if (used || r.flag()) ++n;
      }
      pics[i] = n;
    } else {
      uint32_t neg = r.ue(), pos = r.ue();
      if (neg > 16 || pos > 16) return false;
      for (uint32_t j = 0; j < neg + pos; ++j) r.ue(), r.flag();
      pics[i] = neg + pos;
    }
  }
  return r.ok();
}

bool parse_sps(const uint8_t* sps, size_t size, h265_stream_params& p) {
  bit_reader r(sps, size, 2);
  r.bits(4);
  uint32_t sub_layers = r.bits(3);
  r.flag();
  skip_profile_tier_level(r, sub_layers);
  r.ue();
  uint32_t chroma_format = r.ue();
  if (chroma_format == 3 && r.flag()) return false;  // separate colour planes
  p.chroma = chroma_format != 0;
  p.width = r.ue();
  p.height = r.ue();
  if (r.flag()) r.ue(), r.ue(), r.ue(), r.ue();  // conformance window
  r.ue();
  r.ue();
  p.log2_max_poc_lsb = r.ue() + 4;
  bool ordering_all = r.flag();
  for (uint32_t i = ordering_all ? 0 : sub_layers; i <= sub_layers; ++i) r.ue(), r.ue(), r.ue();
  p.min_cb_log2 = r.ue() + 3;
  p.ctb_log2 = p.min_cb_log2 + r.ue();
  r.ue();
  r.ue();
  r.ue();
  r.ue();
  if (r.flag() && r.flag()) return false;  // scaling list data
  r.flag();                                 // AMP
  p.sao = r.flag();
  if (r.flag()) r.bits(8), r.ue(), r.ue(), r.flag();  // PCM
  p.num_short_term_rps = r.ue();
  if (p.num_short_term_rps > 64 || !skip_short_term_sets(r, p.num_short_term_rps)) return false;
  p.long_term_present = r.flag();
  if (p.long_term_present) {
    p.num_long_term_sps = r.ue();
    for (uint32_t i = 0; i < p.num_long_term_sps && r.ok(); ++i) r.bits(int(p.log2_max_poc_lsb)), r.flag();
  }
  p.temporal_mvp = r.flag();
  // Width and height must be multiples of the minimum coding block, since skip_picture's depth
  // grid has one cell per block: 1920 at 8 gives 240 cells per row.
  return r.ok() && p.ctb_log2 <= 6 && p.log2_max_poc_lsb <= 16 && p.width % (1u << p.min_cb_log2) == 0 &&
         p.height % (1u << p.min_cb_log2) == 0 && p.width > 0 && p.height > 0;
}

bool parse_pps(const uint8_t* pps, size_t size, h265_stream_params& p) {
  bit_reader r(pps, size, 2);
  p.pps_id = r.ue();
  r.ue();
  r.flag();  // dependent slice segments
  p.output_flag_present = r.flag();
  p.extra_slice_header_bits = r.bits(3);
  r.flag();
  p.cabac_init_present = r.flag();
  r.ue();
  r.ue();
  p.init_qp = 26 + r.se();
  r.flag();
  r.flag();
  if (r.flag()) r.ue();  // CU QP delta
  r.se();
  r.se();
  p.slice_chroma_qp_offsets_present = r.flag();
  if (r.flag()) return false;  // weighted prediction
  r.flag();
  if (r.flag()) return false;  // transquant bypass
  if (r.flag() || r.flag()) return false;  // tiles, wavefronts
  p.loop_filter_across_slices = r.flag();
  if (r.flag()) {
    p.deblocking_override_enabled = r.flag();
    p.deblocking_disabled = r.flag();
    if (!p.deblocking_disabled) r.se(), r.se();
  }
  if (r.flag()) return false;  // scaling list data
  r.flag();                    // list modification: never needed with one reference
  r.ue();
  p.slice_header_extension = r.flag();
  if (r.flag()) return false;  // PPS extensions
  return r.ok();
}

void write_slice_header(bit_writer& w, const h265_stream_params& p, uint32_t index) {
  w.bit(1);  // first slice segment
  w.ue(p.pps_id);
  for (uint32_t i = 0; i < p.extra_slice_header_bits; ++i) w.bit(0);
  w.ue(1);  // P
  if (p.output_flag_present) w.bit(1);
  // The POC lsb is the index modulo 2^log2_max_poc_lsb: with 8 bits, index 300 writes 44.
  w.bits(index & ((1u << p.log2_max_poc_lsb) - 1), int(p.log2_max_poc_lsb));
  w.bit(0);  // own reference set: the picture before
  // The prediction flag exists only when the SPS defines sets. Then comes one negative picture at
  // delta -1 (minus1 coded as 0), used by this picture.
  if (p.num_short_term_rps != 0) w.bit(0);
  w.ue(1);
  w.ue(0);
  w.ue(0);
  w.bit(1);
  if (p.long_term_present) {
    if (p.num_long_term_sps > 0) w.ue(0);
    w.ue(0);
  }
  if (p.temporal_mvp) w.bit(0);
  if (p.sao) {
    w.bit(0);
    if (p.chroma) w.bit(0);
  }
  w.bit(1);  // one active reference
  w.ue(0);
  if (p.cabac_init_present) w.bit(0);
  w.ue(4);  // one merge candidate: no merge index
  // A zero QP delta keeps the slice QP at init_qp, which the contexts are initialised from.
  w.se(0);
  if (p.slice_chroma_qp_offsets_present) w.se(0), w.se(0);
  if (p.deblocking_override_enabled) w.bit(0);
  if (p.loop_filter_across_slices && !p.deblocking_disabled) w.bit(1);
  if (p.slice_header_extension) w.ue(0);
  w.trailing();  // byte alignment
}

// Codes the coding quadtree of a picture whose every coding unit is skipped.
class skip_picture {
 public:
  // stride_ is declared before depth_, so it is already set when depth_ is sized from it. split_
  // and skip_ each hold three contexts, chosen by a neighbour count of 0 to 2.
  skip_picture(const h265_stream_params& p, cabac_writer& cabac)
      : p_(p), cabac_(cabac), stride_(p.width >> p.min_cb_log2),
        depth_(size_t(stride_) * (p.height >> p.min_cb_log2), 0),
        split_{cabac_context::h265(107, p.init_qp), cabac_context::h265(139, p.init_qp), cabac_context::h265(126, p.init_qp)},
        skip_{cabac_context::h265(197, p.init_qp), cabac_context::h265(185, p.init_qp), cabac_context::h265(201, p.init_qp)} {}

  // CTBs go in raster order, rounded up to cover partial edge blocks (1920x1080 at 64: 30 columns,
  // 17 rows). The end-of-slice flag is 1 only after the last CTB.
  void code() {
    uint32_t ctb = 1u << p_.ctb_log2;
    uint32_t cols = (p_.width + ctb - 1) / ctb, rows = (p_.height + ctb - 1) / ctb;
    for (uint32_t y = 0; y < rows; ++y) {
      for (uint32_t x = 0; x < cols; ++x) {
        quadtree(x * ctb, y * ctb, p_.ctb_log2, 0);
        cabac_.terminate(x + 1 == cols && y + 1 == rows);
      }
    }
  }

 private:
  uint8_t depth_at(uint32_t x, uint32_t y) const {
    return depth_[size_t(y >> p_.min_cb_log2) * stride_ + (x >> p_.min_cb_log2)];
  }

  // A block inside the picture and above minimum size gets split flag 0 and becomes one unit. A
  // block crossing the edge splits without a flag, visiting only quadrants that start inside.
  // Height 1080 with an 8 minimum: the 64 block at y 1024 splits, its lower 32 at 1056 splits, and
  // the 16 at 1072 splits into 8s ending at 1080.
  void quadtree(uint32_t x0, uint32_t y0, uint32_t log2, uint8_t depth) {
    uint32_t size = 1u << log2;
    bool inside = x0 + size <= p_.width && y0 + size <= p_.height;
    bool split = log2 > p_.min_cb_log2;
    if (inside && split) {
      // Counts available left and above neighbours coded deeper than this block.
      int inc = (x0 > 0 && depth_at(x0 - 1, y0) > depth) + (y0 > 0 && depth_at(x0, y0 - 1) > depth);
      cabac_.decision(split_[inc], 0);
      split = false;
    }
    if (split) {
      uint32_t half = size / 2;
      for (uint32_t y : {y0, y0 + half})
        for (uint32_t x : {x0, x0 + half})
          if (x < p_.width && y < p_.height) quadtree(x, y, log2 - 1, uint8_t(depth + 1));
      return;
    }
    // Every earlier unit is skipped too, so the skip context is the count of available neighbours.
    // The depth then fills the covered cells, clipped at the edge, for later split contexts.
    cabac_.decision(skip_[(x0 > 0) + (y0 > 0)], 1);
    uint32_t x1 = std::min(x0 + size, p_.width) >> p_.min_cb_log2, y1 = std::min(y0 + size, p_.height) >> p_.min_cb_log2;
    for (uint32_t y = y0 >> p_.min_cb_log2; y < y1; ++y)
      for (uint32_t x = x0 >> p_.min_cb_log2; x < x1; ++x) depth_[size_t(y) * stride_ + x] = depth;
  }

  const h265_stream_params& p_;
  cabac_writer& cabac_;
  uint32_t stride_;
  std::vector<uint8_t> depth_;
  cabac_context split_[3];
  cabac_context skip_[3];
};

}  // namespace

bool parse_h265_headers(const uint8_t* sps, size_t sps_size, const uint8_t* pps, size_t pps_size,
                        h265_stream_params& params) {
  h265_stream_params p;
  if (!parse_sps(sps, sps_size, p) || !parse_pps(pps, pps_size, p)) return false;
  params = p;
  return true;
}

std::vector<uint8_t> make_h265_skip_frame(const h265_stream_params& p, uint32_t index) {
  bit_writer w;
  write_slice_header(w, p, index);
  cabac_writer cabac(w);
  skip_picture(p, cabac).code();
  w.align_zero();
  return make_nal({0x02, 0x01}, w.bytes());  // TRAIL_R, layer 0, temporal id 0
}

}  // namespace sdk_sim
