// Decodes what the media SDK stand-in produces with libavcodec, strictly (a
// bitstream error fails), so tests can look at the pictures.
#pragma once

#include "platform/media_sdk/hi_mpi.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <vector>

namespace rig {

// Decoded picture copied out of libavcodec's frame. Chroma is indexed at half resolution: with
// width 640, u_at(96, 96) reads u[48 * 320 + 48].
struct picture {
  int width = 0, height = 0;
  bool key = false;
  std::vector<uint8_t> y, u, v;  // planar, chroma at half size
  // Averages luma over the half-open rectangle [x0, x1) x [y0, y1). An empty rectangle gives 0/0.
  double mean_luma(int x0, int y0, int x1, int y1) const {
    double sum = 0;
    for (int yy = y0; yy < y1; ++yy)
      for (int xx = x0; xx < x1; ++xx) sum += y[size_t(yy) * width + xx];
    return sum / ((x1 - x0) * double(y1 - y0));
  }
  uint8_t u_at(int x, int yy) const { return u[size_t(yy / 2) * (width / 2) + x / 2]; }
  uint8_t v_at(int x, int yy) const { return v[size_t(yy / 2) * (width / 2) + x / 2]; }
};

// Owns a libavcodec context, packet and frame, which are freed in the destructor; copying is
// deleted so they are never freed twice.
class decoder {
 public:
  explicit decoder(uint32_t payload) {
    // Any payload other than H.264 or H.265 goes to the MJPEG decoder, which is how payload_jpeg
    // is decoded too.
    AVCodecID id = payload == payload_h264 ? AV_CODEC_ID_H264 : payload == payload_h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_MJPEG;
    const AVCodec* codec = avcodec_find_decoder(id);
    ctx_ = avcodec_alloc_context3(codec);
    // Makes bitstream and CRC errors fail the send or receive call instead of being concealed.
    ctx_->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
    // A single thread makes each packet yield its picture at once, rather than after the
    // frame-threading delay.
    ctx_->thread_count = 1;
    ok_ = avcodec_open2(ctx_, codec, nullptr) >= 0;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~decoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  decoder(const decoder&) = delete;
  decoder& operator=(const decoder&) = delete;

  const char* codec_name() const { return ctx_->codec->name; }

  // One access unit in, one picture out; false on any decoding error.
  bool decode(const std::vector<uint8_t>& data, picture& out) {
    // If the codec failed to open, ok_ is false and every decode fails here.
    if (!ok_ || av_new_packet(packet_, int(data.size())) < 0) return false;
    std::copy(data.begin(), data.end(), packet_->data);
    int rc = avcodec_send_packet(ctx_, packet_);
    av_packet_unref(packet_);
    // Exactly one receive per packet, so a decoder that holds a frame back counts as failure.
    if (rc < 0 || avcodec_receive_frame(ctx_, frame_) < 0) return false;
    // Error and corruption flags are read before copying. A flagged frame is still copied into
    // out, but false is returned.
    bool clean = frame_->decode_error_flags == 0 && !(frame_->flags & AV_FRAME_FLAG_CORRUPT);
    out.width = frame_->width;
    out.height = frame_->height;
    out.key = frame_->key_frame != 0;
    out.y.resize(size_t(out.width) * out.height);
    out.u.resize(size_t(out.width / 2) * (out.height / 2));
    out.v.resize(out.u.size());
    // Copied row by row because linesize can exceed the visible width; the chroma loops assume
    // 4:2:0 planes.
    for (int row = 0; row < out.height; ++row)
      std::copy_n(frame_->data[0] + row * frame_->linesize[0], out.width, &out.y[size_t(row) * out.width]);
    for (int row = 0; row < out.height / 2; ++row) {
      std::copy_n(frame_->data[1] + row * frame_->linesize[1], out.width / 2, &out.u[size_t(row) * (out.width / 2)]);
      std::copy_n(frame_->data[2] + row * frame_->linesize[2], out.width / 2, &out.v[size_t(row) * (out.width / 2)]);
    }
    av_frame_unref(frame_);
    return clean;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool ok_ = false;
};

}  // namespace rig
