#include "core/tcp_service.h"

#include "core/config.h"
#include "core/thread_registry.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <thread>

namespace {

constexpr uint32_t receive_size = 10240;
constexpr size_t record_overhead = 64;  // list node and control block of a queued record
constexpr int max_iov = 64;             // records gathered into one write
constexpr int listen_backlog = 128;
constexpr int accept_back_off_ms = 100;
constexpr int32_t join_limit_ms = 10000;
constexpr uint32_t max_drain_look_ms = 250;  // longest wait between looks at output in flight past the time-out

using steady = std::chrono::steady_clock;

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

void count(uint32_t& counter, size_t n) {
  // Shown by the status page; many senders may add at once.
  __atomic_fetch_add(&counter, static_cast<uint32_t>(n), __ATOMIC_RELAXED);
}

void signal_event(int fd) {
  uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
    // Already signalled (counter full) or closed: the waiter wakes either way.
  }
}

void drain_event(int fd) {
  uint64_t value;
  while (fd >= 0 && read(fd, &value, sizeof value) > 0) {
  }
}

// Milliseconds until the deadline, rounded up; 0 once it has passed.
int remaining_ms(steady::time_point deadline, steady::time_point now) {
  if (deadline <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}

// Errors of accept() that concern one pending connection, not the process.
bool transient_accept_error(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

}  // namespace

uint32_t connection_id_step(uint32_t& counter) {
  for (;;) {
    if (counter <= 99) {
      counter = 101;
      return 100;
    }
    uint32_t old = counter++;
    if (old % 2 == 0) return old;
  }
}

uint32_t next_connection_id() {
  static std::mutex lock;
  static uint32_t counter = 100;
  std::lock_guard<std::mutex> hold(lock);
  return connection_id_step(counter);
}

// Events for the dispatcher. Data records count with their whole block; a
// connection thread that would pass the byte limit waits, which stops it reading
// its socket, so TCP flow control slows the sender instead of memory growing.
class tcp_event_queue {
 public:
  explicit tcp_event_queue(size_t limit) : limit_(limit) {}

  void push(const kord::shared_buffer& record) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      records_.push_back(record);
      bytes_ += cost(record);
    }
    ready_.notify_one();
  }

  void push_bounded(const kord::shared_buffer& record, const std::atomic<bool>& alive) {
    size_t size = cost(record);
    {
      std::unique_lock<std::mutex> hold(lock_);
      space_.wait(hold, [&] { return bytes_ == 0 || bytes_ + size <= limit_ || !alive; });
      if (bytes_ != 0 && bytes_ + size > limit_) return;  // closing: nobody wants the data
      records_.push_back(record);
      bytes_ += size;
    }
    ready_.notify_one();
  }

  // False once `running` is cleared (and wake_all called).
  bool wait_pop(kord::shared_buffer& record, const std::atomic<bool>& running) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      ready_.wait(hold, [&] { return !records_.empty() || !running; });
      if (!running) return false;
      record = std::move(records_.front());
      records_.pop_front();
      bytes_ -= cost(record);
    }
    space_.notify_all();
    return true;
  }

  // Makes every waiter test its condition again.
  void wake_all() {
    { std::lock_guard<std::mutex> hold(lock_); }
    ready_.notify_all();
    space_.notify_all();
  }

  size_t bytes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return bytes_;
  }

 private:
  static size_t cost(const kord::shared_buffer& record) { return record.buffer->capacity + record_overhead; }

  const size_t limit_;
  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<kord::shared_buffer> records_;
  size_t bytes_ = 0;
};

// One accepted connection. Its socket is read, written and closed only by its
// own thread; other threads queue records or ask it to close.
class buffer_tcp {
 public:
  buffer_tcp(int fd, int wake_fd, uint32_t id, uint32_t peer, int port_index, notify_service* notify,
             const tcp_limits& limits)
      : socket_(fd), wake_(wake_fd), id_(id), peer_(peer), port_index_(port_index), notify_(notify), limits_(limits) {
    set_timeout(limits.request_ms);
  }
  ~buffer_tcp() {
    close_socket();
    if (wake_ >= 0) ::close(wake_);
  }
  buffer_tcp(const buffer_tcp&) = delete;
  buffer_tcp& operator=(const buffer_tcp&) = delete;

