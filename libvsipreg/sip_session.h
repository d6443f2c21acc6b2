// The parameters of one call, copied by value between the agent and the room.
#pragma once

#include <cstdint>
#include <string>

struct sip_session {
  int cid = 0;
  int did = 0;
  uint32_t remote_ip = 0;  // host byte order
  int remote_audio_port = 0;
  int audio_payload_type = 0;
  int remote_video_port = 0;
  int video_payload_type = 0;
  int local_audio_port = 0;
  int local_video_port = 0;
  std::string request_user;  // user part of the INVITE's request URI
  std::string from_user;     // user part of its From URI: the key of the call
  std::string spare;
};

// Receiver of the agent's call events.
class tiny_sip_handler {
 public:
  virtual ~tiny_sip_handler() = default;
  // A platform's INVITE was accepted; the handler writes the local ports into the record.
  virtual void on_call(sip_session& call) = 0;
  virtual void on_callclose(sip_session& call) = 0;
  virtual int on_message(const char* first, const char* second) = 0;
};
