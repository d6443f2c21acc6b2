#include "platform/media_sdk/h265_skip.h"

#include "platform/media_sdk/bitstream.h"

#include <algorithm>

namespace sdk_sim {
namespace {

constexpr uint8_t range_lps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205}, {116, 142, 169, 195},
    {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166}, {95, 116, 137, 158},  {90, 110, 130, 150},
    {85, 104, 123, 142},  {81, 99, 117, 135},   {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},
    {66, 80, 95, 110},    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},     {41, 50, 59, 69},
    {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},     {33, 41, 48, 56},     {32, 39, 46, 53},
    {30, 37, 43, 50},     {29, 35, 41, 48},     {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},
    {23, 28, 33, 39},     {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},     {14, 18, 21, 24},
    {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},     {12, 14, 17, 20},     {11, 14, 16, 19},
    {11, 13, 15, 18},     {10, 12, 15, 17},     {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},
    {8, 10, 12, 14},      {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2}};

constexpr uint8_t next_state_lps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                                        13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                                        24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                                        33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

struct context {
  uint8_t state = 0;
  uint8_t mps = 0;
  context(uint8_t init, int qp) {
    int m = (init >> 4) * 5 - 45, n = ((init & 15) << 3) - 16;
    int pre = std::clamp(((m * std::clamp(qp, 0, 51)) >> 4) + n, 1, 126);
    mps = pre <= 63 ? 0 : 1;
    state = uint8_t(mps ? pre - 64 : 63 - pre);
  }
};

// The arithmetic encoder of the CABAC engine.
class cabac_writer {
 public:
  explicit cabac_writer(bit_writer& w) : w_(w) {}
  void decision(context& c, int bin) {
    uint32_t lps = range_lps[c.state][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != c.mps) {
      low_ += range_;
      range_ = lps;
      if (c.state == 0) c.mps = uint8_t(1 - c.mps);
      c.state = next_state_lps[c.state];
    } else {
      c.state = uint8_t(std::min(c.state + 1, 62));
    }
    renormalize();
  }
  void terminate(int bin) {
    range_ -= 2;
    if (!bin) {
      renormalize();
      return;
    }
    low_ += range_;
    range_ = 2;
    renormalize();
    put_bit((low_ >> 9) & 1);
    w_.bits(((low_ >> 7) & 3) | 1, 2);  // its last bit is the stop bit
  }

 private:
  void renormalize() {
    while (range_ < 256) {
      if (low_ < 256) {
        put_bit(0);
      } else if (low_ >= 512) {
        low_ -= 512;
        put_bit(1);
      } else {
        low_ -= 256;
        ++outstanding_;
      }
      range_ <<= 1;
      low_ <<= 1;
    }
  }
  void put_bit(uint32_t b) {
    if (first_) first_ = false;
    else w_.bit(b);
    for (; outstanding_ > 0; --outstanding_) w_.bit(1 - b);
  }
  bit_writer& w_;
  uint32_t low_ = 0, range_ = 510, outstanding_ = 0;
  bool first_ = true;
};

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
  w.bits(index & ((1u << p.log2_max_poc_lsb) - 1), int(p.log2_max_poc_lsb));
  w.bit(0);  // own reference set: the picture before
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
  skip_picture(const h265_stream_params& p, cabac_writer& cabac)
      : p_(p), cabac_(cabac), stride_(p.width >> p.min_cb_log2),
        depth_(size_t(stride_) * (p.height >> p.min_cb_log2), 0),
        split_{{107, p.init_qp}, {139, p.init_qp}, {126, p.init_qp}},
        skip_{{197, p.init_qp}, {185, p.init_qp}, {201, p.init_qp}} {}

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

  void quadtree(uint32_t x0, uint32_t y0, uint32_t log2, uint8_t depth) {
    uint32_t size = 1u << log2;
    bool inside = x0 + size <= p_.width && y0 + size <= p_.height;
    bool split = log2 > p_.min_cb_log2;
    if (inside && split) {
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
    cabac_.decision(skip_[(x0 > 0) + (y0 > 0)], 1);
    uint32_t x1 = std::min(x0 + size, p_.width) >> p_.min_cb_log2, y1 = std::min(y0 + size, p_.height) >> p_.min_cb_log2;
    for (uint32_t y = y0 >> p_.min_cb_log2; y < y1; ++y)
      for (uint32_t x = x0 >> p_.min_cb_log2; x < x1; ++x) depth_[size_t(y) * stride_ + x] = depth;
  }

  const h265_stream_params& p_;
  cabac_writer& cabac_;
  uint32_t stride_;
  std::vector<uint8_t> depth_;
  context split_[3];
  context skip_[3];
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
