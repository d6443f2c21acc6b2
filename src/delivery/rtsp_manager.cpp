/*
 * Runs the RTSP server. Callbacks from the accept_service create, feed and drop one rtsp_user per
 * connection in a locked map. A block of four UDP sockets, bound in start(), is handed to the
 * fan-out that sends RTP to players. current() returns the started server so rtsp_send_packet can
 * reach it, and start_rtsp_manager() and stop_rtsp_manager() create and end the single instance
 * under their own lock.
 */
#include "delivery/rtsp_manager.h"

#include "core/config.h"
#include "delivery/ffmpeg_muxer.h"
#include "delivery/rtsp_user.h"
#include "device/reboot.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

std::atomic<rtsp_manager*> g_current{nullptr};

constexpr int32_t rtsp_fixed_port = 554;

// Takes the first IPv4 address that getaddrinfo returns; false when the name does not resolve.
bool resolve_ipv4(const char* host, in_addr& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
  address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

void close_udp_socket(rtsp_udp_socket& record) {
  if (record.fd != 0 && record.fd != -1) ::close(record.fd);
  record.fd = -1;
}

void set_buffer_sizes(int fd, uint32_t bytes) {
  if (fd < 0 || bytes == 0) return;  // 0 would shrink the buffers to the kernel's minimum
  int size = bytes > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(bytes);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

}  // namespace

int bind_udp_socket(rtsp_udp_socket& record, const char* host, int port, int reuse) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (host && *host && !resolve_ipv4(host, address.sin_addr)) return 0;
  close_udp_socket(record);
  record.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (record.fd < 0) {
    record.fd = -1;
    return 0;
  }
  int on = 1;
  if (reuse) setsockopt(record.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(record.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close_udp_socket(record);
    return 0;
  }
  return 1;
}

rtsp_manager::rtsp_manager(const tcp_limits& limits, const rtsp_fanout_limits& fanout, int32_t udp_first_port)
    : service_(limits), udp_first_port_(udp_first_port), fanout_limits_(fanout) {}

rtsp_manager::~rtsp_manager() {
  rtsp_manager* self = this;
  // Clears the global pointer only if it still names this server, so a different current server is
  // left alone.
  g_current.compare_exchange_strong(self, nullptr);
  service_.stop();  // no callback runs after this
  // The fan-out's sender threads are joined here, before the UDP sockets they send from are
  // closed.
  fanout_.reset();
  for (rtsp_udp_socket& record : sockets_) close_udp_socket(record);
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Each connection's play sessions are withdrawn from the process-wide registry, which outlives
  // this server.
  for (const auto& entry : connections_) rtsp_play_remove_all(entry.first);
  connections_.clear();
}

rtsp_manager* rtsp_manager::current() { return g_current.load(std::memory_order_acquire); }

void rtsp_manager::set_current(rtsp_manager* server) { g_current.store(server, std::memory_order_release); }

// The UDP block and the fan-out exist before the first connection can be
// accepted: every connection learns the server ports from the start.
int rtsp_manager::start(int32_t port0, int32_t port1) {
  // Equal ports collapse to one listener: port1 becomes 0, which means none.
  if (port1 == port0) port1 = 0;
  // The UDP block and fan-out are made only once; a later start() keeps them and only listens
  // again.
  if (!fanout_) {
    bind_udp_block();
    int fds[4] = {sockets_[0].fd, sockets_[1].fd, sockets_[2].fd, sockets_[3].fd};
    fanout_ = std::make_unique<rtsp_fanout>(service_, fds, fanout_limits_);
  }
  service_.set_handle(this);
  return service_.start(port0, port1) ? 0 : -1;
}

// The first block of four ports that binds whole; the last one tried otherwise.
void rtsp_manager::bind_udp_block() {
  // With the defaults, last is 20179 and blocks start at 20080, 20084, ... up to 20176: 25 blocks.
  const int32_t last = udp_first_port_ + (rtsp_udp_last_port - rtsp_udp_first_port);
  int32_t port = udp_first_port_;
  for (int32_t p = udp_first_port_; p <= last - 3; p += 4) {
    port = p;
    bool all = true;
    // The bind is called before `&& all`, so all four sockets of a block are tried even after one
    // fails. The next block rebinds each record, which closes what the earlier block opened.
    for (int i = 0; i < 4; ++i) all = bind_udp_socket(sockets_[i], nullptr, p + i, 0) && all;
    if (all) break;
  }
  for (const rtsp_udp_socket& record : sockets_) set_buffer_sizes(record.fd, config.rtsp_udp_sock_buf_size);
  // If no block bound whole, this is the last block tried, holding only those of its sockets that
  // did bind.
  udp_base_port_ = port;
  printf("rtsp_udp_bind_port:%d\n", port);
}

void rtsp_manager::send_packet(int stream, int track, bool rtcp, const uint8_t* data, uint32_t length) {
  if (fanout_) fanout_->send_packet(stream, track, rtcp, data, length);
}

void rtsp_manager::on_rtsp_accept(uint32_t id, int32_t port) {
  printf("on_rtsp_accept %d, port:%d\n", static_cast<int>(id), port);
  // Each user is given the UDP base port and the idle limit in force at accept time; it is built
  // before the lock is taken.
  auto user = std::make_shared<rtsp_user>(&service_, id, udp_base_port_, idle_ms_.load());
  std::lock_guard<std::recursive_mutex> hold(lock_);
  connections_.emplace(id, user);
  count_ = connections_.size();
}

void rtsp_manager::on_rtsp_close(uint32_t id) {
  printf("on_rtsp_close %d\n", static_cast<int>(id));
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    connections_.erase(id);
    count_ = connections_.size();
  }
  // Play sessions are dropped after the map lock is released; the registry has its own locks.
  rtsp_play_remove_all(id);
}

void rtsp_manager::on_rtsp_data(uint32_t id, kord::shared_buffer& record) {
  std::shared_ptr<rtsp_user> user;
  {
    // The shared pointer is copied under the lock and fed outside it. A close during feed()
    // therefore cannot destroy the user mid-call, and other connections are not held up.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
    user = found->second;
  }
  user->feed(record);
}

namespace {

std::mutex g_server_lock;
std::unique_ptr<rtsp_manager> g_server;

}  // namespace

int start_rtsp_manager() {
  std::lock_guard<std::mutex> hold(g_server_lock);
  std::unique_ptr<rtsp_manager>& server = g_server;
  if (server) return 0;
  // The RTP outputs' SDP is what DESCRIBE answers with.
  set_muxer_sdp_sink([](int stream, int video, int ts, const std::string& sdp) {
    set_stream_sdp(stream, video, ts, sdp.data(), static_cast<int>(sdp.size()));
  });
  server = std::make_unique<rtsp_manager>();
  // Port 554 first, then the configured port. On failure the server stays allocated but is never
  // made current.
  if (server->start(rtsp_fixed_port, static_cast<int32_t>(config.rtsp_port)) != 0) {
    printf("start manager failed\n");
    reboot_system();
    return 0;
  }
  rtsp_manager::set_current(server.get());
  return 0;
}

void stop_rtsp_manager() {
  std::lock_guard<std::mutex> hold(g_server_lock);
  // The pointer is cleared before the server is destroyed, so current() stops returning it first.
  rtsp_manager::set_current(nullptr);
  g_server.reset();
}

int rtsp_user_count() {
  rtsp_manager* server = rtsp_manager::current();
  return server ? static_cast<int>(server->user_count()) : 0;
}
