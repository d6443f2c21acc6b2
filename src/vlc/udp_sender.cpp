#include "vlc/udp_sender.h"

#include "core/config.h"
#include "core/thread_registry.h"
#include "device/netif_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

using steady = std::chrono::steady_clock;

constexpr int64_t rate_window_ms = 200;
constexpr auto join_limit = std::chrono::milliseconds(10000);
// How far behind its schedule the thread may be before it stops catching up.
constexpr auto catch_up_limit = std::chrono::milliseconds(20);
// Catching up, a datagram follows the one before by its interval less at
// most this: a late wake-up is paid back over the next few datagrams, not in
// a burst that would disturb each of their gaps by a whole interval.
constexpr auto catch_up_step = std::chrono::microseconds(500);
// A wait longer than this starts on the condition variable, so that a stop
// ends it; the last stretch is a timer sleep on the monotonic clock.
constexpr auto interruptible_wait = std::chrono::milliseconds(2);
// The sleep ends this much before the datagram is due; the rest is spun,
// only when the wake-up came early enough to leave some.
constexpr auto spin_margin = std::chrono::microseconds(60);

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now().time_since_epoch()).count();
}

// Four numbers 0 to 255 separated by dots, nothing else.
bool dotted_ipv4(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t digits = 0;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == text.size()) break;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
    if (i == text.size()) return false;
  }
  return parts == 4;
}

// Sleeps on CLOCK_MONOTONIC (steady_clock's clock) until `when`.
void sleep_until(steady::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec at{};
  at.tv_sec = static_cast<time_t>(ns / 1000000000);
  at.tv_nsec = static_cast<long>(ns % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

}  // namespace

udp_sender::udp_sender() = default;

udp_sender::~udp_sender() {
  stop();
  close_socket();
}

void udp_sender::close_socket() {
  int old = -1;
  {
    std::lock_guard<std::mutex> hold(lock_);  // the thread sends on fd_ only under it
    std::swap(old, fd_);
  }
  if (old >= 0) ::close(old);
}

bool udp_sender::open_socket(const char* local_host, uint16_t local_port) {
  close_socket();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(local_port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (local_host && *local_host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(local_host, nullptr, &hints, &found) != 0 || !found) return false;
    local.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return false;
  }
  int size = static_cast<int>(config.udp_sock_buf_size);
  if (size > 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  std::lock_guard<std::mutex> hold(lock_);  // ready before the thread can send on it
  fd_ = fd;
  return true;
}

bool udp_sender::set_destination(const char* ip, uint16_t port, int ttl) {
  in_addr address{};
  if (!ip || inet_pton(AF_INET, ip, &address) != 1) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);  // the thread reads it with each sendto
    address_ = address.s_addr;
    port_ = htons(port);
  }
  if (fd_ < 0) return true;
  int hops = ttl;
  setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops);
  uint32_t host = ntohl(address.s_addr);
  if (host >= 0xE0000100u && host <= 0xEFFFFFFFu) {
    ip_mreq group{};
    group.imr_multiaddr = address;
    group.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
      printf("udp_sender: joining %s failed: %s\n", ip, strerror(errno));
  } else {
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  return true;
}

void udp_sender::set_bitrate(uint32_t bits_per_second) {
  target_kbps_ = bits_per_second == 0 ? 0 : bits_per_second / 1000 + 80;
  pace_bps_ = uint64_t{target_kbps_} * 1000;
}

void udp_sender::set_exact_bitrate(uint32_t bits_per_second) {
  target_kbps_ = (bits_per_second + 500) / 1000;
  pace_bps_ = bits_per_second;
}

void udp_sender::set_queue_limit(size_t bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  queue_limit_ = bytes;
}

uint64_t udp_sender::dropped() const {
  std::lock_guard<std::mutex> hold(lock_);
  return dropped_;
}

size_t udp_sender::queued_bytes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return queued_bytes_;
}

bool udp_sender::push(const uint8_t* data, uint32_t length) {
  kord::shared_buffer record;
  if (!record.reserve(length)) return false;  // memory short: this datagram is lost
  if (length) memcpy(record.data(), data, length);
  std::lock_guard<std::mutex> hold(lock_);
  queue_.push_back(record);
  queued_bytes_ += length;
  while (queued_bytes_ > queue_limit_ && queue_.size() > 1) {
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
    ++dropped_;
  }
  wake_.notify_one();
  return true;
}

