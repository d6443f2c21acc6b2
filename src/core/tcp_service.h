// The engine under every TCP server of the program (web and RTSP): one accept
// thread per listening port, one thread per connection that reads and writes its
// own socket, and one dispatcher thread that hands accept, data, peer-end and
// close events to the server's tcp_handle, so a server's callbacks never run
// concurrently.
// Replies are queued as shared records and written by the connection's thread.
#pragma once

#include "core/kord_buffer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

// Header words of event and send records.
namespace tcp_word {
constexpr int event_type = 1;   // tcp_event below
constexpr int close_after_send = 4;  // on a send record: one of tcp_close below
constexpr int peer_address = 7;  // IPv4, host byte order, on data records
constexpr int local_address = 8;
constexpr int connection_id = 9;
}  // namespace tcp_word

// What a send record asks of its connection once it is written.
namespace tcp_close {
constexpr uint32_t when_idle = 1;   // close once the connection then stays idle
constexpr uint32_t at_once = 2;     // end at once: the peer reads end-of-file, later bytes are dropped
}  // namespace tcp_close

namespace tcp_event {
constexpr uint32_t accepted_port0 = 0;
constexpr uint32_t accepted_port1 = 1;
constexpr uint32_t closed = 2;
constexpr uint32_t data = 3;
constexpr uint32_t peer_ended = 4;  // the peer ended its sending side, after its last data
}  // namespace tcp_event

// Implemented by the servers; called only on the engine's dispatcher thread.
class tcp_handle {
 public:
  virtual ~tcp_handle() = default;
  virtual void on_tcp_accept(uint32_t id, int32_t port) = 0;
  virtual void on_tcp_close(uint32_t id) = 0;
  virtual void on_tcp_data(uint32_t id, kord::shared_buffer& record) = 0;
  // The peer will send nothing more (it shut its sending side); every data of
  // the connection came before. True: the engine ends the connection once what
  // is queued is written; false keeps it for the server's further sends.
  virtual bool on_tcp_peer_end(uint32_t id) {
    (void)id;
    return true;
  }
};

// The server-facing side of the engine. Send operations may be called from any
// thread; they queue and never write the socket themselves. They return true
// when the record was queued, false when the connection is unknown or the record
// was dropped (queue over its limits, or out of memory).
class tcp_service {
 public:
  virtual ~tcp_service() = default;
  virtual void set_handle(tcp_handle* handle) = 0;
  virtual bool start(int32_t port0, int32_t port1) = 0;
  virtual void stop() = 0;
  virtual bool send(uint32_t id, const kord::shared_buffer& record) = 0;
  // The pieces are copied once into one record shared by every connection of the set.
  virtual void send_group(const std::set<uint32_t>& ids, const void* p0, size_t l0, const void* p1 = nullptr,
                          size_t l1 = 0, const void* p2 = nullptr, size_t l2 = 0, const void* p3 = nullptr,
                          size_t l3 = 0) = 0;
  // Up to four pieces joined into one record; a null piece is skipped.
  virtual bool send_pieces(uint32_t id, const void* p0, size_t l0, const void* p1 = nullptr, size_t l1 = 0,
                           const void* p2 = nullptr, size_t l2 = 0, const void* p3 = nullptr, size_t l3 = 0) = 0;
  // As send_pieces; the connection closes once the record is written and it then stays idle.
  virtual bool send_pieces_close(uint32_t id, const void* p0, size_t l0, const void* p1 = nullptr, size_t l1 = 0,
                                 const void* p2 = nullptr, size_t l2 = 0, const void* p3 = nullptr,
                                 size_t l3 = 0) = 0;
  // Asks the connection's thread to close its socket; the handle then gets on_tcp_close.
  virtual void close(uint32_t id) = 0;
  // Closes the connection once `ms` pass without another call; 0: no limit.
  // Output still in flight to the peer holds it off: it then counts from the
  // last byte the peer took.
  // Every connection starts under tcp_limits::request_ms.
  virtual void set_timeout(uint32_t id, uint32_t ms) {
    (void)id;
    (void)ms;
  }
  // Ends the connection once everything queued before is written: the peer
  // reads end-of-file, what it still sends is read and dropped, and the socket
  // closes when the peer closes, once it has sent nothing for end_quiet_ms, or
  // end_linger_ms after the end in any case; at once when the peer has already
  // ended its sending side. The end is never refused by the send queue's
  // limits, whatever is queued.
  virtual void end_after_send(uint32_t id) {
    kord::shared_buffer mark;
    mark.header[tcp_word::close_after_send] = tcp_close::at_once;
    if (!send(id, mark)) close(id);
  }
  virtual void close_all() = 0;
  // Several records queued together (all or none), without copying: the
  // connection writes queued records with one gathered write, so a whole frame's
  // packets (and per-viewer prefixes such as RTSP interleave headers) go out in
  // one system call.
  virtual bool send_batch(uint32_t id, const std::vector<kord::shared_buffer>& records) = 0;
};

