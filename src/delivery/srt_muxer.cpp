/*
 * Sends a stream's transport chunks over SRT, either as a listener that many clients connect to or
 * as a caller that pushes to one remote address. open picks the mode; in listener mode, a
 * background accept thread polls the listening socket and adds each accepted client to a locked
 * set. send fans each chunk out to a snapshot of that set in listener mode, or writes to the
 * single caller socket; a failing client is closed alone. close stops the accept thread, waits for
 * it, then drops all clients. A process-wide count starts libsrt with the first object and cleans
 * it up with the last.
 */
#include "delivery/srt_muxer.h"

#include "core/config.h"
#include "core/thread_registry.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <srt/srt.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

namespace {

// Eight groups of two streams each; index / 2 is the group and index % 2 the stream.
constexpr int stream_count = 16;
constexpr int srt_error_log_level = 3;  // LOG_ERR
constexpr int passphrase_min = 10;      // what libsrt accepts
constexpr int passphrase_max = 79;
// Passed as SRTO_PBKEYLEN for every encrypted socket.
constexpr int key_length_bytes = 16;
constexpr int listen_backlog = 10;
// The accept thread looks at its running flag this often, so a close never waits long.
constexpr int accept_poll_ms = 200;
constexpr auto accept_join_limit = std::chrono::seconds(2);
// A publishing send waits this long for room before the connection counts as failed.
constexpr int caller_send_timeout_ms = 1000;
constexpr const char* uri_scheme = "srt://";
constexpr const char* stream_id_key = "streamid=";

// libsrt is started with the first object and cleaned up with the last.
std::mutex g_library_lock;
int g_library_users = 0;

using addrinfo_ptr = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// IPv4 and datagram only. A null host with AI_PASSIVE gives the wildcard address for binding. On
// failure, the pointer owns nothing and tests false.
addrinfo_ptr resolve(const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0) found = nullptr;
  return addrinfo_ptr(found, freeaddrinfo);
}

template <typename T>
bool set_option(SRTSOCKET sock, SRT_SOCKOPT option, T value) {
  // The option value is passed as the address and size of a T, so callers cast to the width the
  // option expects, for example int64_t for SRTO_MAXBW.
  return srt_setsockflag(sock, option, &value, sizeof value) != SRT_ERROR;
}

// Options that only tune the transfer: a refusal is reported and the library's default stays.
template <typename T>
void tune_option(SRTSOCKET sock, SRT_SOCKOPT option, const char* name, T value) {
  if (!set_option(sock, option, value)) printf("srt option %s refused: %s\n", name, srt_getlasterror_str());
}

// Index 5, for example, maps to group 2, stream 1.
const stream_config& stream_settings(int index) { return config.group[index / 2].stream[index % 2]; }

// Closes a socket that failed during an open; the library's error text is read first.
void fail_socket(SRTSOCKET sock, const char* format) {
  std::string error = srt_getlasterror_str();
  srt_close(sock);
  printf(format, error.c_str());
}

std::string cut_at(const std::string& text, char mark) {
  size_t at = text.find(mark);
  return at == std::string::npos ? text : text.substr(0, at);
}

}  // namespace

