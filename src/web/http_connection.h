// One HTTP connection of the web server: collects the bytes of its requests
// (chunked bodies decoded), answers them in order (pipelined requests
// included), decides on the login and hands uploads to the upload receiver
// once their header is authorised.
// Runs only on the web server's dispatcher thread.
#pragma once

#include "core/kord_buffer.h"
#include "core/request_helpers.h"
#include "core/tcp_service.h"
#include "web/chunked_body.h"
#include "web/http_login.h"
#include "web/request_origin.h"
#include "web/http_sender.h"
#include "web/http_service.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

class http_connection;

// Receives every arrival of an authorised multipart upload; it consumes the
// request with reset_request once the body is complete.
using upload_receiver = std::function<void(http_connection&)>;

// Bounds of one request: a header past them closes the connection, a body
// past them is answered 413 and then closes it.
struct http_limits {
  size_t max_header_bytes = 32u << 10;
  size_t max_body_bytes = 1u << 20;     // forms and SOAP bodies
  size_t max_upload_bytes = 64u << 20;  // multipart uploads
  uint32_t idle_ms = 15000;             // silence between requests that closes the connection
  // Bytes of unfinished bodies (uploads aside) held for one peer address and
  // for all; a body that would pass them is refused 503.
  size_t max_held_per_peer = 4u << 20;
  size_t max_held_bytes = 32u << 20;
  // A body up to this size, on a route that needs the login, is kept until
  // whole, as its login may be in it (a form); a larger one needs the login
  // on its header.
  size_t max_form_bytes = 64u << 10;
};

// The most a connection's receive buffer keeps between requests; what a large
// body grew is given back once it is answered.
constexpr size_t http_kept_buffer_bytes = 16u << 10;

// What unfinished request bodies hold, per peer address and in all.
class body_budget {
 public:
  // Takes n more bytes for the peer; false, taking nothing, past a bound.
  bool take(uint32_t peer, size_t n, const http_limits& limits);
  void give(uint32_t peer, size_t n);
  size_t held() const { return total_; }

 private:
  std::unordered_map<uint32_t, size_t> per_peer_;
  size_t total_ = 0;
};

// What every connection of one server shares.
struct http_server_context {
  http_sender& server;
  const http_service& routes;
  digest_nonces& nonces;
  std::string web_root;
  upload_receiver uploads;
  http_limits limits;
  body_budget bodies;
};

class http_connection {
 public:
  http_connection(uint32_t id, int32_t local_port, http_server_context& context);
  ~http_connection();
  http_connection(const http_connection&) = delete;
  http_connection& operator=(const http_connection&) = delete;

  // Appends the received bytes and answers every request that is complete.
  void on_data(const kord::shared_buffer& record);

  // Consumes the current request; true when nothing further is waiting.
  bool reset_request();
  // Moves the complete current request out (an upload's body goes to its
  // writer uncopied); reset_request then consumes it as usual.
  std::string take_request();
  // The Authorization header of the current request (Basic or Digest); stores
  // its user and password (or response) in the connection.
  bool check_authorization();
  void send_reply(const http_reply& reply);
  void send_file(const std::string& path);
  // One "." of an upload reply; final pads the announced 10240-byte body.
  void send_progress_dot(bool final);
  // The one rule for requests that change the device or start a command: one
  // that a foreign page made the browser send is answered 403 and runs
  // nothing. True when refused (and answered).
  bool refuse_foreign_page(const std::string& what, browser_source rule = browser_source::required);
  // True once after a request that ends the connection was answered; nothing
  // after it is read, and the server ends the connection unless it streams.
  bool take_ending();
  // The connection cannot go on: nothing further is read, and it ends once
  // what is queued is written.
  void end_after_reply(const char* why);

  uint32_t id() const { return id_; }
  int32_t local_port() const { return local_port_; }
  const std::string& received() const { return received_; }
  uint32_t header_length() const { return header_length_; }
  uint32_t content_length() const { return content_length_; }
  const std::string& content_type() const { return content_type_; }
  const std::string& boundary() const { return boundary_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& user() const { return user_; }
  int32_t reply_counter() const { return reply_counter_; }
  bool closing() const { return closing_; }
  // Between requests, in a request's header, or in its body (uploads included).
  request_timer::phase phase() const;
  request_timer& timer() { return timer_; }
  tcp_service& server() { return context_.server; }

 private:
  void process();
  enum class limit_verdict { within, header_too_large, body_too_large };
  limit_verdict check_limits() const;
  void refuse_too_large();
  bool judge_framing();
  bool take_chunked_body();
  void send_continue();
  bool take_soap_body(const std::string& request);
  void after_reply();
  enum class login_rule { needed, free, stream };
  login_rule login_rule_for(const std::string& path, const std::string& request) const;
  bool body_may_wait(bool had_header);
  bool login_on_header(const std::string& header, const std::string& target);
  bool hold_body();
  void release_body();
  bool is_upload() const { return content_type_ == "multipart/form-data" && !boundary_.empty(); }
  void begin_upload();
  void on_upload_data();
  bool answer_request();
  bool login(const param_list& params);
  void send_unauthorized();
  void close_now();
  void refuse_and_close(const std::string& reply);
  void end_reading();
  std::string current_header() const { return received_.substr(0, header_length_); }

  const uint32_t id_;
  const int32_t local_port_;
  http_server_context& context_;
  uint32_t local_address_ = 0;
  uint32_t peer_address_ = 0;
  size_t held_ = 0;  // taken from the server's body budget

  std::string received_;
  std::string method_;
  std::string path_;
  param_list params_;
  uint32_t header_length_ = 0;
  uint32_t content_length_ = 0;
  std::string content_type_;
  std::string boundary_;
  std::string session_id_;
  std::string user_;
  std::string password_;
  int32_t reply_counter_ = 0;

  bool uploading_ = false;  // an authorised upload owns the bytes until reset_request
  bool request_taken_ = false;
  bool closing_ = false;    // refused or broken: later bytes are dropped
  bool stale_nonce_ = false;
  bool header_login_ = false;  // the current request's login passed on its header
  bool body_free_ = false;     // the current request's body may be kept whatever its size
  std::unique_ptr<chunked_body> chunks_;  // the current request's body while it arrives chunked
  bool continue_sent_ = false;
  reply_connection reply_mark_ = reply_connection::as_sent;  // close: the current request's reply is the last
  bool ending_ = false;
  request_timer timer_;
};
