#include "core/tcp_service.h"

#include "core/config.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One recorded callback. For data events the record's header words are copied, so tests can read
// the event type, connection id and addresses after the callback has returned; port is filled only
// for accepts.
struct event {
  char kind;  // 'a' accept, 'd' data, 'e' the peer's end, 'c' close
  uint32_t id;
  int32_t port;
  std::string data;
  uint32_t words[kord::shared_buffer::header_words];
};

// Records every callback; hooks run on the dispatcher thread.
class recorder : public tcp_handle {
 public:
  // Optional hooks, called inside the callbacks on the dispatcher thread; a hook that blocks stops
  // the dispatcher, which fast_sender_is_held_to_the_event_byte_bound relies on.
  std::function<void(uint32_t)> accepted;
  std::function<void(uint32_t, const kord::shared_buffer&)> received;
  // When true, on_tcp_peer_end returns false without asking the base class, because the && stops
  // at the first operand.
  bool keep_at_peer_end = false;

  // The accept is recorded before the hook runs, so a waiter can see it even while the hook is
  // still sending.
  void on_tcp_accept(uint32_t id, int32_t port) override {
    add({'a', id, port, {}, {}});
    if (accepted) accepted(id);
  }
  void on_tcp_close(uint32_t id) override { add({'c', id, 0, {}, {}}); }
  // The hook runs before the event is recorded, so a hook that blocks holds back the 'd' event as
  // well; payload and header words are copied so the event keeps them after the callback.
  void on_tcp_data(uint32_t id, kord::shared_buffer& record) override {
    if (received) received(id, record);
    event e{'d', id, 0, std::string(reinterpret_cast<char*>(record.data()), record.size()), {}};
    std::copy(record.header, record.header + kord::shared_buffer::header_words, e.words);
    add(e);
  }
  bool on_tcp_peer_end(uint32_t id) override {
    add({'e', id, 0, {}, {}});
    return !keep_at_peer_end && tcp_handle::on_tcp_peer_end(id);
  }

  // Waits until the predicate over the events holds.
  bool wait(const std::function<bool(const std::vector<event>&)>& ready, std::chrono::milliseconds limit = 5s) {
    // wait_for with a predicate rechecks after every notification and spurious wake-up, and it
    // returns the predicate's last value, so false means the predicate never held within the
    // limit.
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [&] { return ready(events_); });
  }
  size_t count(char kind) {
    std::lock_guard<std::mutex> hold(lock_);
    return std::count_if(events_.begin(), events_.end(), [&](const event& e) { return e.kind == kind; });
  }
  std::vector<event> events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  // Waits for at least n events, not exactly n, so later events of the same kind do not make it
  // fail.
  bool wait_count(char kind, size_t n, std::chrono::milliseconds limit = 5s) {
    return wait([&](const std::vector<event>& all) {
      return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const event& e) { return e.kind == kind; })) >= n;
    }, limit);
  }
  // Joins the payloads of one connection's data events in recorded order, which is the byte stream
  // as the service delivered it.
  std::string data_of(uint32_t id) {
    std::lock_guard<std::mutex> hold(lock_);
    std::string all;
    for (const auto& e : events_)
      if (e.kind == 'd' && e.id == id) all += e.data;
    return all;
  }

 private:
  void add(const event& e) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      events_.push_back(e);
    }
    // Notification happens after the lock is released, so a woken waiter does not at once block on
    // it again.
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<event> events_;
};

