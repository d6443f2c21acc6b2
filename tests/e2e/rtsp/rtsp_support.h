// Test pieces for the RTSP server: a tcp_service that records what the server
// queues, a plain RTSP client over a real socket, and UDP receivers.
// Header-only; shared by the unit tests and the benchmark.
#pragma once

#include "core/config.h"
#include "core/tcp_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace rtsp_support {

// Puts back the settings the RTSP tests change.
class settings_scope {
 public:
  // The constructor snapshots the password, its enable flag, ts_over_rtsp, the drop threshold and
  // the URI and enable flag of all 16 streams, and the destructor writes them back. A test can
  // change these globals inside the scope and leave them as it found them. Any other config field
  // a test changes stays changed.
  settings_scope()
      : password_(config.html_password.str()),
        password_enable_(config.httpts_password_enable),
        ts_over_rtsp_(config.ts_over_rtsp),
        drop_threshold_(config.net_packet_drop_threshold) {
    // Slot i maps to group i / 2, stream i % 2. For example, i = 5 is group 2, stream 1, so 16
    // slots cover 8 groups of 2 streams.
    for (int i = 0; i < 16; ++i) {
      uris_[i] = config.group[i / 2].stream[i % 2].rtsp_uri.str();
      enables_[i] = config.group[i / 2].stream[i % 2].rtsp_enable;
    }
  }
  ~settings_scope() {
    config.html_password = password_;
    config.httpts_password_enable = password_enable_;
    config.ts_over_rtsp = ts_over_rtsp_;
    config.net_packet_drop_threshold = drop_threshold_;
    for (int i = 0; i < 16; ++i) {
      config.group[i / 2].stream[i % 2].rtsp_uri = uris_[i];
      config.group[i / 2].stream[i % 2].rtsp_enable = enables_[i];
    }
  }
  // Copying is deleted so that only one object restores the snapshot.
  settings_scope(const settings_scope&) = delete;
  settings_scope& operator=(const settings_scope&) = delete;

 private:
  std::string password_;
  uint32_t password_enable_;
  uint32_t ts_over_rtsp_;
  uint32_t drop_threshold_;
  std::string uris_[16];
  uint32_t enables_[16];
};

// Records replies and batches per connection instead of sending them.
class fake_service : public tcp_service {
 public:
  void set_handle(tcp_handle*) override {}
  bool start(int32_t, int32_t) override { return true; }
  void stop() override {}
  // A single record goes through send_batch, so it is stored as a one-element batch and is refused
  // the same way.
  bool send(uint32_t id, const kord::shared_buffer& record) override { return send_batch(id, {record}); }
  // Each id gets its own joined copy through send_pieces. The refused set is not consulted here.
  void send_group(const std::set<uint32_t>& ids, const void* p0, size_t l0, const void* p1, size_t l1, const void* p2,
                  size_t l2, const void* p3, size_t l3) override {
    for (uint32_t id : ids) send_pieces(id, p0, l0, p1, l1, p2, l2, p3, l3);
  }
  // The non-null pieces are joined in order, and a null pointer drops its length. The result lands
  // in replies, and the call returns true even for refused ids.
  bool send_pieces(uint32_t id, const void* p0, size_t l0, const void* p1, size_t l1, const void* p2, size_t l2,
                   const void* p3, size_t l3) override {
    std::string joined;
    const void* pointers[4] = {p0, p1, p2, p3};
    size_t lengths[4] = {l0, l1, l2, l3};
    for (int i = 0; i < 4; ++i)
      if (pointers[i]) joined.append(static_cast<const char*>(pointers[i]), lengths[i]);
    std::lock_guard<std::mutex> hold(lock);
    replies[id].push_back(joined);
    return true;
  }
  // The closing half is not recorded: the id is not added to closed.
  bool send_pieces_close(uint32_t id, const void* p0, size_t l0, const void* p1, size_t l1, const void* p2, size_t l2,
                         const void* p3, size_t l3) override {
    return send_pieces(id, p0, l0, p1, l1, p2, l2, p3, l3);
  }
  void close(uint32_t id) override {
    std::lock_guard<std::mutex> hold(lock);
    closed.insert(id);
  }
  void close_all() override {}
  // Ids in refused make the call return false and record nothing, standing in for a full queue.
  bool send_batch(uint32_t id, const std::vector<kord::shared_buffer>& records) override {
    std::lock_guard<std::mutex> hold(lock);
    if (refused.count(id)) return false;
    batches[id].push_back(records);
    return true;
  }

