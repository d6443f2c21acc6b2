// Bit-level reading and writing of NAL unit payloads (RBSP), for the skip
// frames the stand-in writes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace sdk_sim {

// Reads an RBSP, dropping the emulation prevention bytes; starts after the
// NAL unit header of `header_bytes` bytes.
class bit_reader {
 public:
  bit_reader(const uint8_t* data, size_t size, size_t header_bytes) : pos_(header_bytes * 8) {
    for (size_t i = 0; i < size; ++i) {
      if (i >= 2 && data[i] == 3 && data[i - 1] == 0 && data[i - 2] == 0) continue;
      rbsp_.push_back(data[i]);
    }
  }
  bool ok() const { return ok_; }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | bit();
    return v;
  }
  bool flag() { return bit() != 0; }
  uint32_t ue() {
    int zeros = 0;
    while (ok_ && bit() == 0) ++zeros;
    if (zeros > 31) ok_ = false;
    return ok_ ? (uint32_t(1) << zeros) - 1 + bits(zeros) : 0;
  }
  int32_t se() {
    uint32_t k = ue();
    return k & 1 ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }
  // More than the stop bit and its alignment zeros is left.
  bool more_rbsp_data() const {
    size_t last = rbsp_.size();
    while (last > 0 && rbsp_[last - 1] == 0) --last;  // trailing zero bytes
    if (last == 0) return false;
    uint8_t b = rbsp_[last - 1];
    size_t stop = (last - 1) * 8 + 7;
    while (!(b & 1)) b >>= 1, --stop;  // position of the last one bit
    return pos_ < stop;
  }

 private:
  uint32_t bit() {
    if (pos_ >= rbsp_.size() * 8) {
      ok_ = false;
      return 0;
    }
    uint32_t b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  std::vector<uint8_t> rbsp_;
  size_t pos_;
  bool ok_ = true;
};

class bit_writer {
 public:
  void bit(uint32_t b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= uint8_t(0x80 >> (count_ % 8));
    ++count_;
  }
  void bits(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  void ue(uint32_t value) {
    uint64_t v = uint64_t(value) + 1;
    int len = 0;
    while ((v >> len) > 1) ++len;
    bits(0, len);
    for (int i = len; i >= 0; --i) bit(uint32_t(v >> i) & 1);
  }
  void se(int32_t value) { ue(value > 0 ? uint32_t(2 * value - 1) : uint32_t(-2 * int64_t(value))); }
  // A stop bit and zeros up to the byte boundary.
  void trailing() {
    bit(1);
    align_zero();
  }
  void align_zero() {
    while (count_ % 8) bit(0);
  }
  bool aligned() const { return count_ % 8 == 0; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

// A NAL unit with 4-byte start code: the header bytes, then the RBSP with
// emulation prevention bytes inserted.
inline std::vector<uint8_t> make_nal(std::initializer_list<uint8_t> header, const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out;
  out.reserve(4 + header.size() + rbsp.size() + rbsp.size() / 32 + 1);
  for (uint8_t b : {0, 0, 0, 1}) out.push_back(b);
  for (uint8_t b : header) out.push_back(b);
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace sdk_sim
