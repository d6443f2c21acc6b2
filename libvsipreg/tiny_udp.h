// The media session's socket: a thin wrapper over simple_udp.
#pragma once

#include "simple_udp.h"

class tiny_udp {
 public:
  int open(const char* host, int& port) { return socket_.bind(host, port); }
  int close() {
    socket_.clear();
    return 1;
  }
  int send_to(const void* data, int length, unsigned ip, int port) { return socket_.send(data, length, ip, port); }

 private:
  simple_udp socket_;
};
