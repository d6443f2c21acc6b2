// One platform's media session: its sockets and its PS over RTP packetiser.
#pragma once

#include "sip_session.h"
#include "tiny_rtpmux_ps.h"
#include "tiny_udp.h"

#include <cstdint>
#include <string>

class session : public tiny_rtpmux_h264_handler_i {
 public:
  session() = default;
  ~session() override;
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Binds both sockets on system-chosen ports and writes them into the record.
  int open(sip_session& call);
  void close();

  void on_rtp_video(void* packet, unsigned length, bool flag) override;
  virtual void on_rtp_audio(void* packet, unsigned length);

  int send_video(const uint8_t* data, int length, uint32_t timestamp);
  int send_audio(const uint8_t* data, int length, uint32_t timestamp);

 private:
  std::string key_;
  tiny_udp audio_;
  tiny_udp video_;
  uint32_t remote_ip_ = 0;
  int remote_audio_port_ = 0;
  int remote_video_port_ = 0;
  tiny_rtpmux_ps packetiser_;
};
