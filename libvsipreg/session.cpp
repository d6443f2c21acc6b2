/*
 * Keeps one platform's media session: open copies the call's address and ports from the record,
 * binds an audio and a video socket and registers this object as the packetiser's handler.
 * send_video and send_audio feed frames to the packetiser, and on_rtp_video or on_rtp_audio send
 * the resulting packets to the remote ports.
 */
#include "session.h"

session::~session() { close(); }

int session::open(sip_session& call) {
  // Registered first, so packets the packetiser builds come back to this session's on_rtp_video.
  packetiser_.set_handler(this);
  packetiser_.set_payload_type(call.video_payload_type);
  key_ = call.from_user;
  remote_ip_ = call.remote_ip;
  remote_audio_port_ = call.remote_audio_port;
  remote_video_port_ = call.remote_video_port;
  int port = 0;
  // A failed open leaves the record's earlier local port unchanged; port is reset to 0 before the
  // video socket so it also asks for a fresh port.
  if (audio_.open(nullptr, port)) call.local_audio_port = port;
  port = 0;
  if (video_.open(nullptr, port)) call.local_video_port = port;
  return 0;
}

void session::close() {
  audio_.close();
  video_.close();
}

// Audio and video share the one RTP stream of the program stream.
void session::on_rtp_video(void* packet, unsigned length, bool) {
  video_.send_to(packet, static_cast<int>(length), remote_ip_, remote_video_port_);
}

void session::on_rtp_audio(void* packet, unsigned length) {
  audio_.send_to(packet, static_cast<int>(length), remote_ip_, remote_audio_port_);
}

int session::send_video(const uint8_t* data, int length, uint32_t timestamp) {
  return packetiser_.push_video_data(data, length, timestamp);
}

int session::send_audio(const uint8_t* data, int length, uint32_t timestamp) {
  return packetiser_.push_audio_data(data, length, timestamp);
}
