// Board build: the receiver driver's netlink socket.
#include "platform/hdmi_reports.h"

#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr int receiver_protocol = 21;
constexpr uint32_t receiver_groups = 16;

}  // namespace

// A raw netlink socket of the receiver driver's protocol; close-on-exec keeps it out of spawned
// commands.
int hdmi_report_open() { return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, receiver_protocol); }

int hdmi_report_bind(int fd) {
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_pid = 0;
  // Port id 0 lets the kernel assign this socket's port, while the group mask joins the receivers'
  // multicast.
  local.nl_groups = receiver_groups;
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : -1;
}

ssize_t hdmi_report_receive(int fd, void* buffer, size_t size) {
  sockaddr_nl from{};
  socklen_t length = sizeof from;
  // MSG_TRUNC makes n the datagram's full length even when the buffer was smaller, which is how
  // callers see a cut report.
  ssize_t n = ::recvfrom(fd, buffer, size, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &length);
  if (n < 0) return -1;
  return hdmi_report_sender_ok(from, length) ? n : 0;
}

// No stand-in on the board.
bool send_hdmi_datagram(const void*, size_t) { return false; }

bool send_hdmi_report(const uint32_t*) { return false; }

}  // namespace platform
