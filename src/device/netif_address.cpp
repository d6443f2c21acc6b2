/*
 * Reads interface facts from the kernel (hardware and IPv4 addresses, netmask, broadcast, link
 * state) through ioctls on short-lived datagram sockets, and reads the gateway from
 * /proc/net/route. Each query opens and closes its own socket, so the functions share no state and
 * have no call order. Addresses returned by the ioctls stay in network byte order, while
 * parse_ipv4 and format_ipv4 work on host-order values. The remaining helpers format addresses,
 * resolve host names and build the TZ text.
 */
#include "device/netif_address.h"

#include "core/config.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One "%d" conversion as sscanf does it (blanks, sign, digits), but without
// the undefined result of an out-of-range number: strtol saturates instead.
bool scan_decimal(const char*& text, long& value) {
  char* end = nullptr;
  long parsed = std::strtol(text, &end, 10);
  // When no digits are consumed, the cursor stays put and the caller stops parsing.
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
  // The request is zeroed and at most IFNAMSIZ-1 bytes are copied, so even an over-long name stays
  // NUL-terminated.
  strncpy(request.ifr_name, ifname, IFNAMSIZ - 1);
  int status = ::ioctl(fd, SIOCGIFHWADDR, &request);
  ::close(fd);
  if (status < 0) {
    printf("%s: Get Local MAC Fail!(ioctl)\r\n", ifname);
    return 0;
  }
  // Only the first six bytes of the hardware address are copied, which is the Ethernet MAC length.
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
    // Every part after the first must follow a '.'; a break leaves the remaining parts 0, so
    // "10.1" gives 10<<24 | 1<<16 = 0x0A010000.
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

namespace {

// One SIOCGIF* query on an IPv4 datagram socket; -1 no socket, -2 the query failed.
int query_interface(unsigned long request, const char* ifname, ifreq& answer) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  answer = ifreq{};
  strncpy(answer.ifr_name, ifname, IFNAMSIZ - 1);
  int status = ::ioctl(fd, request, &answer);
  ::close(fd);
  return status < 0 ? -2 : 0;
}

in_addr address_of(const sockaddr& field) {
  sockaddr_in ipv4{};
  // memcpy reads the generic sockaddr as sockaddr_in without aliasing it; sin_addr stays in
  // network byte order.
  memcpy(&ipv4, &field, sizeof ipv4);
  return ipv4.sin_addr;
}

}  // namespace

int get_if_address(in_addr& address, const char* ifname) {
  ifreq answer{};
  if (query_interface(SIOCGIFADDR, ifname, answer) != 0) return 0;
  address = address_of(answer.ifr_addr);
  return 1;
}

int get_if_netmask(in_addr& mask, const char* ifname) {
  ifreq answer{};
  int status = query_interface(SIOCGIFNETMASK, ifname, answer);
  if (status == -1) printf("Error: Get Local NETMASK Fail!(socket)\r");
  if (status == -2) printf("Error: Get Local NETMASK Fail!(ioctl)\r");
  if (status != 0) return 0;
  mask = address_of(answer.ifr_netmask);
  return 1;
}

int get_if_broadcast(in_addr& address, const char* ifname) {
  ifreq answer{};
  int status = query_interface(SIOCGIFBRDADDR, ifname, answer);
  if (status == -1) printf("Error: Get Local BROADADDR Fail!(socket)\r");
  if (status == -2) printf("Error: Get Local BROADADDR Fail!(ioctl)\r");
  if (status != 0) return 0;
  address = address_of(answer.ifr_broadaddr);
  return 1;
}

int get_route_gateway(uint32_t& gateway, const char* ifname) {
  FILE* routes = ::fopen("/proc/net/route", "re");
  if (!routes) return 0;
  char line[200];
  while (fgets(line, sizeof line, routes)) {
    unsigned destination = 0, found = 0, flags = 0, mask = 0;
    // A line is matched when the name occurs anywhere in it.
    if (!strstr(line, ifname)) continue;
    // At least the destination and gateway must convert; the gateway's hex value is stored as
    // read, with no byte-order conversion.
    if (sscanf(line, "%*s %x %x %x %*x %*x %*x %x %*x %*x %*x\n", &destination, &found, &flags, &mask) >= 2) {
      gateway = found;
      break;
    }
  }
  fclose(routes);
  return 1;
}

int get_link_status(const char* ifname) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("Cannot get control socket");
    return 0;
  }
  ethtool_value value{};
  value.cmd = ETHTOOL_GLINK;
  ifreq request{};
  strncpy(request.ifr_name, ifname, IFNAMSIZ - 1);
  request.ifr_data = reinterpret_cast<char*>(&value);
  int status = ::ioctl(fd, SIOCETHTOOL, &request);
  // errno is saved before close, because close may overwrite it.
  int saved = errno;
  ::close(fd);
  if (status != 0) {
    // EOPNOTSUPP is not printed; any failure reports the link as down.
    if (saved != EOPNOTSUPP) perror("Cannot get link status");
    return 0;
  }
  printf("Link(%s) detected: %d\n", ifname, value.data ? 1 : 0);
  return value.data ? 1 : 0;
}

std::string format_ipv4_low_first(uint32_t value) {
  char text[32];
  snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(value & 0xff), static_cast<int>((value >> 8) & 0xff),
           static_cast<int>((value >> 16) & 0xff), static_cast<int>(value >> 24));
  return text;
}

std::string derive_gateway(uint32_t network_order_address) {
  uint32_t host = ntohl(network_order_address);
  char text[32];
  snprintf(text, sizeof text, "%d.%d.%d.1", static_cast<int>(host >> 24), static_cast<int>((host >> 16) & 0xff),
           static_cast<int>((host >> 8) & 0xff));
  return text;
}

std::string guess_gateway(const char* ifname) {
  in_addr address{};
  if (!get_if_address(address, ifname)) return "0.0.0.0";
  return derive_gateway(address.s_addr);
}

std::string resolve_host(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int status = getaddrinfo(name, nullptr, &hints, &found);
  // getaddrinfo allocates no list on failure, so there is nothing to free here.
  if (status != 0) {
    fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(status));
    return "";
  }
  std::string text;
  // Stops at the first entry that getnameinfo can render; entries it fails on are skipped with a
  // message.
  for (addrinfo* at = found; at && text.empty(); at = at->ai_next) {
    char host[NI_MAXHOST] = {};
    int converted = getnameinfo(at->ai_addr, at->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (converted != 0) {
      printf("error in getnameinfo: %s \n", gai_strerror(converted));
      continue;
    }
    text = host;
  }
  freeaddrinfo(found);
  return text;
}

std::string format_tz(int time_zone) {
  char text[32];
  // The negation is done in long long, so even INT_MIN negates without overflow; the line feed is
  // part of the text.
  snprintf(text, sizeof text, "ABC%lld\n", -static_cast<long long>(time_zone));
  return text;
}

// Reads the global config's time_zone on every call.
std::string format_tz() { return format_tz(config.time_zone); }