// A client socket on 127.0.0.1; closed when the test lets go of it.
struct client {
  // Set to -1 once reset, so the destructor and a second reset do nothing.
  int fd = -1;
  explicit client(int32_t port, int receive_buffer = 0) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, so the small buffer applies for the whole connection and the server side
    // fills quickly when the client does not read.
    if (receive_buffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // Every blocking recv gives up after two seconds, so a read that never gets data ends instead
    // of hanging the test.
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect records a test failure but does not stop the constructor.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
  }
  ~client() { reset(); }
  client(const client&) = delete;
  client& operator=(const client&) = delete;
  void reset(bool abort = false) {
    if (fd < 0) return;
    if (abort) {
      // Linger on with a zero time makes close send a reset instead of a normal end, so the
      // service sees an error rather than end-of-file.
      linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd);
    fd = -1;
  }
  // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; the ASSERT
  // returns only from this function on a short write.
  void write_text(const std::string& text) const { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
  void set_receive_limit(std::chrono::milliseconds limit) const {
    // Splits milliseconds into seconds and microseconds: 600 ms becomes {0, 600000}, and 1500 ms
    // becomes {1, 500000}.
    timeval t{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  // Stops at the receive limit, at end-of-file or on an error and returns what arrived, so a
  // caller sees a short read as a shorter string.
  std::string read_exactly(size_t n) const {
    std::string data(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd, &data[got], n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    data.resize(got);
    return data;
  }
  // Everything until the peer closes; false on a time-out. `last_byte` gets
  // the time the last bytes arrived.
  bool read_to_end(std::string& data, std::chrono::steady_clock::time_point* last_byte = nullptr) const {
    char chunk[65536];
    // Set before the first read, so the time is defined even when no data comes.
    if (last_byte) *last_byte = std::chrono::steady_clock::now();
    for (;;) {
      ssize_t r = recv(fd, chunk, sizeof chunk, 0);
      if (r == 0) return true;
      // A reset ends the stream as an end-of-file does; any other error, the receive limit
      // included, returns false.
      if (r < 0) return errno == ECONNRESET;
      data.append(chunk, static_cast<size_t>(r));
      if (last_byte) *last_byte = std::chrono::steady_clock::now();
    }
  }
};

// Binding port 0 lets the kernel choose a free port, which is read back and released so start can
// bind it.
int32_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Sets the global record threshold for one scope and restores it afterwards, as password_scope
// does for the password.
struct threshold_scope {
  uint32_t saved = config.net_packet_drop_threshold;
  explicit threshold_scope(uint32_t value) { config.net_packet_drop_threshold = value; }
  ~threshold_scope() { config.net_packet_drop_threshold = saved; }
};

// Once one accept has been seen, the first event is that accept, so its id is the connection's;
// the result is 0 when none came within five seconds.
uint32_t first_id(recorder& handle) {
  handle.wait_count('a', 1);
  auto all = handle.events();
  return all.empty() ? 0 : all.front().id;
}

}  // namespace

TEST(tcp_service, delivers_accept_data_close_in_order_with_header_words) {
  threshold_scope threshold(5000);  // the shipped default
  recorder handle;
  accept_service service;
  service.set_handle(&handle);
  // A reply sent from on_tcp_accept must find the connection already entered.
  handle.accepted = [&](uint32_t id) { service.send_pieces(id, "hel", 3, nullptr, 0, "lo", 2); };
  // start takes explicit ports, so a second free port is chosen here; port(index) reports the
  // bound port of either listener.
  const int32_t second_port = free_port();
  ASSERT_TRUE(service.start(0, second_port));

  uint32_t ids[2];
  for (int index = 0; index < 2; ++index) {
    // Closes seen before this round, so the wait below counts only this connection's close.
    const size_t before = handle.count('c');
    {
      client peer(service.port(index));
      EXPECT_EQ(peer.read_exactly(5), "hello");
      peer.write_text("ping");
      ASSERT_TRUE(handle.wait_count('d', static_cast<size_t>(index + 1)));
    }
    ASSERT_TRUE(handle.wait_count('c', before + 1));
    auto all = handle.events();
    std::vector<event> mine;
    uint32_t id = 0;
    // Connections are served one after another, so the last accept is this round's.
    for (const auto& e : all)
      if (e.kind == 'a') id = e.id;
    for (const auto& e : all)
      if (e.id == id) mine.push_back(e);
    ids[index] = id;
    ASSERT_GE(mine.size(), 3u);
    EXPECT_EQ(mine.front().kind, 'a');
    EXPECT_EQ(mine.front().port, service.port(index));
    EXPECT_EQ(mine.back().kind, 'c');
    EXPECT_EQ(handle.data_of(id), "ping");
    // With accept first and close last, the second event of the connection must be its data.
    const event& data = mine[1];
    EXPECT_EQ(data.kind, 'd');
    EXPECT_EQ(data.words[tcp_word::event_type], tcp_event::data);
    EXPECT_EQ(data.words[tcp_word::connection_id], id);
    EXPECT_EQ(data.words[tcp_word::peer_address], 0x7f000001u);
    EXPECT_EQ(data.words[tcp_word::local_address], 0x7f000001u);
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(service.connection_count(), 0u);
}

// connection_id_step returns the counter rounded up to an even number of at least 100 and leaves
// the counter one past that id. 101 gives 102 and 103; 0 and 99 give 100 and 101. The largest odd
// 32-bit value has no even successor, so it wraps back to 100. In the second half, six connections
// spread over two services get six distinct even ids, so both draw from one counter.
TEST(tcp_service, connection_ids_are_even_from_100_and_shared_by_all_servers) {
  struct step_case {
    uint32_t counter;
    uint32_t id;
    uint32_t next;
  };
  const step_case steps[] = {
      {100, 100, 101}, {101, 102, 103}, {0, 100, 101}, {99, 100, 101}, {4294967294u, 4294967294u, 4294967295u},
      {4294967295u, 100, 101},
  };
  for (const auto& c : steps) {
    uint32_t counter = c.counter;
    EXPECT_EQ(connection_id_step(counter), c.id) << c.counter;
    EXPECT_EQ(counter, c.next) << c.counter;
  }

  recorder handles[2];
  accept_service services[2];
  std::vector<std::unique_ptr<client>> peers;
  for (int s = 0; s < 2; ++s) {
    services[s].set_handle(&handles[s]);
    ASSERT_TRUE(services[s].start(0, 0));
  }
  // i % 2 alternates between the listeners, three clients each, matching the three accepts awaited
  // per recorder.
  for (int i = 0; i < 6; ++i) peers.push_back(std::make_unique<client>(services[i % 2].port(0)));
  std::set<uint32_t> ids;
  for (auto& handle : handles) {
    ASSERT_TRUE(handle.wait_count('a', 3));
    for (const auto& e : handle.events()) ids.insert(e.id);
  }
  EXPECT_EQ(ids.size(), 6u);
  for (uint32_t id : ids) {
    EXPECT_EQ(id % 2, 0u) << id;
    EXPECT_GE(id, 100u);
  }
}

// send_pieces_close queues a 300,000-byte reply and asks for a close once it is sent. The peer
// must read all of it and then end-of-file within two seconds, and the service must report the
// close.
TEST(tcp_service, close_after_send_writes_everything_then_closes_when_idle) {
  threshold_scope threshold(5000);  // the shipped default
  tcp_limits limits;
  limits.close_after_send_idle_ms = 200;
  recorder handle;
  accept_service service(limits);
  service.set_handle(&handle);
  ASSERT_TRUE(service.start(0, 0));

  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string body(300000, 'b');
  client closing(service.port(0));
  uint32_t id = first_id(handle);
  EXPECT_TRUE(service.send_pieces_close(id, head.data(), head.size(), body.data(), body.size()));
  std::string got;
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(closing.read_to_end(got));
  EXPECT_EQ(got, head + body);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(handle.wait_count('c', 1));

  // Without the request the connection stays open; close() ends it from outside.
  client staying(service.port(0));
  ASSERT_TRUE(handle.wait_count('a', 2));
  // The first connection has closed and nothing else happens after the second accept, so the
  // newest event is that accept.
  uint32_t second = handle.events().back().id;
  EXPECT_TRUE(service.send_pieces(second, "x", 1));
  staying.set_receive_limit(600ms);
  // One byte arrives, then the 600 ms receive limit ends the read; the connection is still open.
  EXPECT_EQ(staying.read_exactly(2), "x");  // times out after the one byte
  service.close(second);
  std::string rest;
  EXPECT_TRUE(staying.read_to_end(rest));
  EXPECT_TRUE(handle.wait_count('c', 2));
  service.close(12345);  // unknown ids are ignored
  service.close_all();
}

// Each row fills the queue of a client that reads nothing and then calls end_after_send. The peer
// must get exactly the accepted bytes, followed promptly by end-of-file. One row reaches the byte
// limit with a 6 MiB record against 256 KiB; another offers eight 1 MiB records against a
// threshold of 3.
TEST(tcp_service, end_after_send_writes_everything_then_ends_at_once) {
  // The end is never refused by the queue's limits: a reply over them still
  // arrives whole, then end-of-file.
  struct end_case {
    const char* name;
    uint32_t threshold;
    size_t byte_limit;
    size_t records;  // offered; those past the limits are refused
    size_t record_size;
    bool over_limits;  // the queue is over its limits when the end is asked for
  };
  const end_case cases[] = {
      {"a reply within the limits", 5000, 4u << 20, 1, 300000, false},
      {"more bytes queued than the byte limit", 5000, 256u << 10, 1, 6u << 20, true},
      {"as many records queued as the count limit takes", 3, 64u << 20, 8, 1u << 20, true},
  };
  for (const end_case& c : cases) {
    threshold_scope threshold(c.threshold);
    tcp_limits limits;
    limits.end_quiet_ms = 300;
    limits.send_queue_bytes = c.byte_limit;
    recorder handle;
    accept_service service(limits);
    service.set_handle(&handle);
    ASSERT_TRUE(service.start(0, 0));
    // The small receive buffer keeps most of the reply in the service's queue until the client
    // starts reading.
    client ending(service.port(0), 4096);  // reads nothing until the end is asked for
    uint32_t id = first_id(handle);
    std::string expected;
    for (size_t i = 0; i < c.records; ++i) {
      std::string body(c.record_size, static_cast<char>('a' + i));
      // Only records the service accepted are added to the expected stream.
      if (service.send_pieces(id, body.data(), body.size())) expected += body;
    }
    size_t records = 0, bytes = 0;
    ASSERT_TRUE(service.send_queue_load(id, records, bytes)) << c.name;
    // Confirms the row produced the queue state it is named for before the end is requested.
    EXPECT_EQ(records > c.threshold || bytes > c.byte_limit, c.over_limits)
        << c.name << ": " << records << " records, " << bytes << " bytes queued";
    service.end_after_send(id);
    ending.write_text("late bytes");  // the peer may still send meanwhile
    std::string got;
    std::chrono::steady_clock::time_point last_byte;
    EXPECT_TRUE(ending.read_to_end(got, &last_byte)) << c.name;
    // The last bytes arrived less than a second before end-of-file, so the end followed the reply
    // closely.
    EXPECT_LT(std::chrono::steady_clock::now() - last_byte, 1s) << c.name << ": no end-of-file after the reply";
    EXPECT_EQ(got.size(), expected.size()) << c.name;
    // Compared with == so a mismatch of megabytes prints only the case name.
    EXPECT_TRUE(got == expected) << c.name;
    EXPECT_TRUE(handle.wait_count('c', 1)) << c.name;
  }
}

// After the end what the peer still sends is read and dropped, so a client
// that sends its whole body before it reads finds the reply, not a reset:
// the connection lasts until the peer ends, until it has been silent for the
// quiet time, or, for one that trickles, until the linger's end.
TEST(tcp_service, an_ended_connection_drains_the_peer_until_its_end_its_silence_or_the_linger) {
  using clock = std::chrono::steady_clock;
  // How the ended connection must finally close in each row: after the peer's own end, after its
  // silence, or at the linger limit.
  enum ends { by_the_peer, by_silence, at_the_linger };
  struct peer_case {
    const char* name;
    uint32_t quiet_ms;
    uint32_t linger_ms;
    std::chrono::milliseconds sends_for;  // after the end; 0: sends nothing
    std::chrono::milliseconds gap;        // between its writes
    ends ended;
  };
  // Row one sends for 3 s with 5 ms gaps against a 1.5 s quiet time, so silence never ends it. Row
  // two sends nothing and must close at its 300 ms quiet time. Row three sends every 50 ms, well
  // within its 2 s quiet time, for up to a minute, so only its 3 s linger ends it.
  const peer_case cases[] = {
      {"a body still arriving past the quiet time", 1500, 60000, 3000ms, 5ms, by_the_peer},
      {"a peer that sends nothing", 300, 60000, 0ms, 0ms, by_silence},
      {"a peer that trickles", 2000, 3000, 60000ms, 50ms, at_the_linger},
  };
  for (const peer_case& c : cases) {
    tcp_limits limits;
    limits.end_quiet_ms = c.quiet_ms;
    limits.end_linger_ms = c.linger_ms;
    recorder handle;
    accept_service service(limits);
    service.set_handle(&handle);
    ASSERT_TRUE(service.start(0, 0));
    client peer(service.port(0));
    uint32_t id = first_id(handle);
    ASSERT_TRUE(service.send_pieces(id, "reply", 5));
    clock::time_point ended_at = clock::now();  // the engine's end comes no earlier
    service.end_after_send(id);
    std::string got;  // the reply and its end come at once, whatever the peer still sends
    EXPECT_TRUE(peer.read_to_end(got)) << c.name;
    EXPECT_EQ(got, "reply") << c.name;
    // Already true when the row sends nothing, so the sender thread exits at once.
    std::atomic<bool> done_sending{c.sends_for == 0ms};
    std::atomic<bool> send_failed{false};
    std::thread sender([&] {
      const std::string piece(1000, 'p');
      // Writes 1000-byte pieces at the row's gap until its time runs out, it is told to stop, or a
      // send fails.
      for (clock::time_point stop = clock::now() + c.sends_for; !done_sending && clock::now() < stop;) {
        if (::send(peer.fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) {
          send_failed = true;
          break;
        }
        std::this_thread::sleep_for(c.gap);
      }
      done_sending = true;
      // A half-close after the body is the peer's end that the first row waits for.
      if (c.ended == by_the_peer) shutdown(peer.fd, SHUT_WR);
    });
    // Whenever a look at the events surely came before the earliest allowed end, it finds none.
    clock::time_point earliest = ended_at + std::chrono::milliseconds(c.ended == by_silence ? c.quiet_ms : c.linger_ms);
    // Polls for the close in 20 ms waits for up to 30 s. A close counts as early if it is seen
    // while the row's reason to stay open still holds: for the first row the sender still sending,
    // for the others the time before the earliest allowed end.
    bool early = false, closed = false;
    for (clock::time_point limit = clock::now() + 30s; !closed && clock::now() < limit;) {
      closed = handle.wait_count('c', 1, 20ms);
      bool before = c.ended == by_the_peer ? !done_sending.load() : clock::now() < earliest;
      early = early || (closed && before);
    }
    // The trickler is left running after the close so its next send fails against the closed
    // connection; the other rows are stopped here.
    if (!closed || c.ended != at_the_linger) done_sending = true;  // a trickler goes on until its send fails
    sender.join();
    EXPECT_TRUE(closed) << c.name;
    EXPECT_FALSE(early) << c.name << ": the connection ended before its time";
    // Only the row that ends at the linger must see a failed send.
    EXPECT_EQ(send_failed.load(), c.ended == at_the_linger) << c.name;
  }
}

// A client that shuts its sending side after its request (nc, socat) gets the
// whole reply, then the end at once; a request cut by the end goes with the
// connection; a connection the server keeps still gets what it sends, until a
// reset ends it.
TEST(tcp_service, a_peer_that_ends_its_sending_side_gets_its_reply_then_the_end) {
  // Each row writes a request and at once shuts the client's sending side, then expects the reply,
  // end-of-file and the event order accept, data, peer end, close. Replies are 1000 bytes or 3 MiB
  // against a 64 KiB send queue; the partial "GE" gets none. The kept row reads its reply and
  // still receives a later send. It closes only when the client resets.
  struct end_case {
    const char* name;
    std::string request;  // whole with its '\n'
    size_t reply;
    bool kept;  // as a stream the server goes on sending
  };
  const end_case cases[] = {
      {"a small reply", "GET\n", 1000, false},
      {"a reply larger than the send queue", "GET\n", 3u << 20, false},
      {"a partial request", "GE", 0, false},
      {"a kept connection, until the peer resets", "GET\n", 1000, true},
  };
  for (const end_case& c : cases) {
    tcp_limits limits;
    limits.send_queue_bytes = 64u << 10;
    recorder handle;
    handle.keep_at_peer_end = c.kept;
    accept_service service(limits);
    std::string reply(c.reply, '\0');
    // Bytes cycle through 23 letters, so a lost or repeated stretch makes the comparison fail.
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 23);
    // The reply is queued only once the peer's end waits behind the request.
    handle.received = [&](uint32_t id, const kord::shared_buffer& record) {
      // Only a record ending in '\n' is a whole request, so the partial row queues no reply.
      if (record.size() == 0 || record.data()[record.size() - 1] != '\n') return;
      // queued_event_bytes turns nonzero once the peer-end event waits behind this record; the
      // loop gives up after five seconds.
      for (auto limit = std::chrono::steady_clock::now() + 5s;
           service.queued_event_bytes() == 0 && std::chrono::steady_clock::now() < limit;)
        std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(service.send_pieces(id, reply.data(), reply.size())) << c.name;
    };
    service.set_handle(&handle);
    ASSERT_TRUE(service.start(0, 0));
    // The 4096-byte receive buffer keeps most of a large reply in the service's queue while the
    // end is pending.
    client peer(service.port(0), 4096);
    uint32_t id = first_id(handle);
    peer.write_text(c.request);
    ASSERT_EQ(shutdown(peer.fd, SHUT_WR), 0);
    std::string got;
    if (c.kept) {
      got = peer.read_exactly(reply.size());
      ASSERT_TRUE(handle.wait_count('e', 1)) << c.name;
      EXPECT_TRUE(service.send_pieces(id, "live", 4)) << c.name;
      EXPECT_EQ(peer.read_exactly(4), "live") << c.name;
      EXPECT_EQ(handle.count('c'), 0u) << c.name;
      // An abortive close, which the service sees as a reset and must answer with its close event.
      peer.reset(true);
    } else {
      EXPECT_TRUE(peer.read_to_end(got)) << c.name << ": no end-of-file after the reply";
    }
    EXPECT_TRUE(got == reply) << c.name << ": " << got.size() << " of " << reply.size() << " bytes";
    ASSERT_TRUE(handle.wait_count('c', 1)) << c.name;
    // A send to a closed connection returns false.
    EXPECT_FALSE(service.send_pieces(id, "late", 4)) << c.name;
    std::string order;
    // Runs of one kind collapse into one letter, so several data events still read as a single
    // 'd'.
    for (const auto& e : handle.events())
      if (order.empty() || order.back() != e.kind) order += e.kind;
    EXPECT_EQ(order, "adec") << c.name;
  }
}

// Forty clients close right after connecting, every other one with a reset. Each connection must
// show only an accept and a close, apart from the peer-end event, and none may stay in the table.
TEST(tcp_service, peer_that_closes_at_once_leaves_no_entry) {
  recorder handle;
  accept_service service;
  service.set_handle(&handle);
  ASSERT_TRUE(service.start(0, 0));
  const size_t peers = 40;
  for (size_t i = 0; i < peers; ++i) {
    client peer(service.port(0));
    peer.reset(i % 2 == 0);  // half with a reset, half with a normal close
  }
  ASSERT_TRUE(handle.wait_count('c', peers));
  EXPECT_EQ(service.connection_count(), 0u);
  std::map<uint32_t, std::string> order;
  for (const auto& e : handle.events())
    if (e.kind != 'e') order[e.id] += e.kind;  // a normal close is the peer's end first
  EXPECT_EQ(order.size(), peers);
  for (const auto& entry : order) EXPECT_EQ(entry.second, "ac") << entry.first;
}

// Sends 100 records of 256 KiB to a client that reads nothing. The queue must stay bounded, and
// sends must return at once, dropping records rather than blocking. Row one limits by count: a
// threshold of 4 allows at most 5 queued records. Row two limits by bytes: 1 MiB holds 4 such
// records.
TEST(tcp_service, slow_reader_drops_by_count_and_by_bytes_without_blocking) {
  struct slow_case {
    const char* name;
    uint32_t threshold;
    size_t byte_limit;
    size_t max_records;
    size_t max_bytes;
  };
  const size_t record_size = 256 * 1024;
  const slow_case cases[] = {
      {"record threshold", 4, size_t{1} << 30, 5, 5 * record_size},
      {"byte cap", 5000, 1u << 20, 4, 1u << 20},
  };
  // The same record is offered on every send, so only the queue's handling varies.
  kord::shared_buffer record;
  ASSERT_TRUE(record.reserve(record_size));
  std::memset(record.data(), 'r', record_size);
  for (const auto& c : cases) {
    threshold_scope threshold(c.threshold);
    tcp_limits limits;
    limits.send_queue_bytes = c.byte_limit;
    recorder handle;
    accept_service service(limits);
    service.set_handle(&handle);
    ASSERT_TRUE(service.start(0, 0));
    client reader(service.port(0), 4096);  // never reads
    uint32_t id = first_id(handle);
    // The global counters are read as differences, since earlier sends in the process also count.
    const uint32_t sent_before = config.net_packet_sent, dropped_before = config.net_packet_dropped;
    size_t max_records = 0, max_bytes = 0, queued = 0;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
      // send returns a bool, added as 0 or 1, so queued counts the accepted records.
      queued += service.send(id, record);
      size_t records = 0, bytes = 0;
      ASSERT_TRUE(service.send_queue_load(id, records, bytes)) << c.name;
      max_records = std::max(max_records, records);
      max_bytes = std::max(max_bytes, bytes);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << c.name;
    EXPECT_LE(max_records, c.max_records) << c.name;
    EXPECT_LE(max_bytes, c.max_bytes) << c.name;
    EXPECT_LT(queued, 100u) << c.name;
    // Every send is counted once, as sent or as dropped, so the two differences sum to 100.
    EXPECT_EQ(config.net_packet_sent - sent_before, queued) << c.name;
    EXPECT_EQ(config.net_packet_dropped - dropped_before, 100u - queued) << c.name;
    // The dispatcher is free meanwhile: another connection is announced at once.
    client other(service.port(0));
    EXPECT_TRUE(handle.wait_count('a', 2, 1s)) << c.name;
  }
}

// The received hook parks the dispatcher on a gate, so no event is consumed while a client pushes
// 32 MiB. The service must stop reading the socket once about 64 KiB of events wait, which leaves
// the writer blocked in send. The queue's peak must stay within the bound plus 1024 bytes and
// exceed half of it. After the gate opens, every byte must arrive in order.
TEST(tcp_service, fast_sender_is_held_to_the_event_byte_bound) {
  tcp_limits limits;
  limits.event_queue_bytes = 64 * 1024;
  recorder handle;
  std::mutex gate_lock;
  std::condition_variable gate_changed;
  bool gate_open = false;
  auto open_gate = [&] {
    {
      std::lock_guard<std::mutex> hold(gate_lock);
      gate_open = true;
    }
    gate_changed.notify_all();
  };
  handle.received = [&](uint32_t, const kord::shared_buffer&) {
    std::unique_lock<std::mutex> hold(gate_lock);
    gate_changed.wait(hold, [&] { return gate_open; });
  };
  accept_service service(limits);
  struct gate_guard {
    std::function<void()> open;
    ~gate_guard() { open(); }
  } guard{open_gate};  // the dispatcher must not stay parked if the test stops early
  service.set_handle(&handle);
  ASSERT_TRUE(service.start(0, 0));

  const size_t total = 32u << 20;
  std::string pattern(total, '\0');
  // The pattern repeats every 251 bytes, which does not divide 64 KiB, so a lost or repeated chunk
  // shifts it and shows up in the comparison.
  for (size_t i = 0; i < total; ++i) pattern[i] = static_cast<char>(i % 251);
  client sender(service.port(0));
  std::atomic<bool> finished{false};
  std::thread writer([&] {
    size_t done = 0;
    while (done < total) {
      ssize_t n = ::send(sender.fd, pattern.data() + done, std::min<size_t>(65536, total - done), MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    finished = true;
  });
  size_t highest = 0;
  // About 100 samples over half a second while the writer presses.
  for (int i = 0; i < 100; ++i) {
    highest = std::max(highest, service.queued_event_bytes());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(highest, limits.event_queue_bytes + 1024);
  EXPECT_GT(highest, limits.event_queue_bytes / 2);
  // 32 MiB is far more than socket buffers hold, so a finished writer means the service went on
  // reading.
  EXPECT_FALSE(finished) << "the sender was never held back";
  open_gate();
  writer.join();
  uint32_t id = first_id(handle);
  sender.reset();
  // Closing the client ends the stream; 20 s leaves room to deliver 32 MiB of events.
  ASSERT_TRUE(handle.wait_count('c', 1, 20s));
  EXPECT_TRUE(handle.data_of(id) == pattern) << "data lost or reordered";
}

// Six clients connect to a service capped at three. Three of them must see end-of-file or a reset
// within 300 ms, and only three accepts may be reported.
TEST(tcp_service, connections_beyond_the_cap_are_refused) {
  tcp_limits limits;
  limits.max_connections = 3;
  recorder handle;
  accept_service service(limits);
  service.set_handle(&handle);
  ASSERT_TRUE(service.start(0, 0));
  std::vector<std::unique_ptr<client>> peers;
  for (int i = 0; i < 6; ++i) peers.push_back(std::make_unique<client>(service.port(0)));
  ASSERT_TRUE(handle.wait_count('a', 3));
  int refused = 0;
  for (auto& peer : peers) {
    peer->set_receive_limit(300ms);
    char byte;
    ssize_t r = recv(peer->fd, &byte, 1, 0);
    refused += r == 0 || (r < 0 && errno == ECONNRESET);
  }
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(service.connection_count(), 3u);
  EXPECT_EQ(handle.count('a'), 3u);
}

namespace {

// Thread creation and accept() fail on demand, as the system can make them.
class failing_service : public accept_service {
 public:
  // How many of the next thread launches throw.
  std::atomic<int> thread_failures{0};
  // While set, every accept attempt fails with EMFILE and is counted.
  std::atomic<bool> accept_fails{false};
  std::atomic<int> accept_calls{0};
  // Stops while the overrides and counters still exist. The base destructor runs after this
  // class's members are gone, and virtual calls made during it reach only the base versions.
  ~failing_service() override { stop(); }

 protected:
  int accept_connection(int listen_fd) override {
    if (!accept_fails) return accept_service::accept_connection(listen_fd);
    ++accept_calls;
    errno = EMFILE;
    return -1;
  }
  void launch_connection_thread(const std::function<void()>& body) override {
    if (thread_failures > 0) {
      --thread_failures;
      // Throws std::system_error, as std::thread does when the system cannot create a thread.
      throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    }
    accept_service::launch_connection_thread(body);
  }
};

}  // namespace

// The first connection's thread launch throws. The service must close that socket, so the client
// reads end-of-file, and must keep no entry or accept event. The next connection is served
// normally.
TEST(tcp_service, failed_connection_thread_closes_the_socket_and_leaves_no_entry) {
  recorder handle;
  failing_service service;
  service.thread_failures = 1;
  service.set_handle(&handle);
  ASSERT_TRUE(service.start(0, 0));
  client refused(service.port(0));
  std::string rest;
  EXPECT_TRUE(refused.read_to_end(rest));
  EXPECT_EQ(service.connection_count(), 0u);
  client accepted(service.port(0));
  ASSERT_TRUE(handle.wait_count('a', 1));
  EXPECT_EQ(handle.count('a'), 1u);
  EXPECT_EQ(service.connection_count(), 1u);
}

// With accept failing, half a second may see at most ten attempts, so the listener waits between
// failures instead of looping on the pending client. Once accepts succeed, the pending client is
// served. stop must return within a second even while the listener is backing off.
TEST(tcp_service, accept_errors_back_off_instead_of_spinning) {
  recorder handle;
  failing_service service;
  service.accept_fails = true;
  service.set_handle(&handle);
  ASSERT_TRUE(service.start(0, 0));
  client waiting(service.port(0));
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(service.accept_calls.load(), 1);
  EXPECT_LE(service.accept_calls.load(), 10);
  service.accept_fails = false;
  EXPECT_TRUE(handle.wait_count('a', 1, 2s));
  auto started = std::chrono::steady_clock::now();
  service.accept_fails = true;
  service.stop();  // stops promptly while backing off
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// Walks /proc/self/fd for sockets bound to the service's port: the listening one and the accepted
// one, since the client's end has its own ephemeral port. Both must be close-on-exec, and the
// listener must have SO_REUSEADDR. A new service must then bind the same port while the old
// connection sits in TIME_WAIT.
TEST(tcp_service, sockets_are_close_on_exec_and_the_port_is_reusable_at_once) {
  int32_t port;
  {
    recorder handle;
    accept_service service;
    service.set_handle(&handle);
    ASSERT_TRUE(service.start(0, 0));
    port = service.port(0);
    client peer(port);
    ASSERT_TRUE(handle.wait_count('a', 1));
    int checked = 0;
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (dirent* entry = readdir(fds)) {
      int fd = atoi(entry->d_name);
      struct stat info;
      sockaddr_in address{};
      socklen_t length = sizeof address;
      // Skips "." and "..", every descriptor that is not a socket (the directory stream's own
      // among them), and any socket not bound to the service's IPv4 port.
      if (entry->d_name[0] == '.' || fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode) ||
          getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET ||
          ntohs(address.sin_port) != port)
        continue;
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
      int listening = 0, reuse = 0;
      length = sizeof listening;
      getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
      length = sizeof reuse;
      getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &length);
      if (listening) {
        EXPECT_TRUE(reuse);
      }
      ++checked;
    }
    closedir(fds);
    EXPECT_EQ(checked, 2);  // the listening and the accepted socket
    // The server closes first, so its side of the connection lingers in TIME_WAIT.
    service.close_all();
    std::string rest;
    EXPECT_TRUE(peer.read_to_end(rest));
    ASSERT_TRUE(handle.wait_count('c', 1));
  }
  recorder handle;
  accept_service again;
  again.set_handle(&handle);
  EXPECT_TRUE(again.start(port, 0));
}

// After more than a second of silence, a record must reach the peer within 300 ms, so a send wakes
// the writer at once. A batch of 80 records plus an empty one must arrive whole and in order. A
// group send reaches the known id and passes over the unknown one.
TEST(tcp_service, records_wake_a_quiet_connection_and_batches_keep_their_order) {
  threshold_scope threshold(5000);  // the shipped default
  recorder handle;
  accept_service service;
  service.set_handle(&handle);
  ASSERT_TRUE(service.start(0, 0));
  client peer(service.port(0));
  uint32_t id = first_id(handle);
  std::this_thread::sleep_for(1200ms);  // quiet for over a second

  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(service.send_pieces(id, "now", 3));
  EXPECT_EQ(peer.read_exactly(3), "now");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms);

  std::vector<kord::shared_buffer> frame;
  std::string expected;
  for (int i = 0; i < 80; ++i) {  // more records than one gathered write takes
    kord::shared_buffer packet;
    std::string text = "$" + std::to_string(i) + ";";
    // reserve gives the record its size, here the text's length, before the text is copied in.
    packet.reserve(static_cast<uint32_t>(text.size()));
    std::memcpy(packet.data(), text.data(), text.size());
    frame.push_back(packet);
    expected += text;
  }
  frame.push_back(kord::shared_buffer());  // an empty record is harmless
  EXPECT_TRUE(service.send_batch(id, frame));
  EXPECT_EQ(peer.read_exactly(expected.size()), expected);

  std::set<uint32_t> group = {id, 999999};
  // 999999 names no connection, so only the real one receives "g1g2".
  service.send_group(group, "g1", 2, "g2", 2);
  EXPECT_EQ(peer.read_exactly(4), "g1g2");
  EXPECT_FALSE(service.send(999999, frame[0]));
}

namespace {

// True when the server closed the client's connection within the limit.
bool closed_within(const client& c, std::chrono::milliseconds limit) {
  // Sets the client's receive limit for this read; the new limit stays on the socket afterwards.
  c.set_receive_limit(limit);
  char byte;
  ssize_t r = recv(c.fd, &byte, 1, 0);
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

bool still_open(const client& c) {
  char byte;
  // Non-blocking: EAGAIN means no data and no end-of-file, so the connection is open and idle.
  return recv(c.fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// A loopback connection from the given source address; -1 when it fails.
int connect_from(const char* source, int32_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, source, &address.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// With a 500 ms request limit: a silent client is closed; one that sends "0" has its limit lifted
// by the hook and stays open. One that sends a byte every 100 ms for a second stays open while it
// sends and is closed once it stops. Only the lifted one remains.
TEST(tcp_service, a_connection_ends_at_its_time_out_unless_the_server_lifts_or_re_arms_it) {
  tcp_limits limits;
  limits.request_ms = 500;
  recorder handle;
  accept_service service(limits);
  // "0" lifts the limit; anything else re-arms it, as a server does after a request.
  handle.received = [&](uint32_t id, const kord::shared_buffer& record) {
    service.set_timeout(id, record.size() == 1 && record.data()[0] == '0' ? 0 : 500);
  };
  service.set_handle(&handle);
  ASSERT_TRUE(service.start(0, 0));
  client silent(service.port(0)), lifted(service.port(0)), chatty(service.port(0));
  lifted.write_text("0");
  for (int i = 0; i < 10; ++i) {
    chatty.write_text("x");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(still_open(chatty)) << "closed although it kept sending";
  EXPECT_TRUE(closed_within(silent, 5s));
  EXPECT_TRUE(closed_within(chatty, 5s)) << "open although it went quiet";
  EXPECT_FALSE(closed_within(lifted, 1s)) << "closed although the server lifted its limit";
  EXPECT_EQ(service.connection_count(), 1u);
}

// A reply still being taken, from our queue or from the kernel's, holds off the
// server's time-out, which then counts from its last byte; a peer that takes
// nothing is dropped at the stall limit instead.
TEST(tcp_service, the_time_out_counts_from_the_last_byte_the_peer_took) {
  using clock = std::chrono::steady_clock;
  // A reply is read slowly over 2 s or 1.2 s, far past the 300 ms idle limit set right after it,
  // and must not be cut while more than 64 KiB remains unread; once read, the idle limit closes
  // it. A reply never read must be kept until the 1.5 s stall limit.
  const auto stall = 1500ms;
  tcp_limits limits;
  limits.send_stall_ms = static_cast<uint32_t>(stall.count());
  // What the kernel takes of a reply to a peer that reads nothing: the rows
  // are sized by it, not by a guess at this machine's buffers.
  // A started engine and one client of it whose receive buffer is small.
  struct one_peer {
    // A running service with one client whose receive buffer is 4096 bytes; id is that client's
    // connection.
    recorder handle;
    accept_service service;
    std::unique_ptr<client> peer;
    uint32_t id = 0;
    explicit one_peer(const tcp_limits& limits) : service(limits) {
      service.set_handle(&handle);
      EXPECT_TRUE(service.start(0, 0));
      peer = std::make_unique<client>(service.port(0), 4096);
      id = first_id(handle);
    }
  };
  // Bytes the kernel takes from a reply the peer never reads, measured as 4 MiB offered minus what
  // stays in the queue.
  size_t kernel_share = 0;
  {
    one_peer probing(limits);
    accept_service& service = probing.service;
    const uint32_t id = probing.id;
    // In records of 64 KiB: the queue counts a record it has begun as whole.
    std::vector<kord::shared_buffer> probe(64);
    for (auto& record : probe) {
      ASSERT_TRUE(record.reserve(64u << 10));
      std::memset(record.data(), 'p', record.size());
    }
    ASSERT_TRUE(service.send_batch(id, probe));
    size_t records = 0, bytes = 0;
    ASSERT_TRUE(service.send_queue_load(id, records, bytes));
    // For example, if 3 MiB stayed queued, the kernel share is 1 MiB.
    kernel_share = probe.size() * (64u << 10) - bytes;
  }
  // At least 128 KiB keeps the half-share replies at 64 KiB or more.
  ASSERT_GE(kernel_share, 128u << 10) << "the kernel takes too little for the kernel's rows";
  struct reply_case {
    const char* name;
    size_t size;
    std::chrono::milliseconds read_for;  // paced over this long; 0: never read
    bool queued;                         // more than the kernel takes: our queue holds the rest
  };
  // Replies larger than the share leave records queued, and half of it is taken entirely by the
  // kernel; each row's queued flag is checked against the queue before reading.
  const reply_case cases[] = {
      {"a large reply read slowly", kernel_share + (4u << 20), 2000ms, true},
      {"a reply only the kernel holds, read slowly", kernel_share / 2, 1200ms, false},
      {"a large reply never read", kernel_share + (4u << 20), 0ms, true},
      {"a reply only the kernel holds, never read", kernel_share / 2, 0ms, false},
  };
  for (const reply_case& c : cases) {
    one_peer served(limits);
    recorder& handle = served.handle;
    accept_service& service = served.service;
    const client& peer = *served.peer;
    const uint32_t id = served.id;
    std::string reply(c.size, '\0');
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 23);
    clock::time_point sent_at = clock::now();
    ASSERT_TRUE(service.send_pieces(id, reply.data(), reply.size())) << c.name;
    // Shorter than the reading time, so a time-out counted from the send instead of the last byte
    // taken would cut the reply.
    service.set_timeout(id, 300);  // as a server arms its idle limit after a reply
    size_t records = 0, bytes = 0;
    ASSERT_TRUE(service.send_queue_load(id, records, bytes)) << c.name;
    ASSERT_EQ(records > 0, c.queued) << c.name << ": the kernel took another share than the case needs";
    if (c.read_for > 0ms) {
      std::string got;
      bool closed_early = false;
      char chunk[16384];
      while (got.size() < reply.size()) {
        // More than the client's buffer holds is left: the server still holds it.
        closed_early = closed_early || (reply.size() - got.size() > (64u << 10) && handle.count('c') > 0);
        ssize_t r = recv(peer.fd, chunk, sizeof chunk, 0);
        if (r <= 0) break;
        got.append(chunk, static_cast<size_t>(r));
        // Paces the reads so the share of read_for spent matches the share of bytes read: with
        // 2000 ms, half the reply read means one second after sent_at.
        std::this_thread::sleep_until(sent_at + c.read_for * static_cast<int64_t>(got.size()) /
                                                    static_cast<int64_t>(reply.size()));
      }
      EXPECT_FALSE(closed_early) << c.name << ": closed while the reply was being read";
      EXPECT_EQ(got.size(), reply.size()) << c.name;
      EXPECT_TRUE(got == reply) << c.name;
      EXPECT_TRUE(closed_within(peer, 5s)) << c.name << ": open although it went idle";
    } else {
      // A peer that reads nothing is closed, but not before the stall limit counted from the send.
      EXPECT_TRUE(handle.wait_count('c', 1, 10s)) << c.name << ": a peer that takes nothing is kept";
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - sent_at);
      EXPECT_GE(took.count(), stall.count()) << c.name << ": dropped before the stall limit";
    }
  }
}

TEST(tcp_service, one_peer_address_holds_at_most_its_share_of_the_table) {
  tcp_limits limits;
  limits.max_connections = 8;
  limits.max_per_peer = 2;
  recorder handle;
  accept_service service(limits);
  service.set_handle(&handle);
  ASSERT_TRUE(service.start(0, 0));
  std::vector<std::unique_ptr<client>> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(std::make_unique<client>(service.port(0)));
  ASSERT_TRUE(handle.wait_count('a', 2));
  int refused = 0;
  for (auto& peer : peers) refused += closed_within(*peer, 300ms);
  EXPECT_EQ(refused, 2);
  // Another address of the same host is still served.
  int other = connect_from("127.0.0.2", service.port(0));
  ASSERT_GE(other, 0);
  EXPECT_TRUE(handle.wait_count('a', 3));
  ::close(other);
  // A freed place is taken again.
  for (auto& peer : peers)
    if (still_open(*peer)) {
      peer->reset();
      break;
    }
  ASSERT_TRUE(handle.wait_count('c', 2));
  client again(service.port(0));
  EXPECT_TRUE(handle.wait_count('a', 4));
  EXPECT_FALSE(closed_within(again, 300ms));
}

// 300 frames go into the queue of a client that reads nothing, each as a header record and a body
// record. The queue is large enough that nothing is dropped, and records must remain queued. Once
// the client reads, every frame must arrive whole and numbered in order.
TEST(tcp_service, a_viewer_whose_socket_is_full_gets_whole_frames_in_order_once_it_reads) {
  threshold_scope threshold(100000);
  tcp_limits limits;
  limits.send_queue_bytes = 64u << 20;
  limits.send_stall_ms = 20000;
  recorder handle;
  accept_service service(limits);
  service.set_handle(&handle);
  ASSERT_TRUE(service.start(0, 0));
  client viewer(service.port(0), 4096);
  uint32_t id = first_id(handle);
  // Frames of differing sizes, each a header (its number and length) and a body
  // of its number's byte, sent as two records as a per-viewer prefix would be.
  const int frames = 300;
  size_t total = 0;
  for (int n = 0; n < frames; ++n) {
    // Body lengths run from 1000 to 30,999 bytes. Frame 1 is 8919; frame 5 is 10,595, that is
    // 39,595 mod 30,000 plus 1000.
    uint32_t length = 1000 + static_cast<uint32_t>(n * 7919 % 30000);
    uint32_t head[2] = {static_cast<uint32_t>(n), length};
    kord::shared_buffer prefix, body;
    ASSERT_TRUE(prefix.reserve(sizeof head));
    std::memcpy(prefix.data(), head, sizeof head);
    ASSERT_TRUE(body.reserve(length));
    std::memset(body.data(), n & 0xFF, length);
    // Header and body go in one batch, so they must stay together in the stream.
    ASSERT_TRUE(service.send_batch(id, {prefix, body})) << "frame " << n;
    total += sizeof head + length;
  }
  size_t records = 0, bytes = 0;
  ASSERT_TRUE(service.send_queue_load(id, records, bytes));
  EXPECT_GT(records, 0u) << "the socket took everything: the test proves nothing";
  std::string all = viewer.read_exactly(total);
  ASSERT_EQ(all.size(), total);
  size_t at = 0;
  for (int n = 0; n < frames; ++n) {
    uint32_t head[2];
    std::memcpy(head, all.data() + at, sizeof head);
    ASSERT_EQ(head[0], static_cast<uint32_t>(n)) << "frame out of order";
    at += sizeof head;
    // Each body repeats the low byte of its frame number, so a byte mixed in from another frame
    // breaks the comparison.
    ASSERT_TRUE(all.compare(at, head[1], std::string(head[1], static_cast<char>(n & 0xFF))) == 0)
        << "frame " << n << " torn";
    at += head[1];
  }
}

// Each round closes a connection while another thread keeps sending to its id, then opens 40
// socket pairs that may take the freed descriptor number. None of them may receive a byte, so a
// send racing the close must never write to that number once it is released.
TEST(tcp_service, a_close_racing_a_write_never_writes_to_a_reused_descriptor) {
  threshold_scope threshold(100000);
  recorder handle;
  accept_service service;
  service.set_handle(&handle);
  ASSERT_TRUE(service.start(0, 0));
  for (int round = 0; round < 20; ++round) {
    auto viewer = std::make_unique<client>(service.port(0));
    ASSERT_TRUE(handle.wait_count('a', static_cast<size_t>(round + 1)));
    uint32_t id = handle.events().back().id;
    std::atomic<bool> sending{true};
    std::thread sender([&] {
      while (sending) service.send_pieces(id, "written after close?", 20);
    });
    std::this_thread::sleep_for(2ms);
    service.close(id);
    // Socket pairs take the freed descriptor numbers while the sender goes on.
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < 40; ++i) {
      int fds[2];
      // Non-blocking pairs, so the empty checks below return at once with an error.
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
      pairs.emplace_back(fds[0], fds[1]);
      std::this_thread::sleep_for(200us);
    }
    ASSERT_TRUE(handle.wait_count('c', static_cast<size_t>(round + 1)));
    // A few more milliseconds of sending after the close is reported widens the window in which a
    // stale write would land.
    std::this_thread::sleep_for(5ms);
    sending = false;
    sender.join();
    for (auto& pair : pairs) {
      char byte;
      EXPECT_LT(recv(pair.second, &byte, 1, MSG_DONTWAIT), 0) << "a write reached a reused descriptor";
      EXPECT_LT(recv(pair.first, &byte, 1, MSG_DONTWAIT), 0) << "a write reached a reused descriptor";
      ::close(pair.first);
      ::close(pair.second);
    }
  }
}
