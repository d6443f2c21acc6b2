/*
 * Looks up a host name as IPv4 and returns the first address that getnameinfo can print
 * numerically. Entries that fail to convert are skipped, and the loop stops at the first success.
 */
#include "device/resolve_host.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>

std::string resolve_host(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
    // A failed lookup leaves nothing to free.
    return "";
  }
  std::string result;
  for (addrinfo* a = found; a && result.empty(); a = a->ai_next) {
    char host[NI_MAXHOST];
    rc = getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
      fprintf(stderr, "error in getnameinfo: %s \n", gai_strerror(rc));
      continue;
    }
    result = host;
  }
  freeaddrinfo(found);
  return result;
}
