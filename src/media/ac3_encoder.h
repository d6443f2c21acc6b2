// The AC-3 part of an audio encoder, and the libavcodec plumbing that the MP2,
// AC-3 and Opus parts share.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswresample/swresample.h>
}

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct av_context_closer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using av_context_ptr = std::unique_ptr<AVCodecContext, av_context_closer>;

// Receives each encoded packet: bytes and length.
using packet_sink = std::function<void(const uint8_t* data, int length)>;

// Finds and opens a stereo encoder of `id` at `rate` and `bit_rate`; prints the
// failing step (`find_failure` when the codec is missing) and returns null.
av_context_ptr open_av_encoder(AVCodecID id, AVSampleFormat format, uint32_t rate, uint32_t bit_rate,
                               const char* find_failure);
// Encodes one frame of `samples` per channel whose planes (or one interleaved
// plane) are `planes`, and hands every packet it yields to `sink`. Prints
// "avcodec_encode_audio2 error!" and returns false when the encoder fails.
bool encode_av_frame(AVCodecContext* context, uint8_t* const* planes, int samples, uint64_t time_stamp,
                     const packet_sink& sink);
// Bytes of one second of mono samples of `format` at `rate` (at least `minimum`
// samples, so a rate below one frame still holds a frame); negative on failure.
int mono_second_bytes(AVSampleFormat format, uint32_t rate, int minimum, int& line_size);

class ac3_encoder {
 public:
  ac3_encoder() = default;
  ac3_encoder(const ac3_encoder&) = delete;
  ac3_encoder& operator=(const ac3_encoder&) = delete;

  bool is_open() const { return context_ != nullptr; }
  // Opens the codec and the converter; prints "ac3 encoder open failed" on failure.
  int open(uint32_t rate, uint32_t bit_rate);
  void close();
  // Bytes per channel of one frame (0 while closed).
  uint32_t frame_bytes() const { return frame_bytes_; }
  // One frame of each channel (16-bit mono), `bytes` each; frames of another
  // length, or without a converter, are dropped.
  void encode(const int16_t* left, const int16_t* right, uint32_t bytes, uint64_t time_stamp,
              const packet_sink& sink);

 private:
  struct swr_closer {
    void operator()(SwrContext* context) const { swr_free(&context); }
  };

  bool open_converter();
  bool convert(const int16_t* samples, int count, std::vector<float>& out);

  av_context_ptr context_;
  uint32_t frame_bytes_ = 0;
  std::unique_ptr<SwrContext, swr_closer> converter_;
  std::vector<float> left_;
  std::vector<float> right_;
};
