#include "delivery/srt_muxer.h"

#include "core/config.h"
#include "delivery/fanout_fixture.h"
#include "delivery/muxer_manager.h"
#include "delivery/write_callbacks.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <srt/srt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int stream = 5;  // group 2, sub stream
const std::string good_key = "0123456789abcdef";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

sockaddr_in loopback(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// One libsrt socket of the far side.
struct srt_peer {
  SRTSOCKET sock = srt_create_socket();
  ~srt_peer() { srt_close(sock); }

  void set(SRT_SOCKOPT option, const std::string& text) {
    srt_setsockflag(sock, option, text.data(), static_cast<int>(text.size()));
  }
  void set_int(SRT_SOCKOPT option, int value) { srt_setsockflag(sock, option, &value, sizeof value); }

  // A caller to the device's listener.
  bool connect(int port, const std::string& key = "") {
    set_int(SRTO_RCVTIMEO, 2000);
    if (!key.empty()) set(SRTO_PASSPHRASE, key);
    sockaddr_in to = loopback(port);
    return srt_connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != SRT_ERROR;
  }
  // Size of the next message, -1 after 2 s without one.
  int receive(std::vector<uint8_t>* bytes = nullptr) {
    std::vector<uint8_t> room(1500);
    int got = srt_recvmsg(sock, reinterpret_cast<char*>(room.data()), static_cast<int>(room.size()));
    if (got > 0 && bytes) bytes->insert(bytes->end(), room.begin(), room.begin() + got);
    return got == SRT_ERROR ? -1 : got;
  }
  // Reads what has arrived so far; done once nothing more comes for 300 ms.
  void drain() {
    set_int(SRTO_RCVTIMEO, 300);
    while (receive() > 0) {}
    set_int(SRTO_RCVTIMEO, 2000);
  }
  int get_int(SRT_SOCKOPT option) const {
    int value = 0;
    int length = sizeof value;
    srt_getsockflag(sock, option, &value, &length);
    return value;
  }
};

// A listener of the far side for the publishing caller; port 0 picks a free one.
struct srt_far_listener : srt_peer {
  int port = 0;
  int poll = srt_epoll_create();
  explicit srt_far_listener(const std::string& key = "") {
    if (!key.empty()) set(SRTO_PASSPHRASE, key);
    sockaddr_in at = loopback(0);
    srt_bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at);
    srt_listen(sock, 1);
    int length = sizeof at;
    srt_getsockname(sock, reinterpret_cast<sockaddr*>(&at), &length);
    port = ntohs(at.sin_port);
    const int events = SRT_EPOLL_IN;
    srt_epoll_add_usock(poll, sock, &events);  // from now on, so no caller goes unseen
  }
  ~srt_far_listener() { srt_epoll_release(poll); }
  // The next caller; none after 5 s.
  SRTSOCKET accept() {
    SRT_EPOLL_EVENT ready[1];
    if (srt_epoll_uwait(poll, ready, 1, 5000) <= 0) return SRT_INVALID_SOCK;
    sockaddr_storage from{};
    int length = sizeof from;
    return srt_accept(sock, reinterpret_cast<sockaddr*>(&from), &length);
  }
};

// A UDP port that takes datagrams and never answers.
struct udp_blackhole {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  udp_blackhole() {
    sockaddr_in at = loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  }
  ~udp_blackhole() { close(fd); }
  int port() const {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    return ntohs(at.sin_port);
  }
};

std::string stream_id_of(SRTSOCKET sock) {
  char text[600] = "";
  int length = sizeof text;
  srt_getsockflag(sock, SRTO_STREAMID, text, &length);
  return std::string(text, static_cast<size_t>(length));
}

class SrtMuxer : public testing::Test {
 protected:
  void SetUp() override {
    srt_startup();
    config.srt_latency = 120;
    config.srt_max_bandwidth = 0;
    config.udp_ttl = 64;
    settings().srt_key_enable = 0;
    settings().srt_key = good_key;
  }
  void TearDown() override {
    config.srt_latency = saved_latency_;
    config.srt_max_bandwidth = saved_bandwidth_;
    config.udp_ttl = saved_ttl_;
    settings().srt_key_enable = saved_key_enable_;
    settings().srt_key = saved_key_;
    srt_cleanup();
  }
  static stream_config& settings() { return config.group[stream / 2].stream[stream % 2]; }
  void use_key(const std::string& key) {
    settings().srt_key_enable = 1;
    settings().srt_key = key;
  }
  // Waits until the muxer has accepted `count` clients. libsrt registers a
  // caller for incoming data a moment after its connect returns; a message
  // that comes sooner is lost until a later one reveals the gap, which a test
  // sending one message would take for a fault of the sender.
  static bool accepted(const srt_muxer& muxer, size_t count) {
    if (!eventually([&] { return muxer.client_count() == count; })) return false;
    std::this_thread::sleep_for(100ms);
    return true;
  }
  // A listening muxer on a free port.
  static int listen(srt_muxer& muxer) { return muxer.open(1, stream, nullptr, 0) == 0 ? muxer.local_port() : -1; }