  void run();
  bool enqueue(const kord::shared_buffer* records, size_t n);
  void end_after_send();
  void request_close();
  void set_timeout(uint32_t ms);
  uint32_t peer() const { return peer_; }
  void load(size_t& records, size_t& bytes) const {
    std::lock_guard<std::mutex> hold(queue_lock_);
    records = queue_.size();
    bytes = queued_bytes_;
  }

 private:
  void apply_options();
  void serve(uint32_t peer, uint32_t local);
  int receive(uint32_t peer, uint32_t local);
  int send_queued();
  void consume(size_t written);
  size_t write_through(const kord::shared_buffer* records, size_t n, size_t& offset);
  void note_written(const kord::shared_buffer& record) {
    uint32_t close = record.header[tcp_word::close_after_send];
    if (close == tcp_close::when_idle) close_after_send_ = true;
    if (close == tcp_close::at_once) end_after_send_ = true;
  }
  void half_close();
  bool has_queued() const {
    std::lock_guard<std::mutex> hold(queue_lock_);
    return !queue_.empty();
  }
  // Bytes the kernel holds that the peer has not acknowledged yet.
  int unacknowledged() const {
    int n = 0;
    return ioctl(socket_, SIOCOUTQ, &n) == 0 ? n : 0;
  }
  int time_out_left(steady::time_point now, bool pending);
  void close_socket();
  void finish();

  std::mutex socket_lock_;  // guards the descriptor's release against shutdown by close()
  int socket_;
  const int wake_;  // eventfd: new records or a close request
  const uint32_t id_;
  const uint32_t peer_;
  const int port_index_;
  notify_service* const notify_;
  const tcp_limits limits_;
  std::atomic<bool> running_{true};
  std::atomic<int64_t> deadline_{0};  // steady clock ticks; 0: no time-out
  std::atomic<uint32_t> timeout_ms_{0};  // the limit the deadline was armed with
  // The connection thread's look at the server's time-out, held off while output is in flight.
  struct time_out_watch {
    int64_t armed = 0;      // the deadline the rest refers to
    bool flowing = false;   // the last look found output in flight
    steady::time_point counts_from = steady::time_point::min();  // seen drained: the limit counts from then
    int kernel_seen = -1;   // unacknowledged bytes at the last look; -1: not looked yet
    steady::time_point kernel_moved;
  } watch_;
  steady::time_point last_sent_;  // the last write, by the thread or a sender

  mutable std::mutex queue_lock_;
  std::deque<kord::shared_buffer> queue_;
  size_t queued_bytes_ = 0;
  bool ended_ = false;
  size_t front_offset_ = 0;  // bytes of the first record already written
  std::atomic<bool> close_after_send_{false};
  std::atomic<bool> end_after_send_{false};
  bool half_closed_ = false;  // the connection's thread sent its end; what arrives is dropped
  bool peer_ended_ = false;   // the peer sent its end first; the socket is no longer read
  std::atomic<int64_t> last_write_{0};  // steady clock ticks of the last write by a sender
};

// With nothing queued the sender writes at once; only what the socket does not
// take is queued for the connection's thread, which is then woken.
bool buffer_tcp::enqueue(const kord::shared_buffer* records, size_t n) {
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) bytes += records[i].size();
  bool wake = false;
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    bool over_count = queue_.size() > config.net_packet_drop_threshold;
    bool over_bytes = queued_bytes_ > 0 && queued_bytes_ + bytes > limits_.send_queue_bytes;
    if (ended_ || over_count || over_bytes) {
      if (!ended_) count(config.net_packet_dropped, n);
      return false;
    }
    size_t first = 0, offset = 0;
    if (queue_.empty()) {
      first = write_through(records, n, offset);
      if (first < n) front_offset_ = offset;
      // The thread writes the rest, or times a written close-after-send record.
      wake = first < n || close_after_send_ || end_after_send_;
    }
    for (size_t i = first; i < n; ++i) queued_bytes_ += records[i].size();
    queue_.insert(queue_.end(), records + first, records + n);
  }
  count(config.net_packet_sent, n);
  if (wake) signal_event(wake_);
  return true;
}

