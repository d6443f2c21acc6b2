/*
 * Checks who sent a report datagram, and builds one report as a zeroed netlink header whose length
 * covers the words, followed by the words at the aligned header size.
 */
#include "platform/hdmi_reports.h"

#include <cstring>

namespace platform {

bool hdmi_report_sender_ok(const sockaddr_nl& from, socklen_t length) {
  // A short address or any nonzero port id means a user-space sender, not the kernel.
  return length >= static_cast<socklen_t>(sizeof from) && from.nl_family == AF_NETLINK && from.nl_pid == 0;
}

std::vector<uint8_t> make_hdmi_report(const uint32_t words[hdmi_report_word_count]) {
  std::vector<uint8_t> datagram(hdmi_report_size, 0);
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(hdmi_report_size);
  std::memcpy(datagram.data(), &header, sizeof header);
  std::memcpy(datagram.data() + NLMSG_HDRLEN, words, hdmi_report_word_count * 4);
  return datagram;
}

}  // namespace platform