 private:
  uint32_t saved_latency_ = config.srt_latency;
  uint32_t saved_bandwidth_ = config.srt_max_bandwidth;
  uint32_t saved_ttl_ = config.udp_ttl;
  uint32_t saved_key_enable_ = settings().srt_key_enable;
  std::string saved_key_ = settings().srt_key.str();
};

TEST(SrtPublishUri, TakesHostPortAndStreamIdAsTheDeviceDoes) {
  struct row {
    const char* uri;
    bool ok;
    const char* host;
    const char* port;
    const char* stream_id;
  } rows[] = {
      {"srt://10.0.0.1:9000", true, "10.0.0.1", "9000", ""},
      {"srt://host:1234?streamid=abc", true, "host", "1234", "abc"},
      {"srt://user:pw@host:1234/live/a?x=1&streamid=#!::r=a,m=publish&latency=5", true, "host", "1234",
       "#!::r=a,m=publish"},
      {"srt://host:1234/path?latency=20", true, "host", "1234", ""},
      {"srt://host:1234?streamid=", true, "host", "1234", ""},
      {"srt://host?streamid=x", false, "", "", ""},
      {"srt://:1234", false, "", "", ""},
      {"srt://host:", false, "", "", ""},
      {"rtmp://host:1234", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const row& r : rows) {
    srt_publish_target target;
    ASSERT_EQ(parse_srt_publish_uri(r.uri, target), r.ok) << r.uri;
    if (!r.ok) continue;
    EXPECT_EQ(target.host, r.host) << r.uri;
    EXPECT_EQ(target.port, r.port) << r.uri;
    EXPECT_EQ(target.stream_id, r.stream_id) << r.uri;
  }
}

TEST(SrtPublishUri, MessagesNeverShowUserInformationQueryOrStreamId) {
  struct row {
    const char* uri;
    const char* shown;
  } rows[] = {
      {"srt://host:9000", "srt://host:9000"},
      {"srt://user:secret@host:9000?streamid=id&passphrase=key", "srt://***@host:9000***"},
      {"srt://host:9000/streamid=id", "srt://host:9000/***"},
      {"udp://user@host:1?passphrase=key", "udp://***@host:1***"},
      {"user@host?streamid=a@b", "***@host***"},
  };
  for (const row& r : rows) EXPECT_EQ(redact_srt_uri(r.uri), r.shown) << r.uri;
}

TEST_F(SrtMuxer, ChunksAreCutInto1316ByteMessagesInOrder) {
  struct row {
    uint32_t length;
    std::vector<int> messages;
  } rows[] = {
      {0, {}}, {188, {188}}, {1316, {1316}}, {1317, {1316, 1}}, {3 * 1316 + 5, {1316, 1316, 1316, 5}},
  };
  srt_muxer muxer;
  int port = listen(muxer);
  ASSERT_GT(port, 0);
  srt_peer client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(accepted(muxer, 1));
  for (const row& r : rows) {
    std::vector<uint8_t> chunk = pattern(r.length);
    ASSERT_EQ(muxer.send(chunk.data(), r.length), 0);
    std::vector<uint8_t> got;
    for (int expected : r.messages) EXPECT_EQ(client.receive(&got), expected) << "chunk of " << r.length;
    EXPECT_EQ(got, chunk) << "chunk of " << r.length;
  }
}

TEST_F(SrtMuxer, ReportsNotOpenBeforeOpenAndAfterCloseAndZeroWithoutClients) {
  srt_muxer muxer;
  std::vector<uint8_t> chunk = pattern(188);
  EXPECT_EQ(muxer.send(chunk.data(), 188), -2);
  ASSERT_GT(listen(muxer), 0);
  EXPECT_EQ(muxer.send(chunk.data(), 188), 0);
  muxer.close();
  EXPECT_FALSE(muxer.listening());
  EXPECT_EQ(muxer.send(chunk.data(), 188), -2);
  EXPECT_EQ(muxer.status(), -1);
}

// libsrt takes 10 to 79 characters; an empty key it would take as "no
// encryption". Either way the stream must not go out in clear.
TEST_F(SrtMuxer, PassphraseLibsrtWouldRefuseFailsTheOpenOfBothModes) {
  struct row {
    size_t length;
    bool opens;
  } rows[] = {{0, false}, {9, false}, {10, true}, {79, true}, {80, false}};
  srt_far_listener far;
  for (const row& r : rows) {
    use_key(std::string(r.length, 'k'));
    srt_muxer listener;
    EXPECT_EQ(listener.open(1, stream, nullptr, 0) == 0, r.opens) << r.length << " characters";
    EXPECT_EQ(listener.listening(), r.opens) << r.length << " characters";
    if (r.opens) continue;  // the far side has no key: only the refusals can be checked here
    srt_muxer caller;
    std::string uri = "srt://127.0.0.1:" + std::to_string(far.port);
    EXPECT_EQ(caller.open(0, stream, uri.c_str(), 9000), -1) << r.length << " characters";
    EXPECT_FALSE(caller.caller_open()) << r.length << " characters";
  }
}

TEST_F(SrtMuxer, PassphraseListenerServesTheRightKeyOnlyAndEncrypts) {
  use_key(good_key);
  srt_muxer muxer;
  int port = listen(muxer);
  ASSERT_GT(port, 0);
  struct row {
    std::string key;
    bool accepted;
  } rows[] = {{"wrong-key-0123", false}, {"", false}, {good_key, true}};
  for (const row& r : rows) {
    srt_peer client;
    ASSERT_EQ(client.connect(port, r.key), r.accepted) << "key '" << r.key << "'";
    if (!r.accepted) continue;
    EXPECT_EQ(client.get_int(SRTO_KMSTATE), SRT_KM_S_SECURED);
    ASSERT_TRUE(accepted(muxer, 1));
    std::vector<uint8_t> chunk = pattern(376);
    ASSERT_EQ(muxer.send(chunk.data(), 376), 0);
    std::vector<uint8_t> got;
    EXPECT_EQ(client.receive(&got), 376);
    EXPECT_EQ(got, chunk);
  }
}

TEST_F(SrtMuxer, AClientThatGoesAwayIsDroppedAloneAndTheOthersKeepReceiving) {
  srt_muxer muxer;
  int port = listen(muxer);
  ASSERT_GT(port, 0);
  std::vector<std::unique_ptr<srt_peer>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<srt_peer>());
    ASSERT_TRUE(clients.back()->connect(port));
  }
  ASSERT_TRUE(accepted(muxer, 3));
  clients.erase(clients.begin() + 1);  // closes its socket
  std::vector<uint8_t> chunk = pattern(1316);
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(muxer.send(chunk.data(), 1316), 0);
    return muxer.client_count() == 2;
  }));
  EXPECT_TRUE(muxer.listening());
  for (auto& client : clients) client->drain();
  ASSERT_EQ(muxer.send(chunk.data(), 1316), 0);
  for (auto& client : clients) EXPECT_EQ(client->receive(), 1316);
}

