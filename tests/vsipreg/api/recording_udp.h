// The test program's own simple_udp, exported like encoderd's: it sends as the
// real one does and records every send, so a test sees that the library's
// calls land here.
#pragma once

#include <string>
#include <vector>

struct recorded_send {
  std::string data;
  unsigned ip = 0;
  int port = 0;
};

std::vector<recorded_send> recorded_sends();
void clear_recorded_sends();
