/*
 * Defines simple_udp's members inside the test program so the library's calls bind to these. Each
 * send is logged under record_lock into records before a real sendto. recorded_sends returns a
 * copy, so callers read the log without holding the lock while sends continue on other threads.
 */
#include "recording_udp.h"

#include "simple_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace {

std::mutex record_lock;
std::vector<recorded_send> records;

}  // namespace

std::vector<recorded_send> recorded_sends() {
  std::lock_guard<std::mutex> hold(record_lock);
  return records;
}

void clear_recorded_sends() {
  std::lock_guard<std::mutex> hold(record_lock);
  records.clear();
}

simple_udp::~simple_udp() { clear(); }

// The address argument is ignored: sin_addr stays zero, so the socket binds every local address.
// Port 0 gets an ephemeral port, written back through port. Returns 1 on success, or 0 after
// closing on any failure.
int simple_udp::bind(const char*, int& port) {
  clear();
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local {};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof local;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    clear();
    return 0;
  }
  port = ntohs(local.sin_port);
  return 1;
}

void simple_udp::clear() {
  if (fd_ != -1) ::close(fd_);
  fd_ = -1;
}

int simple_udp::send(const void* data, int length, unsigned ip, int port) {
  {
    std::lock_guard<std::mutex> hold(record_lock);
    records.push_back({std::string(static_cast<const char*>(data), static_cast<size_t>(length)), ip, port});
  }
  sockaddr_in peer {};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  peer.sin_addr.s_addr = htonl(ip);
  // Returns 1 when sendto wrote any bytes, 0 otherwise. The send is logged even if it then fails.
  return ::sendto(fd_, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) > 0;
}
