/*
 * Wraps one IPv4 datagram socket. bind creates the socket, binds it and reads the bound port back
 * with getsockname, send addresses each datagram explicitly, and clear closes it. bind calls clear
 * first, so binding again drops the previous socket.
 */
#include "simple_udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

// Requested for both the send and the receive buffer after a successful bind.
constexpr int socket_buffer_bytes = 1024 * 1024;

bool resolve_ipv4(const char* host, in_addr& out) {
  addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
  // Only the first address returned is used; it is copied out before the list is freed.
  out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

}  // namespace

simple_udp::~simple_udp() { clear(); }

int simple_udp::bind(const char* host, int& port) {
  clear();
  sockaddr_in local {};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // An unresolvable host fails before any socket exists.
  if (host && !resolve_ipv4(host, local.sin_addr)) return 0;
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return 0;
  socklen_t length = sizeof local;
  // getsockname is what reveals the port the system picked when port was 0.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    clear();
    return 0;
  }
  port = ntohs(local.sin_port);
  int size = socket_buffer_bytes;
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return 1;
}

void simple_udp::clear() {
  if (fd_ != -1) ::close(fd_);
  fd_ = -1;
}

int simple_udp::send(const void* data, int length, unsigned ip, int port) {
  if (fd_ == -1 || !data || length < 0) return 0;
  sockaddr_in peer {};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  // ip arrives in host byte order and is converted here.
  peer.sin_addr.s_addr = htonl(ip);
  ssize_t sent = ::sendto(fd_, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  // Any positive byte count counts as success.
  return sent > 0 ? 1 : 0;
}
