// PC build: the media SDK stand-in and the monitor share a datagram socket
// pair; nothing outside the process can write into it, as nothing but the
// kernel may send on the board.
#include "platform/hdmi_reports.h"
#include "platform/media_sdk/media_sim.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace platform {
namespace {

std::mutex g_lock;
int g_stand_in_end = -1;  // the writing end of the monitor's latest socket

}  // namespace

int hdmi_report_open() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_stand_in_end >= 0) ::close(g_stand_in_end);
    g_stand_in_end = ends[1];
  }
  // A receiver reports the inputs it is locked on to a monitor that subscribes.
  media_sim::report_locked_inputs();
  return ends[0];
}

int hdmi_report_bind(int fd) { return fd >= 0 ? 0 : -1; }  // the pair is joined already

ssize_t hdmi_report_receive(int fd, void* buffer, size_t size) {
  return ::recv(fd, buffer, size, MSG_DONTWAIT | MSG_TRUNC);
}

bool send_hdmi_datagram(const void* bytes, size_t length) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_stand_in_end < 0) return false;
  return ::send(g_stand_in_end, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

bool send_hdmi_report(const uint32_t words[hdmi_report_word_count]) {
  std::vector<uint8_t> datagram = make_hdmi_report(words);
  return send_hdmi_datagram(datagram.data(), datagram.size());
}

}  // namespace platform
