// A loopback UDP socket that collects what arrives, for the media tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

// Binds a loopback socket on a system-chosen port and records that port, so a sender can be
// pointed at it. drain then gathers whatever is sent there.
struct udp_receiver {
  int fd = -1;
  int port = 0;

  udp_receiver() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(local.sin_port);
  }
  ~udp_receiver() { ::close(fd); }
  // Copies are removed because the destructor closes fd, and a copy would close the same
  // descriptor twice.
  udp_receiver(const udp_receiver&) = delete;
  udp_receiver& operator=(const udp_receiver&) = delete;

  struct datagram {
    std::vector<uint8_t> data;
    int source_port = 0;
  };

  // Everything that arrives until the line goes quiet for the given time.
  std::vector<datagram> drain(int quiet_ms = 300) {
    std::vector<datagram> all;
    pollfd watched = {fd, POLLIN, 0};
    // Each poll waits up to quiet_ms. The loop ends on the first wait with nothing ready, on a
    // poll error, or on a receive error.
    while (::poll(&watched, 1, quiet_ms) > 0) {
      datagram one;
      // 65536 bytes holds any UDP payload. The buffer is then cut down to the received size.
      one.data.resize(65536);
      sockaddr_in from {};
      socklen_t length = sizeof from;
      ssize_t size = ::recvfrom(fd, one.data.data(), one.data.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (size < 0) break;
      one.data.resize(static_cast<size_t>(size));
      one.source_port = ntohs(from.sin_port);
      all.push_back(one);
    }
    return all;
  }
};
