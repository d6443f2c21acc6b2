// One RTSP connection: takes the received bytes apart into requests and answers
// OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, SET_PARAMETER and GET_PARAMETER.
// PLAY enters the connection in the play registry, from which the fan-out sends
// it the stream. All of it runs on the RTSP server's dispatcher thread.
#pragma once

#include "core/kord_buffer.h"
#include "core/tcp_service.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A request head (or head and body) larger than this closes the connection.
constexpr size_t rtsp_request_limit = 16384;
// Silence that closes a connection without a playing session.
constexpr uint32_t rtsp_idle_ms = 60000;

class rtsp_user {
 public:
  rtsp_user(tcp_service* service, uint32_t connection_id, int32_t server_base_port,
            uint32_t idle_ms = rtsp_idle_ms);

  // Bytes received on the connection; the peer address is in header word 7.
  void feed(const kord::shared_buffer& record);
  void feed(const uint8_t* data, size_t length, uint32_t peer);
  // One whole request head ending in the empty line.
  void dispatch_request(const std::string& request, uint32_t peer);

  uint32_t connection_id() const { return connection_id_; }
  int32_t stream() const { return stream_; }
  int32_t video() const { return video_; }
  int32_t video_rtcp() const { return video_rtcp_; }
  int32_t audio() const { return audio_; }
  int32_t audio_rtcp() const { return audio_rtcp_; }
  int32_t transport() const { return transport_; }
  bool playing() const { return playing_; }

 private:
  using lines = std::vector<std::string>;

  void on_options(const lines& request);
  void on_describe(const lines& request, const std::string& text);
  void on_setup(const lines& request);
  void on_play(const lines& request, uint32_t peer);
  void on_teardown(const lines& request);
  void on_parameter(const lines& request);
  bool accepts_login(const std::string& text) const;
  void consume(const uint8_t* data, size_t length, uint32_t peer);
  void reply(const std::string& text);
  void reply_status(const char* status, const lines& request);
  void refuse_oversized();

  tcp_service* service_;
  std::string receive_;
  uint32_t connection_id_;
  int32_t server_base_port_;
  int32_t stream_ = -1;
  int32_t video_ = -1;
  int32_t video_rtcp_ = -1;
  int32_t audio_ = -1;
  int32_t audio_rtcp_ = -1;
  int32_t transport_ = -1;  // 1 UDP, 0 interleaved
  size_t skip_ = 0;         // bytes of a client's interleaved packet still to discard
  bool closing_ = false;
  bool playing_ = false;
  const uint32_t idle_ms_;
  request_timer timer_;
};
