// MSB-first bit writer over a fixed, zeroed buffer. A write past the end is
// refused and remembered, so a header never runs past its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class bit_writer {
 public:
  bit_writer(uint8_t* out, size_t size) : out_(out), size_(size) { memset(out_, 0, size_); }

  void put(uint64_t value, int bits) {
    if (overflow_ || bit_ + static_cast<size_t>(bits) > size_ * 8) {
      overflow_ = true;
      return;
    }
    for (int i = bits - 1; i >= 0; --i, ++bit_) {
      if ((value >> i) & 1) out_[bit_ / 8] |= static_cast<uint8_t>(0x80 >> (bit_ % 8));
    }
  }
  void put_bytes(const uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i) put(data[i], 8);
  }

  size_t bytes() const { return (bit_ + 7) / 8; }
  bool ok() const { return !overflow_; }

 private:
  uint8_t* out_;
  size_t size_;
  size_t bit_ = 0;
  bool overflow_ = false;
};
