// A raw TCP client for the web server tests: sends bytes as given and reads
// replies with time limits, so pipelining, split requests and streaming bodies
// can be driven byte by byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace web_test {

using namespace std::chrono_literals;

class client {
 public:
  // `from`: the loopback address to connect from (host order), so one test
  // can be several peers.
  explicit client(int port, uint32_t from = INADDR_LOOPBACK) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(from);
    if (from != INADDR_LOOPBACK) bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~client() {
    if (fd_ >= 0) ::close(fd_);
  }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // Sends the bytes in writes of `size`, each sent at once (no Nagle), so the
  // server reads them in pieces.
  bool send_in_pieces(const std::string& bytes, size_t size) {
    int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (size_t at = 0; at < bytes.size(); at += size)
      if (!send(bytes.substr(at, size))) return false;
    return true;
  }

  // Shuts the sending side, as nc does once its input ends.
  bool end_sending() { return shutdown(fd_, SHUT_WR) == 0; }

  // Reads until done(buffer) holds, the peer closes or the limit passes.
  bool read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(buffer_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || eof_) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        eof_ = true;
        return done(buffer_);
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  bool read_bytes(size_t count, std::chrono::milliseconds limit = 3000ms) {
    return read_until([count](const std::string& b) { return b.size() >= count; }, limit);
  }

  // One reply with a Content-Length body (or none), taken off the buffer; "" on time-out.
  std::string read_response(std::chrono::milliseconds limit = 3000ms) {
    size_t total = 0;
    bool complete = read_until(
        [&total](const std::string& b) {
          size_t end = b.find("\r\n\r\n");
          if (end == std::string::npos) return false;
          size_t length = 0;
          size_t field = b.find("Content-Length: ");
          if (field != std::string::npos && field < end) length = std::strtoul(b.c_str() + field + 16, nullptr, 10);
          total = end + 4 + length;
          return b.size() >= total;
        },
        limit);
    if (!complete) return std::string();
    std::string reply = buffer_.substr(0, total);
    buffer_.erase(0, total);
    return reply;
  }

  // True once the server has closed the connection.
  bool closed(std::chrono::milliseconds limit = 3000ms) {
    read_until([](const std::string&) { return false; }, limit);
    return eof_;
  }

  std::string& buffer() { return buffer_; }

 private:
  int fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

inline std::string get(const std::string& target, const std::string& headers = std::string()) {
  return "GET " + target + " HTTP/1.1\r\nHost: device\r\n" + headers + "\r\n";
}

inline std::string body_of(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace web_test
