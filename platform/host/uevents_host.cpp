// PC build: the stand-in and the hot-plug monitor share a datagram socket pair;
// nothing outside the process can write into it, as nothing but the kernel may
// send on the board.
#include "platform/uevents.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace platform {
namespace {

std::mutex g_lock;
int g_stand_in_end = -1;  // the writing end of the monitor's latest socket
bool g_overflow = false;  // the next receive reports lost events

}  // namespace

int uevent_open() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_stand_in_end >= 0) ::close(g_stand_in_end);
  g_stand_in_end = ends[1];
  g_overflow = false;
  return ends[0];
}

ssize_t uevent_receive(int fd, void* buffer, size_t size, int timeout_ms) {
  pollfd wait{fd, POLLIN, 0};
  int ready = ::poll(&wait, 1, timeout_ms);
  if (ready < 0) return -1;
  if (ready == 0) return 0;
  ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT | MSG_TRUNC);
  std::lock_guard<std::mutex> hold(g_lock);
  // The empty marker stands where the events were lost.
  if (n == 0 && g_overflow) {
    g_overflow = false;
    errno = ENOBUFS;
    return -1;
  }
  return n;
}

bool send_uevent_datagram(const void* bytes, size_t length) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_stand_in_end < 0) return false;
  return ::send(g_stand_in_end, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

bool overflow_uevents() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_stand_in_end < 0) return false;
  g_overflow = true;
  // The events sent before the marker still arrive, as those before a real overflow do.
  return ::send(g_stand_in_end, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL) == 0;
}

}  // namespace platform