// The listener sends on the delivery thread: a client that takes nothing must
// cost it no waiting, and only that client is given up.
TEST_F(SrtMuxer, AClientThatStopsReadingNeverBlocksTheSender) {
  srt_muxer muxer;
  int port = listen(muxer);
  ASSERT_GT(port, 0);
  srt_peer stuck;
  stuck.set_int(SRTO_FC, 32);  // its window closes after a few messages
  stuck.set_int(SRTO_RCVBUF, 32 * 1500);
  ASSERT_TRUE(stuck.connect(port));
  ASSERT_TRUE(accepted(muxer, 1));
  for (srt_muxer::socket_id sock : muxer.clients()) {
    bool blocking = true;
    int length = sizeof blocking;
    srt_getsockflag(sock, SRTO_SNDSYN, &blocking, &length);
    EXPECT_FALSE(blocking);
  }
  std::vector<uint8_t> chunk = pattern(43 * 188);
  auto slowest = 0ms;
  for (int i = 0; i < 3000 && muxer.client_count() == 1; ++i) {
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(muxer.send(chunk.data(), static_cast<uint32_t>(chunk.size())), 0);
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
  }
  // A send that waited on the stuck client would wait for ever; a loaded machine's pauses stay well below this.
  EXPECT_LT(slowest.count(), 1000);
  EXPECT_EQ(muxer.client_count(), 0u) << "the stuck client should have been given up";
  EXPECT_TRUE(muxer.listening());
}

