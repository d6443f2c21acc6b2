// Board build: the kernel's device-event netlink socket.
#include "platform/uevents.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace platform {
namespace {

constexpr uint32_t kernel_events_group = 1;
constexpr int receive_buffer_bytes = 16 * 1024 * 1024;

}  // namespace

int uevent_open() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) {
    printf("create netlink socket error\n");
    return -1;
  }
  int size = receive_buffer_bytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Port id 0: the kernel picks a free one, so no other socket of ours collides.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_pid = 0;
  local.nl_groups = kernel_events_group;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    printf("bind usb socket failed\n");
    ::close(fd);
    return -1;
  }
  return fd;
}

ssize_t uevent_receive(int fd, void* buffer, size_t size, int timeout_ms) {
  pollfd wait{fd, POLLIN, 0};
  int ready = ::poll(&wait, 1, timeout_ms);
  if (ready <= 0) return ready;
  sockaddr_nl from{};
  socklen_t length = sizeof from;
  ssize_t n = ::recvfrom(fd, buffer, size, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &length);
  if (n < 0) return -1;
  return uevent_sender_ok(from, length) ? n : 0;
}

// No stand-in on the board.
bool send_uevent_datagram(const void*, size_t) { return false; }

bool overflow_uevents() { return false; }

}  // namespace platform