// The end mark goes behind whatever is queued, past the queue's limits: it
// holds no bytes, and refusing it would cut the reply it ends.
void buffer_tcp::end_after_send() {
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    if (ended_) return;
    if (queue_.empty()) {
      end_after_send_ = true;
    } else {
      kord::shared_buffer mark;
      mark.header[tcp_word::close_after_send] = tcp_close::at_once;
      queue_.push_back(mark);
    }
  }
  signal_event(wake_);
}

// One gathered, non-blocking write under the socket's lock, so a close never
// lets it reach a reused descriptor. Returns the first record not written
// whole, with the bytes of it already written in `offset`.
size_t buffer_tcp::write_through(const kord::shared_buffer* records, size_t n, size_t& offset) {
  iovec iov[max_iov];
  int k = 0;
  for (size_t i = 0; i < n && k < max_iov; ++i)
    if (records[i].size()) iov[k++] = {records[i].data(), records[i].size()};
  size_t left = 0;
  if (k > 0) {
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = k;
    std::lock_guard<std::mutex> hold(socket_lock_);
    if (socket_ < 0 || !running_) return 0;
    ssize_t written = sendmsg(socket_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written <= 0) return 0;  // full or failed: the connection's thread finds out
    left = static_cast<size_t>(written);
  }
  size_t first = 0;
  for (; first < n; ++first) {
    size_t size = records[first].size();
    if (size > left) break;
    left -= size;
    note_written(records[first]);
  }
  offset = left;
  last_write_ = steady::now().time_since_epoch().count();
  return first;
}

void buffer_tcp::request_close() {
  running_ = false;
  {
    // shutdown, not close: the descriptor number stays ours until the owner releases it.
    std::lock_guard<std::mutex> hold(socket_lock_);
    if (socket_ >= 0) shutdown(socket_, SHUT_RDWR);
  }
  signal_event(wake_);
}

void buffer_tcp::set_timeout(uint32_t ms) {
  timeout_ms_ = ms;
  deadline_ = ms ? (steady::now() + std::chrono::milliseconds(ms)).time_since_epoch().count() : 0;
  signal_event(wake_);  // the thread waits with the old limit
}

void buffer_tcp::half_close() {
  std::lock_guard<std::mutex> hold(socket_lock_);
  if (socket_ >= 0) shutdown(socket_, SHUT_WR);
  half_closed_ = true;
}

void buffer_tcp::close_socket() {
  std::lock_guard<std::mutex> hold(socket_lock_);
  if (socket_ < 0) return;
  shutdown(socket_, SHUT_RDWR);
  ::close(socket_);
  printf("closesocket %d\n", socket_);
  socket_ = -1;
}

