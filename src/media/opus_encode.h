// The Opus part of an audio encoder: libavcodec's Opus encoder on interleaved
// 16-bit stereo.
#pragma once

#include "media/ac3_encoder.h"

#include <cstdio>
#include <vector>

class opus_encoder {
 public:
  opus_encoder() = default;
  opus_encoder(const opus_encoder&) = delete;
  opus_encoder& operator=(const opus_encoder&) = delete;

  bool is_open() const { return context_ != nullptr; }
  // Samples per channel of one frame (0 while closed).
  int frame_size() const { return frame_size_; }

  // Prints "opus encoder open failed" on failure.
  int open(uint32_t rate, uint32_t bit_rate) {
    if (context_) return 0;
    context_ = open_av_encoder(AV_CODEC_ID_OPUS, AV_SAMPLE_FMT_S16, rate, bit_rate,
                               "avcodec_find_encoder ..//src/opus_encode.h failed!");
    int line_size = 0;
    const int bytes = context_ ? mono_second_bytes(AV_SAMPLE_FMT_S16, rate, 2 * context_->frame_size, line_size) : -1;
    if (bytes < 0) {
      puts("opus encoder open failed");
      close();
      return -1;
    }
    frame_size_ = context_->frame_size;
    printf("%s:%d frame_size=%d\n", __func__, __LINE__, frame_size_);
    interleaved_.assign(static_cast<size_t>(bytes) / sizeof(int16_t), 0);
    printf("%s: line size %d\n", __func__, line_size);
    return 0;
  }

  void close() {
    context_.reset();
    frame_size_ = 0;
    interleaved_ = {};
  }

  // One frame of each channel; frames of another sample count are dropped.
  void encode(const int16_t* left, const int16_t* right, int samples, uint64_t time_stamp, const packet_sink& sink) {
    if (!context_ || samples != frame_size_) return;
    for (int i = 0; i < samples; ++i) {
      interleaved_[2 * i] = left[i];
      interleaved_[2 * i + 1] = right[i];
    }
    uint8_t* plane = reinterpret_cast<uint8_t*>(interleaved_.data());
    encode_av_frame(context_.get(), &plane, samples, time_stamp, sink);
  }

 private:
  av_context_ptr context_;
  int frame_size_ = 0;
  std::vector<int16_t> interleaved_;  // one second of mono samples, at least one stereo frame
};
