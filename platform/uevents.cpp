#include "platform/uevents.h"

#include <atomic>

namespace platform {

bool uevent_sender_ok(const sockaddr_nl& from, socklen_t length) {
  // The length check comes first, so a short address is rejected before its fields count.
  return length >= static_cast<socklen_t>(sizeof from) && from.nl_family == AF_NETLINK && from.nl_pid == 0;
}

std::vector<char> make_uevent(const std::string& action, const std::string& devpath,
                              const std::vector<std::string>& extra) {
  // Shared by every call; fetch_add gives concurrent callers distinct numbers, starting at 1.
  static std::atomic<unsigned long> sequence{1};
  // Text after the last slash, so "/devices/block/sda1" gives "sda1"; with no slash, rfind's npos
  // plus one wraps to 0 and the whole path is used.
  std::string name = devpath.substr(devpath.rfind('/') + 1);
  std::vector<std::string> fields = {action + "@" + devpath, "ACTION=" + action, "DEVPATH=" + devpath,
                                     "SUBSYSTEM=block", "DEVNAME=" + name,
                                     "SEQNUM=" + std::to_string(sequence.fetch_add(1))};
  fields.insert(fields.end(), extra.begin(), extra.end());
  std::vector<char> datagram;
  for (const auto& field : fields) {
    datagram.insert(datagram.end(), field.begin(), field.end());
    // Every field, the last included, ends with a zero byte.
    datagram.push_back('\0');
  }
  return datagram;
}

}  // namespace platform
