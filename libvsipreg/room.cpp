#include "room.h"

#include "library_log.h"

#include <vector>

int room::session_join(sip_session& call) {
  log_info("roon in");
  std::shared_ptr<session> old;
  sessions_.find_erase(call.from_user, old);
  old.reset();  // its sockets close before the new ones open
  auto fresh = std::make_shared<session>();
  fresh->open(call);
  sessions_.insert(call.from_user, fresh);
  return 0;
}

int room::session_out(const sip_session& call) {
  log_info("room out");
  std::shared_ptr<session> gone;
  return sessions_.find_erase(call.from_user, gone);
}

// A push works on a copy of the list: a session closed meanwhile finishes the
// frame and goes when the copy does.
int room::pushvideo(const uint8_t* data, int length, uint32_t timestamp, uint32_t) {
  std::vector<std::shared_ptr<session>> all;
  sessions_.get_all_val(all);
  for (const auto& one : all) one->send_video(data, length, timestamp);
  return 0;
}

int room::pushaudio(const uint8_t* data, int length, uint32_t timestamp, uint32_t) {
  std::vector<std::shared_ptr<session>> all;
  sessions_.get_all_val(all);
  for (const auto& one : all) one->send_audio(data, length, timestamp);
  return 0;
}
