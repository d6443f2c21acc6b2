// A minimal IPv4 UDP socket shared by encoderd and libvsipreg. Only encoderd
// compiles simple_udp.cpp and exports it; the library's calls bind to that one
// definition when the program loads it.
#pragma once

class simple_udp {
 public:
  simple_udp() = default;
  ~simple_udp();
  simple_udp(const simple_udp&) = delete;
  simple_udp& operator=(const simple_udp&) = delete;

  // Binds to host (any address when null) and port (0: the system chooses);
  // writes the bound port back. 1 on success, 0 on failure (no socket then).
  int bind(const char* host, int& port);
  // Closes the socket, if any.
  void clear();
  // One datagram to a host-order IPv4 address; 1 when bytes went out, else 0.
  int send(const void* data, int length, unsigned ip, int port);

 private:
  int fd_ = -1;  // descriptor 0 is a valid socket: only -1 means none
};
