// The encoder behind a VENC channel of the stand-in: libavcodec with libx264,
// libx265 or mjpeg, configured from the channel's attributes, and its output
// split into packs at the NAL start codes as the chip's encoder hands them out.
//
// A CBR channel of H.264 or H.265 keeps its bitrate: the encoder aims at it
// under a buffer of the statistics time, and what a live frame leaves unused
// is padded with filler data as a hardware encoder pads. The variable modes
// hold the bitrate as their ceiling.
//
// An unchanged still picture (the no-signal picture) is not encoded again for
// every frame: H.264 and H.265 repeat its key frame once per GOP and send
// all-skip P frames in between, unpadded; JPEG repeats the picture. They stay
// real, decodable streams at the channel's rate.
#pragma once

#include "platform/media_sdk/sdk_state.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace sdk_sim {

struct encoder_settings {
  uint32_t type = payload_h264;
  uint32_t width = 0, height = 0;
  uint32_t fps = 30;
  uint32_t gop = 30;
  uint32_t rc_mode = 0;  // venc_rc_mode_code, 0 for JPEG
  uint32_t bitrate = 0;  // kbit/s
  uint32_t stat_time = 1;
  uint32_t i_qp = 0, p_qp = 0;
  uint32_t min_qp = 0, max_qp = 0;  // 0: no limit
  uint32_t qfactor = 90, min_qfactor = 0, max_qfactor = 0;
  uint32_t profile = 0;
  uint32_t sar_width = 0, sar_height = 0;
  bool full_range = false;
  uint32_t slice_max_bytes = 0;
  bool operator==(const encoder_settings& o) const;
  // Equal but for the bitrate.
  bool same_but_bitrate(const encoder_settings& o) const;
};

struct nal_pack {
  uint32_t offset, length, nalu_type;
};

struct encoded_frame {
  std::vector<uint8_t> data;
  std::vector<nal_pack> packs;
  int64_t pts_us = 0;
  uint32_t seq = 0;
};

// Splits an Annex B access unit into packs, each starting with its start code.
std::vector<nal_pack> split_packs(uint32_t type, const uint8_t* data, size_t size);

class video_encoder {
 public:
  static std::unique_ptr<video_encoder> open(const encoder_settings& settings);
  ~video_encoder();
  video_encoder(const video_encoder&) = delete;
  video_encoder& operator=(const video_encoder&) = delete;

  // Applies new settings in place; false when the encoder must be reopened.
  bool reconfigure(const encoder_settings& settings);
  // Serves the next frame of an unchanged still picture without encoding it;
  // false when the picture itself is needed.
  bool repeat_still(uint64_t still_key, encoded_frame& out);
  // Encodes a picture. still_key is 0 for a live picture, else names a still
  // one (equal keys, equal pictures). False when no frame came out.
  bool encode(const yuv_image& picture, uint64_t still_key, encoded_frame& out);

 private:
  struct still_cache;
  video_encoder();
  bool send(const yuv_image& picture, bool key);
  bool receive(encoded_frame& out);
  void remember_still(uint64_t still_key, const encoded_frame& frame);
  void pad_to_rate(encoded_frame& out);

  encoder_settings settings_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t next_pts_ = 0;
  uint64_t last_key_ = 0;          // still key of the last picture encoded
  bool repeated_ = false;          // frames were served from the cache since
  int64_t unused_bits_ = 0;        // CBR: what the rate allowed and frames did not use
  std::unique_ptr<still_cache> still_;
};

}  // namespace sdk_sim