bool udp_sender::start(const std::string& destination, uint16_t port, int ttl) {
  std::string numeric = destination;
  if (!dotted_ipv4(destination)) {
    numeric = resolve_host(destination.c_str());
    if (numeric.empty()) {
      printf("udp_sender: %s does not resolve, not started\n", destination.c_str());
      return false;
    }
  }
  if (!set_destination(numeric.c_str(), port, ttl)) return false;
  std::lock_guard<std::mutex> hold(lock_);
  if (running_ || !finished_) return true;  // the running thread sends to the new destination
  running_ = true;
  finished_ = false;
  thread_ = std::thread(&udp_sender::thread_body, this);
  return true;
}

bool udp_sender::drain(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(lock_);
  auto sent_all = [this] { return queue_.empty() && !in_flight_; };
  drained_.wait_for(hold, limit, [&] { return finished_ || sent_all(); });
  return !finished_ && sent_all();
}

void udp_sender::stop() {
  std::unique_lock<std::mutex> hold(lock_);
  running_ = false;
  wake_.notify_all();
  if (thread_.joinable()) {
    if (!wake_.wait_for(hold, join_limit, [this] { return finished_; })) printf("udp_sender_thread is running\n");
  }
  hold.unlock();
  if (thread_.joinable()) thread_.join();
  close_socket();  // only now: no send can reach a reused descriptor
}

bool udp_sender::take(kord::shared_buffer& record) {
  std::unique_lock<std::mutex> hold(lock_);
  wake_.wait(hold, [this] { return !running_ || !queue_.empty(); });
  if (!running_) return false;
  record = queue_.front();
  queue_.pop_front();
  queued_bytes_ -= record.size();
  in_flight_ = true;
  return true;
}

// Socket and destination as they stand when the datagram is due: under the
// lock, so that a start or open_socket that returned is never sent past.
void udp_sender::send_one(const kord::shared_buffer& record) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (fd_ >= 0 && address_ != 0 && port_ != 0) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = address_;
      to.sin_port = port_;
      if (sendto(fd_, record.data(), record.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) {
        ++sent_;
        sent_bytes_ += record.size();
      }
    }
    in_flight_ = false;
    if (queue_.empty()) drained_.notify_all();
  }
  meter(record.size());
}

void udp_sender::meter(uint32_t bytes) {
  int64_t now = now_ms();
  window_.emplace_back(now, bytes);
  window_bytes_ += bytes;
  if (window_.size() >= 2 && now - window_.front().first > rate_window_ms) {
    // The oldest datagram opens the window: what came after it, over the time since.
    uint64_t bytes = window_bytes_ - window_.front().second;
    measured_kbps_ = static_cast<uint32_t>(bytes * 8 / static_cast<uint64_t>(now - window_.front().first));
    window_bytes_ -= window_.front().second;
    window_.pop_front();
  }
}

// Waits until a datagram is due; false when the sender stops meanwhile.
bool udp_sender::wait_until_due(steady::time_point due) {
  steady::time_point now = steady::now();
  if (due - now > interruptible_wait) {
    std::unique_lock<std::mutex> hold(lock_);
    if (wake_.wait_until(hold, due - interruptible_wait, [this] { return !running_; })) return false;
  }
  sleep_until(due - spin_margin);
  while (steady::now() < due) {
  }
  return true;
}

void udp_sender::thread_body() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  set_thread_name("udp_sender");
  // Timer wake-ups of this thread are not deferred to be batched with others.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  window_.clear();
  window_bytes_ = 0;
  measured_kbps_ = target_kbps_ > 10 ? target_kbps_ - 10 : 0;
  printf("flow_kbps:%u\n", target_kbps_.load());
  steady::time_point due = steady::now();
  steady::time_point earliest = due;  // the soonest the next datagram may follow the last
  kord::shared_buffer record;
  while (take(record)) {
    uint64_t pace = pace_bps_;
    if (pace > 0) {
      steady::time_point now = steady::now();
      if (due < now - catch_up_limit) due = now;  // idle or late: no burst to catch up
      steady::time_point at = std::max(due, earliest);
      if (at > now && !wait_until_due(at)) break;
      const std::chrono::nanoseconds interval(
          static_cast<int64_t>(uint64_t{record.size()} * 8000000000ULL / pace));
      due += interval;
      earliest = steady::now() + interval - catch_up_step;
    }
    send_one(record);
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.clear();
    queued_bytes_ = 0;
    in_flight_ = false;
    finished_ = true;
  }
  wake_.notify_all();
  drained_.notify_all();
  unregister_thread(0);
}
