// libavcodec plumbing shared by the PC stand-ins of the HiBVT encoders.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <functional>
#include <memory>

namespace hibvt {

struct context_closer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct frame_closer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct packet_closer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using context_ptr = std::unique_ptr<AVCodecContext, context_closer>;
using frame_ptr = std::unique_ptr<AVFrame, frame_closer>;
using packet_ptr = std::unique_ptr<AVPacket, packet_closer>;

// An opened encoder of the named libavcodec codec with the frame it reads; the
// caller fills the context through `setup` before it opens. False on any failure.
struct codec_stage {
  context_ptr context;
  frame_ptr frame;
  packet_ptr packet;

  bool open(const char* codec_name, const std::function<void(AVCodecContext&)>& setup);
  // Encodes `frame` (filled by the caller) and appends each packet it yields, with
  // `header` bytes written in front of it by `write_header`, to out; false when
  // the encoder fails or the packets do not fit.
  bool encode(uint8_t* out, uint32_t capacity, uint32_t& length, uint32_t header,
              const std::function<void(uint8_t* at, uint32_t frame_length)>& write_header);
};

}  // namespace hibvt
