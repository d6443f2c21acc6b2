// What stands behind one handle: the SIP agent and the room of media sessions.
#pragma once

#include "room.h"
#include "sip_session.h"
#include "tiny_sip.h"

#include <cstdint>

class manager : public tiny_sip_handler {
 public:
  // The constructor registers this object as sip_'s handler, which is why copying is deleted.
  manager();
  ~manager() override;
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  // GB28181_new hands out no handle when this is false.
  bool ready() const { return sip_.ready(); }

  void on_call(sip_session& call) override;
  void on_callclose(sip_session& call) override;
  // Both texts are ignored and 0 is returned.
  int on_message(const char* first, const char* second) override;

  int logon(const char* proxy_ip, const char* proxy_port, const char* idproxy, const char* id, const char* pwd);
  int logout();
  int getstate() const { return sip_.getstate(); }
  int registertime(int seconds) { return sip_.registertime(seconds); }
  int heartbeattime(int seconds) { return sip_.heartbeattime(seconds); }
  int pushvideo(const uint8_t* data, int length, uint32_t timestamp, uint32_t ignored) {
    return room_.pushvideo(data, length, timestamp, ignored);
  }
  int pushaudio(const uint8_t* data, int length, uint32_t timestamp, uint32_t ignored) {
    return room_.pushaudio(data, length, timestamp, ignored);
  }

 private:
  // Declared before room_, so it is destroyed after room_. The destructor's shutdown stops the
  // event thread before either member goes.
  tiny_sip sip_;
  room room_;
};
