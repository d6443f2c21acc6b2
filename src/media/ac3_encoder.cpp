/*
 * Wraps libavcodec to open a stereo audio encoder and to encode one frame at a time, and builds
 * the AC-3 encoder on top of it. open_av_encoder prepares the codec context. encode_av_frame
 * points a temporary AVFrame at the caller's planes, sends it, and hands every packet the encoder
 * returns to a sink. ac3_encoder::open opens the AC-3 context, then a libswresample converter from
 * 16-bit to float at the same rate, and sizes one float buffer per channel. encode converts each
 * channel into its buffer and passes both buffers as planes to encode_av_frame; close resets
 * everything so open can run again.
 */
#include "media/ac3_encoder.h"

#include <algorithm>
#include <cstdio>

namespace {

// Deleters that let unique_ptr free the frame and the packet on every return path of
// encode_av_frame.
struct frame_closer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct packet_closer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// Points an AVFrame at the caller's samples; libavcodec copies them when it keeps the frame.
bool describe_frame(const AVCodecContext* context, AVFrame& frame, uint8_t* const* planes, int samples,
                    uint64_t time_stamp) {
  frame.nb_samples = samples;
  frame.format = context->sample_fmt;
  frame.sample_rate = context->sample_rate;
  frame.pts = static_cast<int64_t>(time_stamp);
  // The frame gets its own copy of the layout, which is released together with the frame.
  if (av_channel_layout_copy(&frame.ch_layout, &context->ch_layout) < 0) return false;
  const bool planar = av_sample_fmt_is_planar(context->sample_fmt);
  // A planar format takes one pointer per channel, an interleaved format one pointer holding all
  // channels; a count above AV_NUM_DATA_POINTERS would not fit in data[].
  const int count = planar ? context->ch_layout.nb_channels : 1;
  if (count > AV_NUM_DATA_POINTERS) return false;
  for (int i = 0; i < count; ++i) frame.data[i] = planes[i];
  frame.extended_data = frame.data;
  // Bytes in one plane: 1536 float planar samples give 1536 * 4 = 6144; 1152 interleaved 16-bit
  // stereo samples give 1152 * 2 * 2 = 4608.
  frame.linesize[0] = samples * av_get_bytes_per_sample(context->sample_fmt) *
                      (planar ? 1 : context->ch_layout.nb_channels);
  return true;
}

}  // namespace

av_context_ptr open_av_encoder(AVCodecID id, AVSampleFormat format, uint32_t rate, uint32_t bit_rate,
                               const char* find_failure) {
  const AVCodec* codec = avcodec_find_encoder(id);
  if (!codec) {
    puts(find_failure);
    return nullptr;
  }
  av_context_ptr context(avcodec_alloc_context3(codec));
  if (!context) {
    puts("avcodec_alloc_context3 failed!");
    return nullptr;
  }
  // sample_rate is an int, so larger values are capped at INT32_MAX.
  context->sample_rate = static_cast<int>(std::min<uint32_t>(rate, 0x7FFFFFFF));
  av_channel_layout_default(&context->ch_layout, 2);
  context->sample_fmt = format;
  context->bit_rate = bit_rate;
  context->time_base = AVRational{1, 1000000};  // frames carry their microsecond time stamps
  // On each null return the unique_ptr frees the context.
  if (avcodec_open2(context.get(), codec, nullptr) < 0) {
    puts("avcodec_open2 failed");
    return nullptr;
  }
  return context;
}

bool encode_av_frame(AVCodecContext* context, uint8_t* const* planes, int samples, uint64_t time_stamp,
                     const packet_sink& sink) {
  std::unique_ptr<AVFrame, frame_closer> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, packet_closer> packet(av_packet_alloc());
  // The chain stops at the first failing step, so nothing is sent when the frame cannot be
  // described.
  bool ok = frame && packet && describe_frame(context, *frame, planes, samples, time_stamp) &&
            avcodec_send_frame(context, frame.get()) == 0;
  while (ok) {
    int result = avcodec_receive_packet(context, packet.get());
    // EAGAIN means the encoder wants more input, so a frame that yields no packet still counts as
    // success.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) break;
    ok = result == 0;
    if (ok) sink(packet->data, packet->size);
    // The packet is reused for the next receive, so the sink must copy any bytes it keeps.
    av_packet_unref(packet.get());
  }
  if (!ok) puts("avcodec_encode_audio2 error!");
  return ok;
}