// The connection-facing side, called on connection threads.
class notify_service {
 public:
  virtual ~notify_service() = default;
  virtual void notify_close(uint32_t id) = 0;
  // Waits while the event queue is over its byte limit and `alive` stays true.
  virtual void notify_data(uint32_t id, kord::shared_buffer& record, const std::atomic<bool>& alive) = 0;
  // First act of a connection thread, so the accept event precedes its data.
  virtual void notify_accept(uint32_t id, int port_index) = 0;
  // The peer ended its sending side; posted after the connection's data.
  virtual void notify_peer_end(uint32_t id) = 0;
};

// Fixed limits of one engine (not settings); tests shrink them.
struct tcp_limits {
  size_t max_connections = 1024;         // further connections are closed at accept
  size_t send_queue_bytes = 4u << 20;    // per connection, besides net_packet_drop_threshold
  size_t event_queue_bytes = 4u << 20;   // received data waiting for the dispatcher
  uint32_t close_after_send_idle_ms = 85000;  // idle time that ends a close-after-send connection
  uint32_t end_quiet_ms = 5000;          // after end_after_send: silence of the peer that ends the connection
  uint32_t end_linger_ms = 30000;        // after end_after_send: the longest the peer's last bytes are drained
  uint32_t send_stall_ms = 5000;         // a peer that takes nothing for this long is dropped
  uint32_t request_ms = 10000;           // a new connection's first request must complete within
  size_t max_per_peer = 256;             // connections of one peer address (a quarter of the table)
};

// Limits of a connection's silence that the servers apply with set_timeout.
namespace tcp_timeout {
constexpr uint32_t request_ms = 10000;  // from a request's first byte to its end
constexpr uint32_t none = 0;
}  // namespace tcp_timeout

// Where a connection stands between its server's requests; the server re-arms
// the engine's time-out when this changes. A request's limit runs from its
// first byte (a header trickled in byte by byte still ends); an idle limit, and
// the limit of a request body, restart with every arrival.
class request_timer {
 public:
  enum phase { idle, head, body, streaming };
  void update(tcp_service& server, uint32_t id, phase now, uint32_t idle_ms) {
    bool rearm = now != phase_ || now == idle || now == body;
    phase_ = now;
    if (!rearm) return;
    server.set_timeout(id, now == streaming ? tcp_timeout::none : now == idle ? idle_ms : tcp_timeout::request_ms);
  }

 private:
  phase phase_ = head;  // a new connection is waiting for its first request
};

// Even ids from 100, shared by every engine of the process.
uint32_t next_connection_id();
// One step of that counter's rule, on a counter of the caller's.
uint32_t connection_id_step(uint32_t& counter);

class buffer_tcp;
class tcp_event_queue;
class worker_thread;

class accept_service : public tcp_service, public notify_service {
 public:
  explicit accept_service(const tcp_limits& limits = tcp_limits());
  // Stops the threads and closes every connection, waiting for their threads.
  ~accept_service() override;
  accept_service(const accept_service&) = delete;
  accept_service& operator=(const accept_service&) = delete;

