/*
 * Decides whether a stream server can be reached. parse_push_target pulls the host and port out of
 * an RTMP or RTSP URL. probe_tcp_target resolves them and opens one time-bounded TCP connection.
 * probe_push_target puts the start-up delay and the 4G link test in front of that. The 4G test is
 * a function pointer that another service installs; it is read atomically and may be absent.
 */
#include "device/push_target.h"

#include "core/config.h"
#include "core/utilities.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t probe_settle_seconds = 15;

// This stays null until set_modem_link_query is called, and any probing thread reads it without a
// lock.
std::atomic<modem_link_query> g_modem_link{nullptr};
std::once_flag g_sigpipe_once;

struct scheme {
  const char* prefix;
  int default_port;
};
constexpr scheme schemes[] = {{"rtmp://", 1935}, {"rtmps://", 1935}, {"rtmpt://", 1935}, {"rtsp://", 554}};

// Position of `needle` in `text` ignoring ASCII case, npos when absent.
size_t find_nocase(const std::string& text, const char* needle) {
  size_t n = strlen(needle);
  for (size_t at = 0; at + n <= text.size(); ++at) {
    if (strncasecmp(text.c_str() + at, needle, n) == 0) return at;
  }
  return std::string::npos;
}

// "[::1]:8080" gives host "::1" and port 8080, and "cam.local" gives the scheme's default port. A
// port text such as "x" becomes 0 through atoi, so the split fails.
bool split_host_port(const std::string& authority, int default_port, std::string& host, int& port) {
  std::string port_text;
  if (!authority.empty() && authority[0] == '[') {  // an IPv6 literal
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  port = port_text.empty() ? default_port : atoi(port_text.c_str());
  return !host.empty() && port > 0 && port <= 65535;
}

// Non-blocking connect bounded in time, so a stop is never held up for long.
bool connect_within(int fd, const sockaddr* address, socklen_t length, int timeout_ms) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (connect(fd, address, length) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd waiting{fd, POLLOUT, 0};
  // poll returns 0 on a timeout. Being writable alone does not mean the connect succeeded, so
  // SO_ERROR decides.
  if (poll(&waiting, 1, timeout_ms) != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool modem_blocks_probe() {
  if (config.g4_dev_exist == 0 || config.g4_enable == 0) return false;
  modem_link_query query = g_modem_link;
  // When no query is installed, the link counts as connected.
  return query && !query();
}

}  // namespace

void set_modem_link_query(modem_link_query query) { g_modem_link = query; }

bool parse_push_target(const std::string& url, std::string& host, int& port) {
  size_t best = std::string::npos;
  const scheme* found = nullptr;
  for (const scheme& candidate : schemes) {
    size_t at = find_nocase(url, candidate.prefix);
    if (at < best) {
      best = at;
      found = &candidate;
    }
  }
  if (!found) return false;
  size_t start = best + strlen(found->prefix);
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t user_end = authority.rfind('@');
  if (user_end != std::string::npos) authority.erase(0, user_end + 1);
  if (authority.empty()) return false;
  return split_host_port(authority, found->default_port, host, port);
}

bool probe_tcp_target(const std::string& url) {
  std::string host;
  int port = 0;
  if (!parse_push_target(url, host, port)) return false;
  printf("push:%s,%d\n", host.c_str(), port);
  // SIGPIPE is ignored once for the whole process. A write to a socket the server has closed then
  // returns an error instead of ending the program.
  std::call_once(g_sigpipe_once, [] { signal(SIGPIPE, SIG_IGN); });

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return false;
  // Only the first resolved address is tried.
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  bool reached = fd >= 0 && connect_within(fd, found->ai_addr, found->ai_addrlen, probe_connect_timeout_ms);
  freeaddrinfo(found);
  if (fd >= 0) {
    shutdown(fd, SHUT_RDWR);
    ::close(fd);
    printf("closesocket %d\n", fd);
  }
  return reached;
}

bool probe_push_target(const char* url) {
  if (!url || !*url) return false;
  if (modem_blocks_probe()) return false;
  // For the first 15 seconds of uptime, every probe fails without touching the network.
  if (get_uptime_seconds() < probe_settle_seconds) return false;
  return probe_tcp_target(url);
}