void buffer_tcp::apply_options() {
  int on = 1, idle = 60, interval = 5, probes = 2;
  setsockopt(socket_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(socket_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(socket_, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(socket_, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  timeval limit{5, 0};
  setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

void buffer_tcp::run() {
  notify_->notify_accept(id_, port_index_);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  uint32_t peer = getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0
                      ? ntohl(address.sin_addr.s_addr) : 0;
  length = sizeof address;
  uint32_t local = getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0
                       ? ntohl(address.sin_addr.s_addr) : 0;
  apply_options();
  set_thread_name_id("tcp_", peer, 1);
  serve(peer, local);
  finish();
}

// Waits on the socket and the wake-up event; ends on error, close request, a
// peer that takes nothing for send_stall_ms, the server's time-out (held off
// while output is in flight, then counted from its drain), idleness
// after a close-after-send record, or, once an end-after-send record is
// written, the peer's close, its silence or the end of the linger (at once when
// the peer ended first). A peer that ends its sending side first still gets
// what the server sends until the server ends too.
void buffer_tcp::serve(uint32_t peer, uint32_t local) {
  steady::time_point last_activity = steady::now();
  steady::time_point stall_start = last_activity;
  steady::time_point linger_end = last_activity;
  steady::time_point last_arrival = last_activity;
  last_sent_ = last_activity;
  bool stalled = false;
  while (running_) {
    bool quiet_due = false;  // the peer's silence ends it only if one more look finds nothing
    bool pending = has_queued();
    steady::time_point now = steady::now();
    // Senders write too: their last write counts as activity.
    steady::time_point written = steady::time_point(steady::duration(last_write_.load()));
    if (written > last_activity) last_activity = written;
    if (written > last_sent_) last_sent_ = written;
    if (pending && !stalled) stall_start = now;
    stalled = pending;
    int timeout = -1;
    if (pending) {
      timeout = remaining_ms(stall_start + std::chrono::milliseconds(limits_.send_stall_ms), now);
    } else if (end_after_send_) {
      if (peer_ended_) break;  // both sides are done: nothing is left to drain
      if (!half_closed_) {
        half_close();
        linger_end = now + std::chrono::milliseconds(limits_.end_linger_ms);
        last_arrival = now;
      }
      // A body still arriving is read to its end; a peer that stops sending, or trickles, is let go.
      int linger = remaining_ms(linger_end, now);
      if (linger == 0) break;
      timeout = std::min(linger, remaining_ms(last_arrival + std::chrono::milliseconds(limits_.end_quiet_ms), now));
      quiet_due = timeout == 0;
    } else if (close_after_send_) {
      timeout = remaining_ms(last_activity + std::chrono::milliseconds(limits_.close_after_send_idle_ms), now);
    }
    if (!half_closed_) {  // once ended, the linger decides
      int left = time_out_left(now, pending);
      if (left == 0) break;
      if (left > 0 && (timeout < 0 || left < timeout)) timeout = left;
    }
    if (timeout == 0 && !quiet_due) break;
    short events = static_cast<short>((peer_ended_ ? 0 : POLLIN) | (pending ? POLLOUT : 0));
    pollfd fds[2] = {{socket_, events, 0}, {wake_, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) drain_event(wake_);
    if (!running_) break;
    int got = 0;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (peer_ended_) break;  // not read any more: a reset or an error
      got = receive(peer, local);
      if (got < 0) break;
      if (got > 0) last_activity = last_arrival = steady::now();
    }
    if (quiet_due && got == 0) break;
    if (has_queued()) {
      int wrote = send_queued();
      if (wrote < 0) break;
      if (wrote > 0) {
        last_activity = last_sent_ = steady::now();
        stalled = false;
      }
    }
  }
}

// Milliseconds left of the server's time-out: -1 with none, 0 when it ends
// the connection now. Output still in flight holds it off and is looked at
// again shortly; once seen drained, the limit counts in full from then. Bytes
// only the kernel holds, that the peer stops taking for send_stall_ms, end it.
int buffer_tcp::time_out_left(steady::time_point now, bool pending) {
  int64_t deadline = deadline_;
  if (deadline == 0) return -1;
  uint32_t ms = timeout_ms_;
  if (deadline != watch_.armed) {  // armed anew: counts from the call
    watch_ = time_out_watch();
    watch_.armed = deadline;
  }
  const auto limit = std::chrono::milliseconds(ms);
  int left = remaining_ms(std::max(steady::time_point(steady::duration(deadline)), watch_.counts_from + limit), now);
  if (left > 0) return left;
  int kernel = pending ? 0 : unacknowledged();
  if (!pending && kernel == 0) {
    if (!watch_.flowing) {
      printf("tcp %u: idle time-out\n", id_);
      return 0;
    }
    watch_.flowing = false;
    watch_.counts_from = now;
    return remaining_ms(now + limit, now);
  }
  watch_.flowing = true;
  if (kernel > 0) {  // only the kernel holds it: the peer must keep taking
    if (watch_.kernel_seen < 0 || kernel < watch_.kernel_seen) watch_.kernel_moved = now;
    watch_.kernel_seen = kernel;
    if (now - std::max(watch_.kernel_moved, last_sent_) >= std::chrono::milliseconds(limits_.send_stall_ms)) {
      printf("tcp %u: send stalled\n", id_);
      return 0;
    }
  }
  return static_cast<int>(std::min(std::max(ms / 4, 5u), max_drain_look_ms));
}

int buffer_tcp::receive(uint32_t peer, uint32_t local) {
  kord::shared_buffer record;
  if (!record.reserve(receive_size)) return -1;
  ssize_t n = recv(socket_, record.data(), receive_size, MSG_DONTWAIT);
  if (n == 0) {
    if (half_closed_) return -1;  // both sides have ended
    // A request that came whole before the end is still answered.
    peer_ended_ = true;
    notify_->notify_peer_end(id_);
    return 0;
  }
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  if (half_closed_) return static_cast<int>(n);  // the reply is out: nobody reads these
  record.buffer->size = static_cast<uint32_t>(n);
  record.header[tcp_word::peer_address] = peer;
  record.header[tcp_word::local_address] = local;
  notify_->notify_data(id_, record, running_);
  return static_cast<int>(n);
}

// One gathered, non-blocking write of the queued records: bytes written, or -1.
int buffer_tcp::send_queued() {
  iovec iov[max_iov];
  int n = 0;
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    size_t offset = front_offset_;
    for (const kord::shared_buffer& record : queue_) {
      if (n == max_iov) break;
      if (record.size() > offset) iov[n++] = {record.data() + offset, record.size() - offset};
      offset = 0;
    }
  }
  if (n == 0) {  // only empty records: they count as written
    consume(0);
    return 0;
  }
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = n;
  ssize_t written = sendmsg(socket_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (written < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  if (written == 0) return -1;
  consume(static_cast<size_t>(written));
  return static_cast<int>(written > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : written);
}

// Removes the records that the write completed.
void buffer_tcp::consume(size_t written) {
  std::deque<kord::shared_buffer> done;  // freed outside the lock
  std::lock_guard<std::mutex> hold(queue_lock_);
  while (!queue_.empty()) {
    kord::shared_buffer& front = queue_.front();
    size_t rest = front.size() - front_offset_;
    if (rest > written) {
      front_offset_ += written;
      break;
    }
    written -= rest;
    note_written(front);
    queued_bytes_ -= front.size();
    front_offset_ = 0;
    done.push_back(std::move(front));
    queue_.pop_front();
  }
}

void buffer_tcp::finish() {
  std::deque<kord::shared_buffer> dropped;
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    ended_ = true;
    dropped.swap(queue_);
    queued_bytes_ = 0;
  }
  close_socket();
  notify_->notify_close(id_);
  unregister_thread(1);
}

// A thread that can be joined with a time limit.
class worker_thread {
 public:
  explicit worker_thread(std::function<void()> body)
      : thread_([this, body] {
          body();
          std::lock_guard<std::mutex> hold(lock_);
          done_ = true;
          finished_.notify_all();
        }) {}
  ~worker_thread() {
    if (thread_.joinable()) thread_.join();
  }
  bool join_for(std::chrono::milliseconds limit) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      if (!finished_.wait_for(hold, limit, [&] { return done_; })) return false;
    }
    thread_.join();
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

accept_service::accept_service(const tcp_limits& limits)
    : limits_(limits), events_(std::make_unique<tcp_event_queue>(limits.event_queue_bytes)) {
  ignore_sigpipe();
  stop_event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

accept_service::~accept_service() {
  stop();
  close_all();
  {
    std::unique_lock<std::mutex> hold(threads_lock_);
    threads_done_.wait(hold, [&] { return live_threads_ == 0; });
  }
  // Threads whose timed join failed in stop() still end on the stop event;
  // their destructors join them.
  for (auto& thread : accept_thread_) thread.reset();
  dispatcher_thread_.reset();
  close_listeners();
  if (stop_event_ >= 0) ::close(stop_event_);
}

bool accept_service::open_listener(int index, int32_t port) {
  int& fd = listen_fd_[index];
  if (fd >= 0) ::close(fd);
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, listen_backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    fd = -1;
    return false;
  }
  (index ? port1_ : port0_) = ntohs(address.sin_port);
  return true;
}

void accept_service::close_listeners() {
  for (int& fd : listen_fd_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool accept_service::start(int32_t port0, int32_t port1) {
  if (running_ || dispatcher_thread_ || accept_thread_[0] || accept_thread_[1]) return false;
  port0_ = port0;
  port1_ = port1;
  if (!open_listener(0, port0)) return false;
  if (port1 != 0 && !open_listener(1, port1)) return false;
  drain_event(stop_event_);
  running_ = true;
  try {
    accept_thread_[0] = std::make_unique<worker_thread>([this] { accept_loop(0); });
    if (port1 != 0) accept_thread_[1] = std::make_unique<worker_thread>([this] { accept_loop(1); });
    dispatcher_thread_ = std::make_unique<worker_thread>([this] { dispatch_loop(); });
  } catch (const std::exception&) {
    printf("accept service(%d) thread failed\n", port0_);
    stop();
    return false;
  }
  return true;
}

bool accept_service::join_thread(std::unique_ptr<worker_thread>& thread) {
  if (!thread) return true;
  if (!thread->join_for(std::chrono::milliseconds(join_limit_ms))) return false;
  thread.reset();
  return true;
}

void accept_service::stop() {
  running_ = false;
  signal_event(stop_event_);
  events_->wake_all();
  for (int i = 0; i < 2; ++i) {
    if (!join_thread(accept_thread_[i])) {
      printf("accept service(%d) thread is running\n", port(i));
      return;
    }
  }
  if (!join_thread(dispatcher_thread_)) {
    printf("mt2st service(%d,%d) thread is running\n", port0_, port1_);
    return;
  }
  close_listeners();  // only now: the accept threads that used them are gone
}

int accept_service::accept_connection(int listen_fd) { return accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC); }

void accept_service::launch_connection_thread(const std::function<void()>& body) {
  std::thread(body).detach();
}

void accept_service::back_off() {
  pollfd stop{stop_event_, POLLIN, 0};
  poll(&stop, 1, accept_back_off_ms);
}

void accept_service::accept_loop(int index) {
  set_thread_name_id(index ? "accept1_" : "accept0_", static_cast<uint32_t>(port(index)), 0);
  bool failing = false;
  while (running_) {
    pollfd fds[2] = {{listen_fd_[index], POLLIN, 0}, {stop_event_, POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (!running_) break;
    if (ready < 0 || (fds[0].revents & ~POLLIN)) {
      if (ready < 0 && errno == EINTR) continue;
      back_off();
      continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept_connection(listen_fd_[index]);
    if (fd < 0) {
      int error = errno;
      if (transient_accept_error(error)) continue;
      // Out of descriptors or memory: the connection stays pending, so retrying
      // at once would spin.
      if (!failing) printf("accept service(%d) accept failed: %s\n", port(index), strerror(error));
      failing = true;
      back_off();
      continue;
    }
    failing = false;
    add_connection(fd, index);
  }
  unregister_thread(0);
}

// The connection enters the table before its thread starts, so a peer that
// closes at once cannot leave an entry behind; the thread then posts the accept
// event itself, ahead of any data.
void accept_service::add_connection(int fd, int port_index) {
  uint32_t id = next_connection_id();
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    printf("accept service(%d) no event for connection: %s\n", port(port_index), strerror(errno));
    ::close(fd);
    return;
  }
  sockaddr_in address{};
  socklen_t length = sizeof address;
  uint32_t peer = getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0
                      ? ntohl(address.sin_addr.s_addr) : 0;
  auto connection = std::make_shared<buffer_tcp>(fd, wake, id, peer, port_index, this, limits_);
  if (!admit(id, peer, connection, port_index)) return;  // the connection's destructor closes the socket
  {
    std::lock_guard<std::mutex> hold(threads_lock_);
    ++live_threads_;
  }
  try {
    launch_connection_thread([connection, this] {
      connection->run();
      connection_thread_ended();
    });
  } catch (const std::exception&) {
    printf("accept service(%d) connection thread failed\n", port(port_index));
    forget(id);
    connection_thread_ended();
  }
}

// Enters the connection unless the table, or the peer's share of it, is full.
bool accept_service::admit(uint32_t id, uint32_t peer, const std::shared_ptr<buffer_tcp>& connection,
                           int port_index) {
  std::lock_guard<std::mutex> hold(connections_lock_);
  if (connections_.size() >= limits_.max_connections) {
    printf("accept service(%d) refused: %zu connections\n", port(port_index), limits_.max_connections);
    return false;
  }
  size_t& held = per_peer_[peer];
  if (held >= limits_.max_per_peer) {
    // At most once a second, not once per connection of a flood.
    steady::time_point now = steady::now();
    if (now - last_peer_refusal_ >= std::chrono::seconds(1)) {
      printf("accept service(%d) refused: peer %u holds %zu connections\n", port(port_index), peer, held);
      last_peer_refusal_ = now;
    }
    return false;
  }
  connections_.emplace(id, connection);
  ++held;
  return true;
}

void accept_service::forget(uint32_t id) {
  std::lock_guard<std::mutex> hold(connections_lock_);
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  auto peer = per_peer_.find(found->second->peer());
  if (peer != per_peer_.end() && --peer->second == 0) per_peer_.erase(peer);
  connections_.erase(found);
}

void accept_service::connection_thread_ended() {
  std::lock_guard<std::mutex> hold(threads_lock_);
  --live_threads_;
  threads_done_.notify_all();
}

void accept_service::dispatch_loop() {
  set_thread_name_id("mt2st_", static_cast<uint32_t>(port0_), 0);
  kord::shared_buffer record;
  while (events_->wait_pop(record, running_)) dispatch(record);
  unregister_thread(0);
}

void accept_service::dispatch(kord::shared_buffer& record) {
  if (!handle_) return;
  uint32_t id = record.header[tcp_word::connection_id];
  switch (record.header[tcp_word::event_type]) {
    case tcp_event::accepted_port0:
      handle_->on_tcp_accept(id, port0_);
      break;
    case tcp_event::accepted_port1:
      handle_->on_tcp_accept(id, port1_);
      break;
    case tcp_event::closed:
      handle_->on_tcp_close(id);
      break;
    case tcp_event::data:
      handle_->on_tcp_data(id, record);
      break;
    case tcp_event::peer_ended:
      if (handle_->on_tcp_peer_end(id)) end_after_send(id);
      break;
    default:
      break;
  }
}

void accept_service::post_event(uint32_t type, uint32_t id) {
  kord::shared_buffer record;
  record.header[tcp_word::event_type] = type;
  record.header[tcp_word::connection_id] = id;
  events_->push(record);
}

void accept_service::notify_accept(uint32_t id, int port_index) {
  post_event(port_index ? tcp_event::accepted_port1 : tcp_event::accepted_port0, id);
}

void accept_service::notify_data(uint32_t id, kord::shared_buffer& record, const std::atomic<bool>& alive) {
  record.header[tcp_word::connection_id] = id;
  record.header[tcp_word::event_type] = tcp_event::data;
  events_->push_bounded(record, alive);
}

void accept_service::notify_peer_end(uint32_t id) { post_event(tcp_event::peer_ended, id); }

void accept_service::notify_close(uint32_t id) {
  forget(id);
  post_event(tcp_event::closed, id);
}

std::shared_ptr<buffer_tcp> accept_service::find(uint32_t id) const {
  std::lock_guard<std::mutex> hold(connections_lock_);
  auto found = connections_.find(id);
  return found == connections_.end() ? nullptr : found->second;
}

bool accept_service::send(uint32_t id, const kord::shared_buffer& record) {
  std::shared_ptr<buffer_tcp> connection = find(id);
  return connection && connection->enqueue(&record, 1);
}

bool accept_service::send_batch(uint32_t id, const std::vector<kord::shared_buffer>& records) {
  std::shared_ptr<buffer_tcp> connection = find(id);
  return connection && connection->enqueue(records.data(), records.size());
}

namespace {

// One record holding the non-null pieces in order; false when it cannot be built.
bool join_pieces(kord::shared_buffer& record, const void* const pointers[4], const size_t lengths[4]) {
  uint64_t total = 0;
  for (int i = 0; i < 4; ++i)
    if (pointers[i]) total += lengths[i];
  if (total > std::numeric_limits<uint32_t>::max()) return false;
  if (!record.reserve(static_cast<uint32_t>(total))) return false;
  size_t offset = 0;
  for (int i = 0; i < 4; ++i) {
    if (!pointers[i] || !lengths[i]) continue;
    std::memcpy(record.data() + offset, pointers[i], lengths[i]);
    offset += lengths[i];
  }
  return true;
}

}  // namespace

bool accept_service::send_pieces(uint32_t id, const void* p0, size_t l0, const void* p1, size_t l1,
                                 const void* p2, size_t l2, const void* p3, size_t l3) {
  const void* pointers[4] = {p0, p1, p2, p3};
  const size_t lengths[4] = {l0, l1, l2, l3};
  std::shared_ptr<buffer_tcp> connection = find(id);
  if (!connection) return false;
  kord::shared_buffer record;
  return join_pieces(record, pointers, lengths) && connection->enqueue(&record, 1);
}

bool accept_service::send_pieces_close(uint32_t id, const void* p0, size_t l0, const void* p1, size_t l1,
                                       const void* p2, size_t l2, const void* p3, size_t l3) {
  const void* pointers[4] = {p0, p1, p2, p3};
  const size_t lengths[4] = {l0, l1, l2, l3};
  std::shared_ptr<buffer_tcp> connection = find(id);
  if (!connection) return false;
  kord::shared_buffer record;
  record.header[tcp_word::close_after_send] = tcp_close::when_idle;
  return join_pieces(record, pointers, lengths) && connection->enqueue(&record, 1);
}

void accept_service::send_group(const std::set<uint32_t>& ids, const void* p0, size_t l0, const void* p1,
                                size_t l1, const void* p2, size_t l2, const void* p3, size_t l3) {
  const void* pointers[4] = {p0, p1, p2, p3};
  const size_t lengths[4] = {l0, l1, l2, l3};
  kord::shared_buffer record;
  if (!join_pieces(record, pointers, lengths)) return;
  for (uint32_t id : ids) send(id, record);
}

void accept_service::close(uint32_t id) {
  std::shared_ptr<buffer_tcp> connection = find(id);
  if (!connection) return;
  connection->request_close();
  events_->wake_all();  // a thread waiting for event space sees the request
}

void accept_service::end_after_send(uint32_t id) {
  std::shared_ptr<buffer_tcp> connection = find(id);
  if (connection) connection->end_after_send();
}

void accept_service::set_timeout(uint32_t id, uint32_t ms) {
  std::shared_ptr<buffer_tcp> connection = find(id);
  if (connection) connection->set_timeout(ms);
}

void accept_service::close_all() {
  std::set<uint32_t> ids;
  {
    std::lock_guard<std::mutex> hold(connections_lock_);
    for (const auto& entry : connections_) ids.insert(entry.first);
  }
  for (uint32_t id : ids) close(id);
}

size_t accept_service::connection_count() const {
  std::lock_guard<std::mutex> hold(connections_lock_);
  return connections_.size();
}

size_t accept_service::queued_event_bytes() const { return events_->bytes(); }

bool accept_service::send_queue_load(uint32_t id, size_t& records, size_t& bytes) const {
  std::shared_ptr<buffer_tcp> connection = find(id);
  if (!connection) return false;
  connection->load(records, bytes);
  return true;
}