  // Using operator[] adds an empty entry for an unknown id. An id with no replies yields an empty
  // string.
  std::string last_reply(uint32_t id) {
    std::lock_guard<std::mutex> hold(lock);
    auto& list = replies[id];
    return list.empty() ? std::string() : list.back();
  }
  size_t reply_count(uint32_t id) {
    std::lock_guard<std::mutex> hold(lock);
    return replies[id].size();
  }

  std::mutex lock;
  std::map<uint32_t, std::vector<std::string>> replies;
  std::map<uint32_t, std::vector<std::vector<kord::shared_buffer>>> batches;
  std::set<uint32_t> closed;
  std::set<uint32_t> refused;  // connections whose queue is full
};

inline sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// A blocking RTSP client on 127.0.0.1.
class client {
 public:
  // The connect result is kept rather than thrown. With the 5 s receive time-out, recv fails
  // instead of blocking forever, which ends read_reply and read_packet with an empty or false
  // result.
  explicit client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~client() {
    if (fd_ >= 0) ::close(fd_);
  }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // The loop covers partial sends. MSG_NOSIGNAL stops a closed peer from raising SIGPIPE, and on
  // an error the rest of the text is dropped silently.
  void send_text(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
      ssize_t n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  // One reply (head and Content-Length body); "" on time-out or close.
  std::string read_reply() {
    // A reply is complete once the blank line has arrived and the body is whole. For example, a
    // head ending at offset 40 with Content-Length: 10 needs 40 + 4 + 10 = 54 buffered bytes.
    // Interleaved packets at the front are discarded first, so replies mixed with media can still
    // be read.
    for (;;) {
      size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos && buffer_[0] != '$') {
        size_t length = 0;
        size_t at = buffer_.find("Content-Length: ");
        // Offset 16 skips the "Content-Length: " text itself. The header is only used when it lies
        // inside the head, not in an earlier body.
        if (at != std::string::npos && at < end) length = std::stoul(buffer_.substr(at + 16));
        if (buffer_.size() >= end + 4 + length) {
          std::string reply = buffer_.substr(0, end + 4 + length);
          buffer_.erase(0, end + 4 + length);
          return reply;
        }
      }
      if (!buffer_.empty() && buffer_[0] == '$') {
        if (!skip_packet()) return std::string();
        continue;
      }
      if (!fill()) return std::string();
    }
  }
  std::string request(const std::string& text) {
    send_text(text);
    return read_reply();
  }
  // The next interleaved packet: channel and payload; false on time-out or close.
  bool read_packet(int& channel, std::string& packet) {
    for (;;) {
      // An interleaved frame is '$', a channel byte and a big-endian 16-bit length. For example,
      // length bytes 0x01 0x2C give 300, so 304 bytes must be buffered.
      if (buffer_.size() >= 4 && buffer_[0] == '$') {
        size_t n = static_cast<uint8_t>(buffer_[2]) << 8 | static_cast<uint8_t>(buffer_[3]);
        if (buffer_.size() >= 4 + n) {
          channel = static_cast<uint8_t>(buffer_[1]);
          packet = buffer_.substr(4, n);
          buffer_.erase(0, 4 + n);
          return true;
        }
      } else if (!buffer_.empty() && buffer_[0] != '$') {
        return false;  // a reply where a packet was expected
      }
      if (!fill()) return false;
    }
  }
  // True when nothing arrives within the time.
  bool quiet_for(int ms) {
    // Bytes already buffered count as traffic. poll only checks readiness and consumes nothing.
    if (!buffer_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

 private:
  // One recv of up to 64 KiB. It returns false on the time-out, on close or on error.
  bool fill() {
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  bool skip_packet() {
    int channel;
    std::string packet;
    return read_packet(channel, packet);
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// A UDP socket on 127.0.0.1 with an even port and its odd neighbour.
class udp_pair {
 public:
  // The kernel picks a free port, which is closed again and rounded up to even (40001 becomes
  // 40002). Then that port and the next are bound. Another socket can take them in between, hence
  // up to 50 attempts. If every attempt fails, rtp() stays -1 and port() stays 0.
  udp_pair() {
    for (int attempt = 0; attempt < 50 && rtp_ < 0; ++attempt) {
      int a = open_any();
      int port = port_of(a);
      ::close(a);
      port += port % 2;
      int rtp = open_at(port), rtcp = open_at(port + 1);
      if (rtp >= 0 && rtcp >= 0) {
        rtp_ = rtp, rtcp_ = rtcp, port_ = port;
      } else {
        if (rtp >= 0) ::close(rtp);
        if (rtcp >= 0) ::close(rtcp);
      }
    }
  }
  ~udp_pair() {
    if (rtp_ >= 0) ::close(rtp_);
    if (rtcp_ >= 0) ::close(rtcp_);
  }
  udp_pair(const udp_pair&) = delete;
  udp_pair& operator=(const udp_pair&) = delete;

  int port() const { return port_; }
  int rtp() const { return rtp_; }
  int rtcp() const { return rtcp_; }

  // One datagram from the socket and its sender's port; false after `ms` of silence.
  static bool receive(int fd, std::string& data, int& from_port, int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    // A time-out and a poll error both return false.
    if (poll(&p, 1, ms) <= 0) return false;
    char buffer[65536];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) return false;
    data.assign(buffer, static_cast<size_t>(n));
    from_port = ntohs(from.sin_port);
    return true;
  }

 private:
  static int open_any() { return open_at(0); }
  // The 4 MiB buffer request's result is ignored, so the bind goes ahead either way. Only a failed
  // bind gives -1.
  static int open_at(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static int port_of(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }

  int rtp_ = -1;
  int rtcp_ = -1;
  int port_ = 0;
};

// RTP header fields of a packet.
struct rtp_fields {
  bool marker = false;
  int payload_type = -1;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
};
// Anything shorter than the 12-byte fixed header yields the defaults, with payload_type -1. Byte 1
// holds the marker in its top bit and the type in its low 7 bits, bytes 2–3 the sequence, and
// bytes 4–7 the timestamp, all big-endian.
inline rtp_fields read_rtp(const std::string& p) {
  rtp_fields f;
  if (p.size() < 12) return f;
  auto b = [&](size_t i) { return static_cast<uint8_t>(p[i]); };
  f.marker = (b(1) & 0x80) != 0;
  f.payload_type = b(1) & 0x7F;
  f.sequence = static_cast<uint16_t>(b(2) << 8 | b(3));
  f.timestamp = static_cast<uint32_t>(b(4)) << 24 | b(5) << 16 | b(6) << 8 | b(7);
  return f;
}

// An RTP packet with the given fields and `size` bytes in all.
inline std::vector<uint8_t> rtp_packet(uint16_t sequence, uint32_t timestamp, bool marker, size_t size = 100,
                                       int payload_type = 96) {
  // Sizes below 12 are raised to 12. The 0x80 first byte means version 2 with no padding,
  // extension or CSRCs. The SSRC bytes 8–11 and the payload keep the 0xAB filler.
  std::vector<uint8_t> p(size < 12 ? 12 : size, 0xAB);
  p[0] = 0x80;
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F));
  p[2] = static_cast<uint8_t>(sequence >> 8);
  p[3] = static_cast<uint8_t>(sequence);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
  return p;
}

// A sender report (packet type 200).
inline std::vector<uint8_t> rtcp_sender_report() {
  // A 28-byte report has a length field of 28 / 4 - 1 = 6 words. Everything besides the version
  // and the packet type stays zero.
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x80;
  p[1] = 200;
  p[3] = 6;
  return p;
}

}  // namespace rtsp_support
