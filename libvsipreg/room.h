// The media sessions of one handle, keyed by the platform's From user.
#pragma once

#include "session.h"
#include "sip_session.h"
#include "sync_map.h"

#include <cstdint>
#include <memory>
#include <string>

class room {
 public:
  // Replaces any session of the record's From user with a new, open one.
  int session_join(sip_session& call);
  // -1 when the From user has no session.
  int session_out(const sip_session& call);

  int pushvideo(const uint8_t* data, int length, uint32_t timestamp, uint32_t ignored);
  int pushaudio(const uint8_t* data, int length, uint32_t timestamp, uint32_t ignored);

 private:
  sync_map<std::string, std::shared_ptr<session>> sessions_;
};
