// The web server's way to its TCP engine. It forwards every call; while a
// request is answered, the head of its reply says how the connection goes on
// ("Connection: close", or "keep-alive" for a kept HTTP/1.0 connection),
// whichever handler sends it, and a part of the reply that the engine refuses
// is noted.
#pragma once

#include "core/tcp_service.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

// Whether the connection ends after this request's reply: "Connection: close",
// or an HTTP/1.0 request without "Connection: keep-alive".
bool request_ends_connection(const std::string& header_block);

// What the reply head of a request says about its connection.
enum class reply_connection {
  as_sent,     // HTTP/1.1 kept open: the handler's own head
  keep_alive,  // HTTP/1.0 kept open: "Connection: keep-alive" unless the head closes
  close,       // "Connection: close"
};
reply_connection reply_connection_for(const std::string& header_block);

// The reply head (and whatever follows it) with its Connection fields replaced
// by "Connection: close"; unchanged when it holds no whole head.
std::string close_reply_head(const std::string& reply);
// As close_reply_head with "Connection: keep-alive", unless the head says
// close or its body has no Content-Length (HTTP/1.0 then ends it by closing).
std::string keep_alive_reply_head(const std::string& reply);

class http_sender : public tcp_service {
 public:
  explicit http_sender(tcp_service& engine) : engine_(engine) {}

  // From now on the first final reply head sent to `id` (not a 1xx one) says
  // what `mark` asks, until end_reply. One connection at a time: the
  // dispatcher thread answers one request after another.
  void begin_reply(uint32_t id, reply_connection mark);
  // True when the engine refused a part of the reply (sent by the answering
  // thread): the reply is cut, and the connection cannot go on in order.
  bool end_reply();

  void set_handle(tcp_handle* handle) override { engine_.set_handle(handle); }
  bool start(int32_t port0, int32_t port1) override { return engine_.start(port0, port1); }
  void stop() override { engine_.stop(); }
  bool send(uint32_t id, const kord::shared_buffer& record) override;
  void send_group(const std::set<uint32_t>& ids, const void* p0, size_t l0, const void* p1 = nullptr,
                  size_t l1 = 0, const void* p2 = nullptr, size_t l2 = 0, const void* p3 = nullptr,
                  size_t l3 = 0) override {
    engine_.send_group(ids, p0, l0, p1, l1, p2, l2, p3, l3);
  }
  bool send_pieces(uint32_t id, const void* p0, size_t l0, const void* p1 = nullptr, size_t l1 = 0,
                   const void* p2 = nullptr, size_t l2 = 0, const void* p3 = nullptr, size_t l3 = 0) override;
  bool send_pieces_close(uint32_t id, const void* p0, size_t l0, const void* p1 = nullptr, size_t l1 = 0,
                         const void* p2 = nullptr, size_t l2 = 0, const void* p3 = nullptr,
                         size_t l3 = 0) override;
  void close(uint32_t id) override { engine_.close(id); }
  void set_timeout(uint32_t id, uint32_t ms) override { engine_.set_timeout(id, ms); }
  void end_after_send(uint32_t id) override { engine_.end_after_send(id); }
  void close_all() override { engine_.close_all(); }
  bool send_batch(uint32_t id, const std::vector<kord::shared_buffer>& records) override;

 private:
  // The head as the reply's mark asks; the mark is taken by the first head.
  bool marked_head(uint32_t id, const void* data, size_t length, std::string& head);
  bool note(uint32_t id, bool queued);

  tcp_service& engine_;
  std::atomic<uint32_t> replying_{0};    // connection ids are never 0
  std::atomic<uint32_t> head_mark_{0};   // the connection whose next head is marked
  std::atomic<reply_connection> mark_{reply_connection::as_sent};
  std::atomic<std::thread::id> answering_{};
  std::atomic<bool> refused_{false};
};
