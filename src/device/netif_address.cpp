#include "device/netif_address.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One "%d" conversion as sscanf does it (blanks, sign, digits), but without
// the undefined result of an out-of-range number: strtol saturates instead.
bool scan_decimal(const char*& text, long& value) {
  char* end = nullptr;
  long parsed = std::strtol(text, &end, 10);
  if (end == text) return false;
  text = end;
  value = parsed;
  return true;
}

}  // namespace

int get_if_mac(uint8_t mac[6], const char* ifname) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    printf("%s: Get Local MAC Fail!(socket)\r\n", ifname);
    return 0;
  }
  struct ifreq request {};
  strncpy(request.ifr_name, ifname, IFNAMSIZ - 1);
  int status = ::ioctl(fd, SIOCGIFHWADDR, &request);
  ::close(fd);
  if (status < 0) {
    printf("%s: Get Local MAC Fail!(ioctl)\r\n", ifname);
    return 0;
  }
  memcpy(mac, request.ifr_hwaddr.sa_data, 6);
  return 1;
}

int get_mac_text(const char* ifname, std::string& text) {
  uint8_t mac[6];
  if (!get_if_mac(mac, ifname)) return 0;
  text = format_mac(mac);
  return 1;
}

uint32_t parse_ipv4(const std::string& text) {
  const char* cursor = text.c_str();
  uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    long number = 0;
    if (part > 0 && *cursor++ != '.') break;
    if (!scan_decimal(cursor, number)) break;
    // Unsigned arithmetic: an out-of-range part wraps as it does on the board, without overflow.
    value += static_cast<uint32_t>(number) << (8 * (3 - part));
  }
  return value;
}

std::string format_ipv4(uint32_t value) {
  char text[32];
  snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(value >> 24), static_cast<int>((value >> 16) & 0xff),
           static_cast<int>((value >> 8) & 0xff), static_cast<int>(value & 0xff));
  return text;
}