bool parse_srt_publish_uri(const std::string& uri, srt_publish_target& target) {
  const std::string scheme(uri_scheme);
  if (uri.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = uri.substr(scheme.size());
  size_t at = rest.find('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  std::string stream_id;
  size_t id = rest.find(stream_id_key);
  if (id != std::string::npos) {
    stream_id = rest.substr(id + strlen(stream_id_key));
    rest = rest.substr(0, id);
  }
  rest = cut_at(cut_at(rest, '/'), '?');
  size_t colon = rest.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return false;
  target.host = rest.substr(0, colon);
  target.port = rest.substr(colon + 1);
  target.stream_id = cut_at(stream_id, '&');
  return true;
}

std::string redact_srt_uri(const std::string& uri) {
  const std::string mask = "***";
  // With neither '?' nor "streamid=" present, both finds give npos and the whole text is kept
  // unmasked.
  size_t secret = std::min(uri.find('?'), uri.find(stream_id_key));
  std::string kept = uri.substr(0, secret);
  if (secret != std::string::npos) kept += mask;
  size_t scheme_end = kept.find("://");
  size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  size_t at = kept.rfind('@');
  if (at != std::string::npos && at >= start) kept.replace(start, at - start, mask);
  return kept;
}

srt_muxer::srt_muxer() {
  std::lock_guard<std::mutex> hold(g_library_lock);
  // Post-increment: only the first living object starts the library.
  if (g_library_users++ == 0) {
    srt_startup();
    srt_setloglevel(srt_error_log_level);
  }
}

srt_muxer::~srt_muxer() {
  close();
  std::lock_guard<std::mutex> hold(g_library_lock);
  if (--g_library_users == 0) srt_cleanup();
}

int srt_muxer::open(int listener, int index, const char* uri, int port) {
  // A busy port stays busy for a while: the owner's retry at every chunk would
  // otherwise rebind (and print) hundreds of times a second.
  auto now = std::chrono::steady_clock::now();
  // The back-off applies only to listeners after a failed listener open; a caller open is always
  // attempted.
  if (listener != 0 && listener_failed_ && now - listener_failed_at_ < srt_listener_retry_delay) return -1;
  printf("srt_muxer::open\n");
  // Closed before the index check, so even a rejected open releases the previous sockets.
  close();
  if (index < 0 || index >= stream_count) return -1;
  index_ = index;
  if (listener == 0) return open_caller(uri);
  int result = open_listener(port);
  listener_failed_ = result != 0;
  listener_failed_at_ = now;
  return result;
}

int srt_muxer::open_listener(int port) {
  std::string port_text = std::to_string(port);
  addrinfo_ptr address = resolve(nullptr, port_text.c_str());
  // The range check is separate from resolving, so an out-of-range port is refused whatever
  // getaddrinfo returns.
  if (!address || port < 0 || port > 65535) {
    printf("illegal port number or port is busy.\n");
    return -1;
  }
  SRTSOCKET sock = srt_create_socket();
  if (sock == SRT_INVALID_SOCK) {
    printf("srt_socket error %s\n", srt_getlasterror_str());
    return -1;
  }
  if (configure_listener(sock) != 0) {
    srt_close(sock);
    return -1;
  }
  if (srt_bind(sock, address->ai_addr, static_cast<int>(address->ai_addrlen)) == SRT_ERROR) {
    fail_socket(sock, "srt_bind error %s\n");
    return -1;
  }
  // Watched before it listens: a caller that comes before the accept thread
  // runs must still wake it.
  int poll = srt_epoll_create();
  const int events = SRT_EPOLL_IN | SRT_EPOLL_ERR;
  if (poll < 0 || srt_epoll_add_usock(poll, sock, &events) == SRT_ERROR) {
    if (poll >= 0) srt_epoll_release(poll);
    fail_socket(sock, "srt_epoll error %s\n");
    return -1;
  }
  printf("srt_server is ready at port: %s\n", port_text.c_str());
  if (srt_listen(sock, listen_backlog) == SRT_ERROR) {
    srt_epoll_release(poll);
    fail_socket(sock, "srt_listen error%s\n");
    return -1;
  }
  // listener_ and running_ are set before the thread starts, so its loop runs and close_listener
  // can close this socket if the thread cannot start.
  listener_ = sock;
  running_ = true;
  accept_ended_ = false;
  try {
    accept_ = std::thread(&srt_muxer::accept_thread, this, sock, poll);
  } catch (const std::system_error&) {
    printf("srt(%d) accept thread cannot start\n", index_);
    srt_epoll_release(poll);
    // No thread exists, so close_listener must not wait for one; it closes sock through listener_.
    accept_ended_ = true;
    close_listener();
    return -1;
  }
  return 0;
}

// Live mode, the passphrase and non-blocking mode are required; the other options only warn.
// Bandwidth is capped only above 1024, otherwise the library default stays.
int srt_muxer::configure_listener(SRTSOCKET sock) {
  if (!set_option(sock, SRTO_TRANSTYPE, SRTT_LIVE)) {
    printf("srt live mode refused: %s\n", srt_getlasterror_str());
    return -1;
  }
  tune_option(sock, SRTO_RCVLATENCY, "SRTO_RCVLATENCY", static_cast<int>(config.srt_latency));
  tune_option(sock, SRTO_PEERLATENCY, "SRTO_PEERLATENCY", static_cast<int>(config.srt_latency));
  tune_option(sock, SRTO_IPTTL, "SRTO_IPTTL", static_cast<int>(config.udp_ttl));
  if (config.srt_max_bandwidth > 1024) {
    printf("SRTO_MAXBW %d\n", static_cast<int>(config.srt_max_bandwidth));
    tune_option(sock, SRTO_MAXBW, "SRTO_MAXBW", static_cast<int64_t>(config.srt_max_bandwidth));
  }
  if (set_passphrase(sock) != 0) return -1;
  tune_option(sock, SRTO_SENDER, "SRTO_SENDER", true);
  // Sending runs on the delivery thread: a client that cannot take a chunk must
  // fail at once instead of blocking it. Accepting is polled. Clients inherit both.
  if (!set_option(sock, SRTO_SNDSYN, false) || !set_option(sock, SRTO_RCVSYN, false)) {
    printf("srt non-blocking mode refused: %s\n", srt_getlasterror_str());
    return -1;
  }
  return 0;
}

// The stream's passphrase, when encryption is on. Anything libsrt would refuse,
// or silently take as "no encryption" (an empty key), fails the open: the
// stream never goes out in clear when a key was asked for.
int srt_muxer::set_passphrase(SRTSOCKET sock) {
  const stream_config& st = stream_settings(index_);
  if (st.srt_key_enable == 0) return 0;
  std::string key = st.srt_key.str();
  if (key.size() < passphrase_min || key.size() > passphrase_max) {
    printf("srt(%d) passphrase refused: %zu characters, %d to %d needed\n", index_, key.size(), passphrase_min,
           passphrase_max);
    return -1;
  }
  // The key's length is passed explicitly, so no terminator is needed.
  if (srt_setsockflag(sock, SRTO_PASSPHRASE, key.data(), static_cast<int>(key.size())) == SRT_ERROR ||
      !set_option(sock, SRTO_PBKEYLEN, key_length_bytes)) {
    printf("srt(%d) passphrase refused: %s\n", index_, srt_getlasterror_str());
    return -1;
  }
  return 0;
}

int srt_muxer::open_caller(const char* uri) {
  std::string text = uri ? uri : "";
  if (text.compare(0, strlen(uri_scheme), uri_scheme) != 0) {
    printf("srt url(%s) is error\n", redact_srt_uri(text).c_str());
    return -1;
  }
  srt_publish_target target;
  if (!parse_srt_publish_uri(text, target)) return -1;
  const char* host = target.host.c_str();
  const char* port = target.port.c_str();
  // The stream id is masked in the log, like in redact_srt_uri.
  printf("srt begin push %s:%s,%s\n", host, port, target.stream_id.empty() ? "" : "***");
  SRTSOCKET sock = srt_create_socket();
  if (sock == SRT_INVALID_SOCK) {
    printf("srt_socket error %s\n", srt_getlasterror_str());
    return -1;
  }
  // The stream id must be set before connect, because it travels in the handshake.
  bool ready = set_option(sock, SRTO_TRANSTYPE, SRTT_LIVE);
  if (ready && !target.stream_id.empty())
    ready = srt_setsockflag(sock, SRTO_STREAMID, target.stream_id.data(), static_cast<int>(target.stream_id.size())) !=
            SRT_ERROR;
  if (!ready) {
    fail_socket(sock, "srt option refused: %s\n");
    return -1;
  }
  if (set_passphrase(sock) != 0) {
    srt_close(sock);
    return -1;
  }
  tune_option(sock, SRTO_SNDTIMEO, "SRTO_SNDTIMEO", caller_send_timeout_ms);
  addrinfo_ptr address = resolve(host, port);
  if (!address) {
    srt_close(sock);
    printf("incorrect server/peer address. %s:%s\n", host, port);
    return -1;
  }
  if (srt_connect(sock, address->ai_addr, static_cast<int>(address->ai_addrlen)) == SRT_ERROR) {
    fail_socket(sock, "connect: %s\n");
    return -1;
  }
  caller_ = sock;
  // status_ 0 marks a live caller; a failed send or close_caller sets it to -1.
  status_ = 0;
  printf("srt push %s:%s ok\n", host, port);
  return 0;
}

int srt_muxer::send(const uint8_t* data, uint32_t length) {
  // Return codes: -2 when nothing is open or the accept thread has stopped, -1 when the listener
  // left the listening state or a caller send failed, and 0 otherwise. A failing caller socket is
  // not closed here.
  if (listener_ == no_socket) return caller_ != no_socket ? send_message(caller_, data, length) : -2;
  if (!running_) return -2;
  if (srt_getsockstate(listener_) != SRTS_LISTENING) return -1;
  return send_to_clients(data, length);
}

// A client that fails is closed alone; the listener and the other clients go on.
int srt_muxer::send_to_clients(const uint8_t* data, uint32_t length) {
  // A snapshot, so drop_client can erase while iterating and the accept thread can insert
  // concurrently.
  std::set<socket_id> targets = clients();
  for (socket_id sock : targets) {
    switch (srt_getsockstate(sock)) {
      case SRTS_CONNECTED:
        if (send_message(sock, data, length) != 0) drop_client(sock);
        break;
      case SRTS_BROKEN:
      case SRTS_CLOSED:
      case SRTS_NONEXIST:
        drop_client(sock);
        break;
      default:  // still connecting, or closing
        break;
    }
  }
  // Reports 0 even when every client failed; only the listener's own state makes send fail.
  return 0;
}

// Messages point into the chunk; no time-to-live, so the library's own
// latency-based dropping is the only one.
int srt_muxer::send_message(socket_id sock, const uint8_t* data, uint32_t length) {
  // Chunks are cut into srt_message_bytes pieces, the last one shorter. A failure midway leaves
  // the earlier pieces already sent.
  for (uint32_t done = 0; done < length; done += srt_message_bytes) {
    int piece = static_cast<int>(std::min(srt_message_bytes, length - done));
    if (srt_sendmsg(sock, reinterpret_cast<const char*>(data + done), piece, -1, 0) == SRT_ERROR) {
      printf("srt_sendmsg failed! %s\n", srt_getlasterror_str());
      status_ = -1;
      return -1;
    }
  }
  return 0;
}

// Closed before it leaves the set. A send still holding an older snapshot then sees the socket as
// closed or gone, and drops it again.
void srt_muxer::drop_client(socket_id sock) {
  srt_close(sock);
  std::lock_guard<std::recursive_mutex> hold(clients_lock_);
  clients_.erase(sock);
}

void srt_muxer::accept_thread(socket_id listener, int poll) {
  set_thread_name("srt_accept");
  while (running_) {
    SRT_EPOLL_EVENT ready[1];
    // Waits at most 200 ms, so a cleared running_ is noticed within one poll.
    int count = srt_epoll_uwait(poll, ready, 1, accept_poll_ms);
    if (!running_) break;
    if (count < 0) {
      printf("accept: %s, server:%d\n", srt_getlasterror_str(), listener);
      // The thread then leaves the loop, and send returns -2 from then on.
      running_ = false;  // send now reports the listener as not open: the owner reopens it
    } else if (count > 0) {
      accept_one(listener);
    }
  }
  // The poll created in open_listener belongs to this thread and is released only here.
  srt_epoll_release(poll);
  unregister_thread(0);
  {
    std::lock_guard<std::mutex> hold(accept_lock_);
    // Set under accept_lock_ and then notified, so close_listener's predicate wait cannot miss the
    // end.
    accept_ended_ = true;
  }
  accept_done_.notify_all();
}

void srt_muxer::accept_one(socket_id listener) {
  sockaddr_storage peer{};
  int peer_length = sizeof peer;
  SRTSOCKET sock = srt_accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length);
  if (sock == SRT_INVALID_SOCK) {
    // In non-blocking mode, this error means no connection is pending; the thread simply goes on.
    if (srt_getlasterror(nullptr) == SRT_EASYNCRCV) return;  // the caller went away meanwhile
    printf("accept: %s, server:%d\n", srt_getlasterror_str(), listener);
    running_ = false;
    return;
  }
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  getnameinfo(reinterpret_cast<sockaddr*>(&peer), static_cast<socklen_t>(peer_length), host, sizeof host, port,
              sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  printf("new connection: %s:%s\n", host, port);
  // Set again here, because the client set's send path relies on never blocking.
  set_option(sock, SRTO_SNDSYN, false);  // inherited already; never let one client block the others
  std::lock_guard<std::recursive_mutex> hold(clients_lock_);
  clients_.insert(sock);
}

void srt_muxer::close() {
  if (listener_ != no_socket) close_listener();
  if (caller_ != no_socket) close_caller();
}

void srt_muxer::close_listener() {
  // Cleared before anything else, so the accept thread leaves its loop at the next poll or check.
  running_ = false;
  srt_close(listener_);
  listener_ = no_socket;
  if (accept_.joinable()) {
    std::unique_lock<std::mutex> hold(accept_lock_);
    // Waits up to 2 seconds only to log a slow thread; the join below happens either way.
    if (!accept_done_.wait_for(hold, accept_join_limit, [this] { return accept_ended_; }))
      printf("srt(%d) thread is running\n", index_);
    hold.unlock();
    accept_.join();  // it looks at its flag every poll: this ends soon
  }
  // Clients are dropped after the thread has ended, so none can be added behind this sweep.
  std::set<socket_id> open_clients = clients();
  for (socket_id sock : open_clients) drop_client(sock);
}

void srt_muxer::close_caller() {
  srt_close(caller_);
  caller_ = no_socket;
  status_ = -1;
}

int srt_muxer::local_port() const {
  if (listener_ == no_socket) return -1;
  sockaddr_storage local{};
  int length = sizeof local;
  // Reports the port actually bound, for example when 0 was asked for; an IPv6 family gives -1.
  if (srt_getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length) == SRT_ERROR) return -1;
  if (local.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
}

size_t srt_muxer::client_count() const {
  std::lock_guard<std::recursive_mutex> hold(clients_lock_);
  return clients_.size();
}

// Returns the set by value, so callers iterate without holding the lock.
std::set<srt_muxer::socket_id> srt_muxer::clients() const {
  std::lock_guard<std::recursive_mutex> hold(clients_lock_);
  return clients_;
}
