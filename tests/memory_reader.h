// A byte vector as a libavformat input (the read callback of an AVIOContext).
#pragma once

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

struct memory_reader {
  const std::vector<uint8_t>* bytes;
  size_t position = 0;
  static int read(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<memory_reader*>(opaque);
    size_t left = self->bytes->size() - self->position;
    if (left == 0) return AVERROR_EOF;
    size_t n = std::min(left, static_cast<size_t>(size));
    memcpy(buf, self->bytes->data() + self->position, n);
    self->position += n;
    return static_cast<int>(n);
  }
};
