// The SRT output of one stream (libsrt, live transmission type): either a
// listener that sends every TS chunk to each connected client, or a caller that
// publishes the chunks to the host and port of the stream's srt_publish_uri.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// One SRT message: 7 TS packets.
constexpr uint32_t srt_message_bytes = 1316;
// A listener open that failed (busy port, refused option) is not tried again
// sooner than this: the owner retries at every chunk.
constexpr std::chrono::milliseconds srt_listener_retry_delay{1000};

// What a publishing URI connects to. The URI is
// srt://[user@]host:port[/path][?...streamid=<id>[&...]].
struct srt_publish_target {
  std::string host;
  std::string port;
  std::string stream_id;
};
// False when the URI does not begin with "srt://" or has no host and port.
bool parse_srt_publish_uri(const std::string& uri, srt_publish_target& target);
// The URI for a message: user information, query and stream id masked.
std::string redact_srt_uri(const std::string& uri);

class srt_muxer {
 public:
  using socket_id = int;  // SRTSOCKET
  static constexpr socket_id no_socket = -1;

  srt_muxer();
  ~srt_muxer();
  srt_muxer(const srt_muxer&) = delete;
  srt_muxer& operator=(const srt_muxer&) = delete;

  // A listener on `port` (listener != 0) or a caller to `uri`, for stream
  // `index`; the stream's passphrase settings apply to both. 0 or -1.
  int open(int listener, int index, const char* uri, int port);
  // 0 sent (or no client), -1 a send failed (the owner reopens), -2 not open.
  int send(const uint8_t* data, uint32_t length);
  void close();
  // -1 until a caller connects, after closing it and after a failed send.
  int status() const { return status_; }

  // Looks for tests and the owner.
  bool listening() const { return listener_ != no_socket; }
  bool caller_open() const { return caller_ != no_socket; }
  int local_port() const;  // the listener's bound port; -1 when none
  size_t client_count() const;
  std::set<socket_id> clients() const;

 private:
  int open_listener(int port);
  int open_caller(const char* uri);
  int configure_listener(socket_id sock);
  int set_passphrase(socket_id sock);
  int send_to_clients(const uint8_t* data, uint32_t length);
  int send_message(socket_id sock, const uint8_t* data, uint32_t length);
  void drop_client(socket_id sock);
  void accept_thread(socket_id listener, int poll);
  void accept_one(socket_id listener);
  void close_listener();
  void close_caller();

  int index_ = -1;
  socket_id listener_ = no_socket;
  std::thread accept_;
  std::atomic<bool> running_{false};
  std::mutex accept_lock_;  // guards accept_ended_
  std::condition_variable accept_done_;
  bool accept_ended_ = true;
  std::set<socket_id> clients_;
  mutable std::recursive_mutex clients_lock_;
  socket_id caller_ = no_socket;
  std::atomic<int> status_{-1};
  // Whether the last listener open failed, and when it was tried.
  bool listener_failed_ = false;
  std::chrono::steady_clock::time_point listener_failed_at_;
};