  void set_handle(tcp_handle* handle) override { handle_ = handle; }
  // Port 1 of 0 means one port; a port 0 of 0 takes an ephemeral port (see port()).
  bool start(int32_t port0, int32_t port1) override;
  void stop() override;
  bool send(uint32_t id, const kord::shared_buffer& record) override;
  void send_group(const std::set<uint32_t>& ids, const void* p0, size_t l0, const void* p1 = nullptr,
                  size_t l1 = 0, const void* p2 = nullptr, size_t l2 = 0, const void* p3 = nullptr,
                  size_t l3 = 0) override;
  bool send_pieces(uint32_t id, const void* p0, size_t l0, const void* p1 = nullptr, size_t l1 = 0,
                   const void* p2 = nullptr, size_t l2 = 0, const void* p3 = nullptr, size_t l3 = 0) override;
  bool send_pieces_close(uint32_t id, const void* p0, size_t l0, const void* p1 = nullptr, size_t l1 = 0,
                         const void* p2 = nullptr, size_t l2 = 0, const void* p3 = nullptr,
                         size_t l3 = 0) override;
  void close(uint32_t id) override;
  void set_timeout(uint32_t id, uint32_t ms) override;
  void end_after_send(uint32_t id) override;
  void close_all() override;
  bool send_batch(uint32_t id, const std::vector<kord::shared_buffer>& records) override;

  void notify_close(uint32_t id) override;
  void notify_data(uint32_t id, kord::shared_buffer& record, const std::atomic<bool>& alive) override;
  void notify_accept(uint32_t id, int port_index) override;
  void notify_peer_end(uint32_t id) override;

  // The listening port n (0 or 1) as bound.
  int32_t port(int index) const { return index ? port1_ : port0_; }
  size_t connection_count() const;
  size_t queued_event_bytes() const;
  // Records and bytes waiting in a connection's send queue; false for an unknown id.
  bool send_queue_load(uint32_t id, size_t& records, size_t& bytes) const;

 protected:
  // Seams for the failures the system can produce: accept4() and starting a
  // detached thread (throws std::system_error when the system has no thread left).
  virtual int accept_connection(int listen_fd);
  virtual void launch_connection_thread(const std::function<void()>& body);

 private:
  bool open_listener(int index, int32_t port);
  void close_listeners();
  void accept_loop(int index);
  void back_off();
  void add_connection(int fd, int port_index);
  bool admit(uint32_t id, uint32_t peer, const std::shared_ptr<buffer_tcp>& connection, int port_index);
  void forget(uint32_t id);
  void dispatch_loop();
  void dispatch(kord::shared_buffer& record);
  void post_event(uint32_t type, uint32_t id);
  std::shared_ptr<buffer_tcp> find(uint32_t id) const;
  bool join_thread(std::unique_ptr<worker_thread>& thread);
  void connection_thread_ended();

  const tcp_limits limits_;
  tcp_handle* handle_ = nullptr;
  int listen_fd_[2] = {-1, -1};
  int32_t port0_ = 0;
  int32_t port1_ = 0;
  int stop_event_ = -1;  // eventfd that wakes the accept threads on stop
  std::atomic<bool> running_{false};

  mutable std::mutex connections_lock_;
  std::unordered_map<uint32_t, std::shared_ptr<buffer_tcp>> connections_;
  std::unordered_map<uint32_t, size_t> per_peer_;  // open connections of each peer address
  std::chrono::steady_clock::time_point last_peer_refusal_;

  std::unique_ptr<worker_thread> accept_thread_[2];
  std::unique_ptr<worker_thread> dispatcher_thread_;
  std::unique_ptr<tcp_event_queue> events_;

  std::mutex threads_lock_;
  std::condition_variable threads_done_;
  size_t live_threads_ = 0;  // connection threads still running
};