// A message time-to-live of udp_ttl would be taken as milliseconds by libsrt
// and drop whatever waits longer than that behind a bandwidth limit.
TEST_F(SrtMuxer, MessagesWaitingBehindTheBandwidthLimitAreNotDropped) {
  config.srt_max_bandwidth = 200000;  // bytes per second: 100 messages take ~0.7 s
  srt_muxer muxer;
  int port = listen(muxer);
  ASSERT_GT(port, 0);
  srt_peer client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(accepted(muxer, 1));
  std::vector<uint8_t> chunk = pattern(100 * 1316);
  ASSERT_EQ(muxer.send(chunk.data(), static_cast<uint32_t>(chunk.size())), 0);
  std::vector<uint8_t> got;
  while (client.receive(&got) > 0 && got.size() < chunk.size()) {}
  EXPECT_EQ(got.size(), chunk.size());
  EXPECT_EQ(got, chunk);
}

TEST_F(SrtMuxer, ABusyPortIsRetriedOnlyAfterTheRetryDelay) {
  srt_muxer first;
  int port = listen(first);
  ASSERT_GT(port, 0);
  srt_muxer second;
  EXPECT_EQ(second.open(1, stream, nullptr, port), -1);
  first.close();
  auto failed = std::chrono::steady_clock::now();
  EXPECT_EQ(second.open(1, stream, nullptr, port), -1) << "retried at once";
  EXPECT_FALSE(second.listening());
  std::this_thread::sleep_until(failed + srt_listener_retry_delay + 50ms);
  EXPECT_EQ(second.open(1, stream, nullptr, port), 0);
  EXPECT_EQ(second.local_port(), port);
}

TEST_F(SrtMuxer, CallerPublishesWithTheStreamIdAndKeyOfItsUri) {
  use_key(good_key);
  srt_far_listener far(good_key);
  srt_muxer caller;
  std::string uri = "srt://user@127.0.0.1:" + std::to_string(far.port) + "/live?latency=9&streamid=#!::r=cam5&x=1";
  std::thread connect([&] { EXPECT_EQ(caller.open(0, stream, uri.c_str(), 9000), 0); });
  srt_peer accepted;
  srt_close(accepted.sock);
  accepted.sock = far.accept();
  connect.join();
  ASSERT_NE(accepted.sock, SRT_INVALID_SOCK);
  EXPECT_EQ(stream_id_of(accepted.sock), "#!::r=cam5");
  EXPECT_EQ(accepted.get_int(SRTO_KMSTATE), SRT_KM_S_SECURED);
  EXPECT_EQ(caller.status(), 0);
  std::vector<uint8_t> chunk = pattern(1500);
  ASSERT_EQ(caller.send(chunk.data(), 1500), 0);
  std::vector<uint8_t> got;
  accepted.set_int(SRTO_RCVTIMEO, 2000);
  while (got.size() < chunk.size() && accepted.receive(&got) > 0) {}
  EXPECT_EQ(got, chunk);
  caller.close();
  EXPECT_EQ(caller.status(), -1);
  EXPECT_EQ(caller.send(chunk.data(), 1500), -2);
}

TEST_F(SrtMuxer, CallerWithoutStreamIdOrReachablePeerFails) {
  srt_far_listener far;
  srt_muxer caller;
  std::string plain = "srt://127.0.0.1:" + std::to_string(far.port);
  std::thread connect([&] { EXPECT_EQ(caller.open(0, stream, plain.c_str(), 9000), 0); });
  srt_peer accepted;
  srt_close(accepted.sock);
  accepted.sock = far.accept();
  connect.join();
  EXPECT_EQ(stream_id_of(accepted.sock), "");
  for (const char* uri : {"rtmp://127.0.0.1:9000", "srt://127.0.0.1", "srt://127.0.0.1:no-such-service"}) {
    srt_muxer other;
    EXPECT_EQ(other.open(0, stream, uri, 9000), -1) << uri;
    EXPECT_EQ(other.status(), -1) << uri;
  }
}

// ---- the SRT outputs of the output manager

class SrtOutputs : public SrtMuxer {
 protected:
  void SetUp() override {
    SrtMuxer::SetUp();
    install_delivery_write_callbacks();  // the TS road as the program has it
  }
  static constexpr int index = 2;  // group 1, main stream
  static muxer_manager& manager() { return muxer_manager::instance(); }
  static stream_config& srt_stream() {
    stream_config& st = fanout_test::clip_stream(index);
    st.http_ts_enable = 1;
    return st;
  }
  static void deliver(int seconds) { fanout_test::deliver_clip(index, media_fixture::media(seconds)); }
  fanout_test::settings_guard guard_;
};

