// Packs pushed H.264 access units and G.711 A-law frames into an MPEG program
// stream and sends it as RTP (payload type 96, one SSRC, one sequence counter
// for audio and video) in packets of at most 1400 payload bytes.
#pragma once

#include "Gb28181PsMux.h"

#include <cstdint>
#include <vector>

// Receiver of finished RTP packets.
class tiny_rtpmux_h264_handler_i {
 public:
  virtual ~tiny_rtpmux_h264_handler_i() = default;
  virtual void on_rtp_video(void* packet, unsigned length, bool flag) = 0;
};

class tiny_rtpmux_ps {
 public:
  static constexpr int payload_type = 96;
  static constexpr size_t max_rtp_payload = 1400;

  tiny_rtpmux_ps();

  // Stores the sink and registers the H.264 and A-law streams with the multiplexer.
  void set_handler(tiny_rtpmux_h264_handler_i* handler);
  // The payload type stays 96 whatever is offered.
  void set_payload_type(int) {}

  // One Annex-B access unit; the time stamp is in 90 kHz ticks. Returns 0.
  int push_video_data(const uint8_t* data, int length, uint32_t timestamp);
  // One A-law frame; the time stamp is in 90 kHz ticks too, the clock of the
  // single RTP stream the audio shares with the video. Returns 0.
  int push_audio_data(const uint8_t* data, int length, uint32_t timestamp);
  // One RTP packet around the given payload.
  int rtp_send_data(const uint8_t* data, size_t length, uint32_t timestamp, bool marker);

  // First 00 00 01 in [start, end): the position of its first zero, stepped
  // back over one more zero of a four-byte start code; end when there is none.
  static const uint8_t* ff_avc_find_startcode(const uint8_t* start, const uint8_t* end);

  uint16_t sequence() const { return sequence_; }
  uint32_t ssrc() const { return ssrc_; }

 private:
  void put_nal_unit(const uint8_t* nal, const uint8_t* end, uint32_t timestamp);
  void put_pes(uint8_t stream_id, const uint8_t* prefix, size_t prefix_length, const uint8_t* data, size_t length,
               uint32_t timestamp);
  void send_buffer(uint32_t timestamp);

  uint16_t sequence_ = 0;
  uint32_t ssrc_;
  tiny_rtpmux_h264_handler_i* handler_ = nullptr;
  Gb28181PsMux mux_;
  int video_index_ = -1;
  int audio_index_ = -1;
  std::vector<uint8_t> buffer_;  // program-stream bytes of the current PES
  size_t used_ = 0;
  std::vector<uint8_t> packet_;  // one RTP packet
};
