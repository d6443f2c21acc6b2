/*
 * Opens a named libavcodec encoder together with an audio frame sized to that encoder's
 * frame_size, and encodes that frame into a caller's buffer. open must succeed before encode is
 * called. Between calls the caller fills the shared frame, and encode appends every packet the
 * encoder yields, each after an optional header.
 */
#include "platform/hibvt/hibvt_codec.h"

#include <algorithm>

namespace hibvt {

bool codec_stage::open(const char* codec_name, const std::function<void(AVCodecContext&)>& setup) {
  const AVCodec* codec = avcodec_find_encoder_by_name(codec_name);
  if (!codec) return false;
  context.reset(avcodec_alloc_context3(codec));
  frame.reset(av_frame_alloc());
  packet.reset(av_packet_alloc());
  if (!context || !frame || !packet) return false;
  setup(*context);
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return false;
  // The frame is sized after avcodec_open2, because the codec's frame_size is only known once it
  // is open.
  frame->nb_samples = context->frame_size;
  frame->format = context->sample_fmt;
  frame->sample_rate = context->sample_rate;
  if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0) return false;
  return av_frame_get_buffer(frame.get(), 0) == 0;
}

bool codec_stage::encode(uint8_t* out, uint32_t capacity, uint32_t& length, uint32_t header,
                         const std::function<void(uint8_t* at, uint32_t frame_length)>& write_header) {
  length = 0;
  if (avcodec_send_frame(context.get(), frame.get()) < 0) return false;
  for (;;) {
    int result = avcodec_receive_packet(context.get(), packet.get());
    // EAGAIN means the encoder wants more input, so a call may succeed with length 0 while the
    // codec holds samples back.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
    if (result < 0) return false;
    uint32_t frame_length = header + static_cast<uint32_t>(packet->size);
    // length never exceeds capacity, so the subtraction cannot wrap.
    bool fits = frame_length <= capacity - length;
    if (fits) {
      if (header) write_header(out + length, frame_length);
      std::copy(packet->data, packet->data + packet->size, out + length + header);
      length += frame_length;
    }
    // The packet is released before any return, so the next receive starts with an empty packet.
    av_packet_unref(packet.get());
    if (!fits) return false;
  }
}

}  // namespace hibvt