bool whole_ts(const std::vector<uint8_t>& bytes) {
  if (bytes.empty() || bytes.size() % 188 != 0) return false;
  for (size_t at = 0; at < bytes.size(); at += 188)
    if (bytes[at] != 0x47) return false;
  return true;
}

TEST_F(SrtOutputs, ListenerAndPublisherCarryTheStreamsTsAndStopEndsThem) {
  srt_far_listener far;
  stream_config& st = srt_stream();
  st.srt_enable = 1;
  st.srt_port = 0;  // a free port
  st.srt_publish_enable = 1;
  st.srt_publish_uri = "srt://127.0.0.1:" + std::to_string(far.port) + "?streamid=cam-2";
  fanout_test::setup(index);
  int port = manager().srt_listener(index).local_port();
  ASSERT_GT(port, 0);
  srt_peer viewer;
  ASSERT_TRUE(viewer.connect(port));
  ASSERT_TRUE(accepted(manager().srt_listener(index), 1));
  EXPECT_EQ(manager().srt_publish_status(index), -1) << "not connected before the first chunk";
  deliver(2);
  std::vector<uint8_t> viewed;
  while (viewer.receive(&viewed) > 0 && viewed.size() < 100 * 188) {}
  EXPECT_TRUE(whole_ts(viewed)) << viewed.size() << " bytes";
  srt_peer published;
  srt_close(published.sock);
  published.sock = far.accept();
  ASSERT_NE(published.sock, SRT_INVALID_SOCK);
  EXPECT_EQ(stream_id_of(published.sock), "cam-2");
  deliver(2);  // the first chunks went while the caller connected
  std::vector<uint8_t> sent;
  published.set_int(SRTO_RCVTIMEO, 2000);
  while (published.receive(&sent) > 0 && sent.size() < 100 * 188) {}
  EXPECT_TRUE(whole_ts(sent)) << sent.size() << " bytes";
  EXPECT_EQ(manager().srt_publish_status(index), 0);
  fanout_test::settings_guard::switch_off(st);
  manager().stop_stream(index / 2, index % 2);
  EXPECT_EQ(manager().srt_threads_alive(index), 0);
  EXPECT_FALSE(manager().srt_listener(index).listening());
  EXPECT_EQ(manager().srt_publish_status(index), -1);
  EXPECT_EQ(manager().srt_queue_size(index), 0u);
}

// A listener whose port is taken is retried about once a second, not at every chunk.
TEST_F(SrtOutputs, ABusyListenerPortIsNotReopenedAtEveryChunk) {
  srt_muxer holder;
  int port = listen(holder);
  ASSERT_GT(port, 0);
  stream_config& st = srt_stream();
  st.srt_enable = 1;
  st.srt_port = static_cast<uint32_t>(port);
  testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  fanout_test::setup(index);
  deliver(2);  // a hundred chunks or more
  auto took = std::chrono::steady_clock::now() - start;
  std::string printed = testing::internal::GetCapturedStdout();
  size_t attempts = 0;
  const std::string attempt = "srt_muxer::open";
  for (size_t at = printed.find(attempt); at != std::string::npos; at = printed.find(attempt, at + 1)) ++attempts;
  EXPECT_GE(attempts, 1u);
  EXPECT_LE(attempts, 1u + static_cast<size_t>(took / srt_listener_retry_delay)) << "in " << (took / 1ms) << " ms";
  holder.close();
  std::this_thread::sleep_for(srt_listener_retry_delay);
  deliver(1);
  EXPECT_TRUE(manager().srt_listener(index).listening()) << "the freed port is taken once the delay is over";
}

// A publishing thread stuck in a connect is reported and left alone; it ends by itself.
TEST_F(SrtOutputs, StopReportsAnSrtThreadThatDoesNotEndInTime) {
  udp_blackhole hole;  // a connect waits there for its time-out
  stream_config& st = srt_stream();
  st.srt_publish_enable = 1;
  st.srt_publish_uri = "srt://127.0.0.1:" + std::to_string(hole.port());
  manager().set_thread_join_limit(200ms);
  fanout_test::setup(index);
  deliver(1);  // the first chunk fails and starts the connect
  std::this_thread::sleep_for(300ms);
  testing::internal::CaptureStdout();
  manager().stop_stream(index / 2, index % 2);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("muxer_manager.srt_thread.2 is running"), std::string::npos) << printed;
  EXPECT_EQ(manager().srt_threads_alive(index), 1);
  EXPECT_TRUE(eventually([] { return manager().srt_threads_alive(index) == 0; }, 6000ms));
}

}  // namespace
