// CABAC, the arithmetic coder of H.264 and H.265, as far as the skip frames
// need it: context variables and the encoding engine.
#pragma once

#include "platform/media_sdk/bitstream.h"

#include <algorithm>
#include <cstdint>

namespace sdk_sim {

inline constexpr uint8_t cabac_range_lps[64][4] = {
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

inline constexpr uint8_t cabac_next_state_lps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                                        13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                                        24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                                        33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

// A context variable, initialised for the slice QP from H.264's (m, n) pair
// or H.265's initialisation value.
struct cabac_context {
  uint8_t state = 0;
  uint8_t mps = 0;
  cabac_context(int m, int n, int qp) {
    int pre = std::clamp(((m * std::clamp(qp, 0, 51)) >> 4) + n, 1, 126);
    mps = pre <= 63 ? 0 : 1;
    state = uint8_t(mps ? pre - 64 : 63 - pre);
  }
  static cabac_context h265(uint8_t init, int qp) {
    return cabac_context((init >> 4) * 5 - 45, ((init & 15) << 3) - 16, qp);
  }
};

// The arithmetic encoder (the same in H.264 and H.265). terminate(1) flushes
// it and writes the stop bit; the caller aligns to the byte after.
class cabac_writer {
 public:
  explicit cabac_writer(bit_writer& w) : w_(w) {}
  void decision(cabac_context& c, int bin) {
    uint32_t lps = cabac_range_lps[c.state][(range_ >> 6) & 3];
    range_ -= lps;
    if (bin != c.mps) {
      low_ += range_;
      range_ = lps;
      if (c.state == 0) c.mps = uint8_t(1 - c.mps);
      c.state = cabac_next_state_lps[c.state];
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

}  // namespace sdk_sim