int mono_second_bytes(AVSampleFormat format, uint32_t rate, int minimum, int& line_size) {
  // Rates are capped at 1<<20 samples and raised to `minimum`; for example rate 1000 with a
  // minimum of 1536 sizes 1536 samples.
  const int samples = std::max(static_cast<int>(std::min<uint32_t>(rate, 1u << 20)), minimum);
  return av_samples_get_buffer_size(&line_size, 1, samples, format, 0);
}

int ac3_encoder::open(uint32_t rate, uint32_t bit_rate) {
  // An encoder that is already open is kept, and the new rate and bit rate are ignored.
  if (context_) return 0;
  context_ = open_av_encoder(AV_CODEC_ID_AC3, AV_SAMPLE_FMT_FLTP, rate, bit_rate, "avcodec_find_encoder failed!");
  if (!context_) {
    puts("ac3 encoder open failed");
    return -1;
  }
  // Bytes of 16-bit input per channel in one frame, for example 1536 samples give 3072.
  frame_bytes_ = static_cast<uint32_t>(context_->frame_size) * 2;
  printf("%s:%d frame_size=%d\n", __func__, __LINE__, context_->frame_size);
  int line_size = 0;
  const int bytes = mono_second_bytes(AV_SAMPLE_FMT_FLTP, rate, context_->frame_size, line_size);
  const char* failure = !open_converter() ? "swr_alloc failed"
                        : bytes < 0           ? "av_samples_get_buffer_size failed"
                                              : nullptr;
  if (failure) {
    puts(failure);
    puts("ac3 encoder open failed");
    // close drops the context, so is_open stays false after a failed open.
    close();
    return -1;
  }
  // Buffer length in floats, for example 48000 Hz gives 192000 bytes, which is 48000 floats;
  // convert refuses larger counts.
  left_.assign(static_cast<size_t>(bytes) / sizeof(float), 0.0f);
  right_.assign(left_.size(), 0.0f);
  printf("%s:swr line size %d\n", __func__, line_size);
  return 0;
}

bool ac3_encoder::open_converter() {
  // Input and output are both mono at the encoder's rate, so only the sample format changes.
  AVChannelLayout mono;
  av_channel_layout_default(&mono, 1);
  SwrContext* converter = nullptr;
  const int sample_rate = context_->sample_rate;
  if (swr_alloc_set_opts2(&converter, &mono, AV_SAMPLE_FMT_FLTP, sample_rate, &mono, AV_SAMPLE_FMT_S16,
                          sample_rate, 0, nullptr) < 0) {
    return false;
  }
  converter_.reset(converter);
  if (swr_init(converter) < 0) converter_.reset();  // freed, never used
  return converter_ != nullptr;
}

void ac3_encoder::close() {
  context_.reset();
  converter_.reset();
  frame_bytes_ = 0;
  left_ = {};
  right_ = {};
}

bool ac3_encoder::convert(const int16_t* samples, int count, std::vector<float>& out) {
  // out.size() counts samples, and the conversion must produce all `count` of them.
  if (static_cast<size_t>(count) > out.size()) return false;
  const uint8_t* in = reinterpret_cast<const uint8_t*>(samples);
  uint8_t* to = reinterpret_cast<uint8_t*>(out.data());
  return swr_convert(converter_.get(), &to, count, &in, count) == count;
}

void ac3_encoder::encode(const int16_t* left, const int16_t* right, uint32_t bytes, uint64_t time_stamp,
                         const packet_sink& sink) {
  // Only whole frames of exactly frame_bytes_ are encoded; for example, 3072 bytes passes and 3000
  // is dropped.
  if (!context_ || !converter_ || bytes != frame_bytes_) return;
  const int count = static_cast<int>(bytes / 2);
  // Both channels go through the same converter, one after the other.
  if (!convert(left, count, left_) || !convert(right, count, right_)) return;
  uint8_t* planes[2] = {reinterpret_cast<uint8_t*>(left_.data()), reinterpret_cast<uint8_t*>(right_.data())};
  encode_av_frame(context_.get(), planes, count, time_stamp, sink);
}
