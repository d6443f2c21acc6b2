#include "delivery/muxer_manager.h"

#include "delivery/fanout_fixture.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace fanout_test;
using namespace std::chrono_literals;

namespace {

const media_fixture::clip& clip() { return media_fixture::media(4); }

struct probe_script {
  std::mutex lock;
  std::condition_variable changed;
  bool block = false;        // probes wait until released
  bool answer = false;
  int calls = 0;
  std::set<std::thread::id> threads;
  std::vector<std::string> urls;

  static probe_script& instance() {
    static probe_script one;
    return one;
  }
  static bool probe(const char* url) {
    probe_script& p = instance();
    std::unique_lock<std::mutex> hold(p.lock);
    ++p.calls;
    p.urls.push_back(url);
    p.threads.insert(std::this_thread::get_id());
    p.changed.notify_all();
    p.changed.wait(hold, [&p] { return !p.block; });
    return p.answer;
  }
  void reset(bool blocking, bool reachable) {
    std::lock_guard<std::mutex> hold(lock);
    block = blocking;
    answer = reachable;
    calls = 0;
    threads.clear();
    urls.clear();
  }
  void release() {
    std::lock_guard<std::mutex> hold(lock);
    block = false;
    changed.notify_all();
  }
  bool wait_calls(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, limit, [&] { return calls >= n; });
  }
};

template <typename F>
std::chrono::milliseconds time_of(F&& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Continuity counters of every PID run without a gap (whole 188-byte packets).
bool continuous(const std::vector<uint8_t>& ts) {
  int last[8192];
  for (int& c : last) c = -1;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const uint8_t* p = &ts[at];
    if (p[0] != 0x47) return false;
    int pid = (p[1] & 0x1F) << 8 | p[2];
    if (pid == 0x1FFF || (p[3] & 0x10) == 0) continue;  // no payload: the counter stays
    int counter = p[3] & 0x0F;
    if (last[pid] >= 0 && counter != ((last[pid] + 1) & 0x0F)) return false;
    last[pid] = counter;
  }
  return true;
}

// A local TCP listener, and a connection to it whose far end counts what arrives.
class decoy_listener {
 public:
  decoy_listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 8);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~decoy_listener() { close(fd_); }
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class tcp_decoy {
 public:
  explicit tcp_decoy(const decoy_listener& listener) {
    near_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = decoy_listener::loopback(listener.port());
    connect(near_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    far_ = accept(listener.fd(), nullptr, nullptr);
  }
  ~tcp_decoy() {
    close(near_);
    close(far_);
  }
  int bytes_received() const {
    int available = 0;
    ioctl(far_, FIONREAD, &available);
    return available;
  }

 private:
  int near_ = -1;
  int far_ = -1;
};

}  // namespace

TEST(muxer_manager, publishing_url_and_output_type_follow_the_settings) {
  struct row {
    uint32_t rtmp_enable, publish_enable;
    const char* rtmp_uri;
    const char* publish_uri;
    std::string url;
    int type;
  } rows[] = {
      {1, 0, "/s1", "", "rtmp://127.0.0.1/live/s1", 3},
      {1, 0, "s1", "", "rtmp://127.0.0.1/lives1", 3},  // no separator is added
      {0, 1, "/s1", "rtmp://example.invalid/app/key", "rtmp://example.invalid/app/key", 3},
      {0, 1, "/s1", "RTSP://example.invalid/push", "RTSP://example.invalid/push", 7},
      {0, 1, "/s1", "rtsp://example.invalid:8554/push", "rtsp://example.invalid:8554/push", 7},
  };
  settings_guard guard;
  set_push_probe([](const char*) { return false; });
  for (const row& r : rows) {
    stream_config& st = clip_stream(3);
    st.rtmp_enable = r.rtmp_enable;
    st.rtmp_publish_enable = r.publish_enable;
    st.rtmp_uri = r.rtmp_uri;
    st.rtmp_publish_uri = r.publish_uri;
    setup(3);
    EXPECT_EQ(muxer_manager::instance().slot(output_rtmp, 3).url(), r.url) << r.rtmp_uri << " " << r.publish_uri;
    EXPECT_EQ(muxer_manager::instance().publish_output_type(3), r.type) << r.publish_uri;
    EXPECT_EQ(muxer_manager::instance().push_status(3), -1);
    muxer_manager::instance().stop_stream(1, 1);
  }
}

TEST(muxer_manager, output_audio_codecs_follow_the_group_settings) {
  struct row {
    uint32_t aenc_codec, rtsp_g711, rtsp_g711_mu;
    int ts, flv, rtmp, rtp_audio;
  } rows[] = {
      {0, 0, 0, 0, 0, 0, 0},     {4, 0, 0, 4, 4, 4, 4},     {6, 0, 0, 6, 1, 1, 6},
      {7, 0, 0, 7, 1, 1, 7},     {10, 0, 0, 10, 1, 1, 10},  {0, 1, 0, 0, 0, 0, 8},
      {0, 1, 1, 0, 0, 0, 9},
  };
  settings_guard guard;
  muxer_manager& manager = muxer_manager::instance();
  for (const row& r : rows) {
    clip_stream(4);
    config.group[2].aenc_codec = r.aenc_codec;
    config.group[2].rtsp_g711 = r.rtsp_g711;
    config.group[2].rtsp_g711_mu = r.rtsp_g711_mu;
    setup(4);
    EXPECT_EQ(manager.slot(output_ts, 4).audio_codec(), r.ts) << "codec " << r.aenc_codec;
    EXPECT_EQ(manager.slot(output_hls, 4).audio_codec(), r.ts) << "codec " << r.aenc_codec;
    EXPECT_EQ(manager.slot(output_flv, 4).audio_codec(), r.flv) << "codec " << r.aenc_codec;
    EXPECT_EQ(manager.slot(output_rtmp, 4).audio_codec(), r.rtmp) << "codec " << r.aenc_codec;
    EXPECT_EQ(manager.slot(output_rtp_audio, 4).audio_codec(), r.rtp_audio) << "codec " << r.aenc_codec;
    manager.stop_stream(2, 0);
  }
}

TEST(muxer_manager, multicast_carries_whole_ts_packets_in_udp_or_in_rtp) {
  for (uint32_t rtp : {0u, 1u}) {
    settings_guard guard;
    udp_receiver receiver;
    clip_stream(0);
    multicast_to(0, receiver);
    config.rtp_multicast = rtp;
    setup(0);
    deliver_clip(0, clip());
    muxer_manager::instance().stop_stream(0, 0);
    auto datagrams = receiver.drain();
    if (rtp) {  // sender reports share the address
      datagrams.erase(std::remove_if(datagrams.begin(), datagrams.end(),
                                     [](const auto& d) { return output_test::read_rtp(d).rtcp; }),
                      datagrams.end());
    }
    ASSERT_GT(datagrams.size(), 10u) << "rtp_multicast " << rtp;
    size_t header = rtp ? 12 : 0;
    for (const auto& d : datagrams) {
      ASSERT_GT(d.size(), header);
      EXPECT_EQ((d.size() - header) % 188, 0u) << "rtp_multicast " << rtp;
      EXPECT_EQ(d[header], 0x47);
      if (rtp) {
        EXPECT_EQ(output_test::read_rtp(d).payload_type, 33);
      } else {
        EXPECT_LE(d.size(), 7u * 188);
      }
    }
    std::vector<uint8_t> ts = joined(datagrams, header);
    EXPECT_TRUE(continuous(ts)) << "rtp_multicast " << rtp;
    media_fixture::demuxed found = media_fixture::demux_bytes(ts, "mpegts");
    ASSERT_TRUE(found.find(AVMEDIA_TYPE_VIDEO)) << "rtp_multicast " << rtp;
    ASSERT_TRUE(found.find(AVMEDIA_TYPE_AUDIO)) << "rtp_multicast " << rtp;
    EXPECT_EQ(found.find(AVMEDIA_TYPE_VIDEO)->codec_id, AV_CODEC_ID_H264);
    EXPECT_EQ(found.find(AVMEDIA_TYPE_AUDIO)->codec_id, AV_CODEC_ID_AAC);
    EXPECT_GT(found.find(AVMEDIA_TYPE_AUDIO)->packets, 50);
  }
}

TEST(muxer_manager, udp_sockets_never_block_and_stop_closes_them) {
  settings_guard guard;
  udp_receiver receiver;
  clip_stream(5);
  multicast_to(5, receiver);
  setup(5);
  int fd = muxer_manager::instance().udp_descriptor(5);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  muxer_manager::instance().stop_stream(2, 1);
  EXPECT_EQ(muxer_manager::instance().udp_descriptor(5), -1);
}

TEST(muxer_manager, a_stuck_publishing_target_stalls_neither_delivery_nor_stop) {
  settings_guard guard;
  output_test::silent_server server;  // accepts the connection, never answers the handshake
  set_push_probe([](const char*) { return true; });
  stream_config& st = clip_stream(0);
  st.rtmp_publish_enable = 1;
  st.rtmp_publish_uri = "rtmp://owner:secretpass@127.0.0.1:" + std::to_string(server.port()) + "/live/secretkey";
  testing::internal::CaptureStdout();
  setup(0);
  std::this_thread::sleep_for(1500ms);  // the thread has probed and is stuck in the handshake
  std::chrono::milliseconds slowest(0);
  for (int round = 0; round < 3; ++round) {
    for (const auto& f : clip().frames)
      slowest = std::max(slowest, time_of([&] { deliver(0, f, round * 5000000ull); }));
  }
  EXPECT_LT(slowest.count(), 500);  // a wait on the stuck connection would take seconds
  EXPECT_EQ(muxer_manager::instance().rtmp_queue_size(0), rtmp_queue_limit);
  EXPECT_EQ(muxer_manager::instance().rtmp_threads_alive(0), 1);
  auto stop = time_of([] { muxer_manager::instance().stop_stream(0, 0); });
  EXPECT_LT(stop.count(), 2000);  // far below the 5 s network time-out
  EXPECT_EQ(muxer_manager::instance().rtmp_threads_alive(0), 0);
  EXPECT_EQ(muxer_manager::instance().rtmp_queue_size(0), 0u);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("secretpass"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("secretkey"), std::string::npos) << printed;
}

TEST(muxer_manager, a_publishing_thread_that_outlives_its_join_is_never_doubled) {
  settings_guard guard;
  probe_script& probe = probe_script::instance();
  probe.reset(true, false);
  set_push_probe(&probe_script::probe);
  muxer_manager& manager = muxer_manager::instance();
  manager.set_thread_join_limit(200ms);
  clip_stream(6).rtmp_enable = 1;
  setup(6);
  ASSERT_TRUE(probe.wait_calls(1, 3s));  // the thread is stuck in its probe
  testing::internal::CaptureStdout();
  manager.stop_stream(3, 0);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("muxer_manager.rtmp_thread.6 is running"), std::string::npos) << printed;
  EXPECT_EQ(manager.rtmp_threads_alive(6), 1);
  config.group[3].stream[0].rtmp_uri = "/again";
  setup(6);  // set up again while the old thread still runs: no second thread
  EXPECT_EQ(manager.rtmp_threads_alive(6), 1);
  probe.release();
  ASSERT_TRUE(probe.wait_calls(2, 3s));  // the same thread carries on with the new set-up
  {
    std::lock_guard<std::mutex> hold(probe.lock);
    EXPECT_EQ(probe.threads.size(), 1u);
    EXPECT_EQ(probe.urls.back(), "rtmp://127.0.0.1/live/again");  // the thread took the new config over
  }
  manager.set_thread_join_limit(5000ms);
  manager.stop_stream(3, 0);
  EXPECT_EQ(manager.rtmp_threads_alive(6), 0);
}

// Group 1 is stopped and set up again over and over on another thread while
// the main thread delivers to groups 0 and 1: group 0's multicast output loses
// nothing, and no datagram of group 1 ever lands on a descriptor the restart
// closed and that got reused (a TCP decoy takes the freed number each time).
TEST(muxer_manager, group_restarts_never_disturb_other_groups_nor_send_on_a_reused_descriptor) {
  settings_guard guard;
  udp_receiver steady, restarting;
  clip_stream(0);
  multicast_to(0, steady);
  clip_stream(2);
  multicast_to(2, restarting);
  muxer_manager& manager = muxer_manager::instance();
  setup(0);
  setup(2);
  decoy_listener decoy_server;
  std::atomic<bool> done{false};
  std::atomic<int> restarts{0};
  std::thread restarter([&] {
    while (!done) {
      manager.stop_group(1);
      tcp_decoy decoy(decoy_server);  // likely takes the number the stop freed
      std::this_thread::sleep_for(2ms);
      EXPECT_EQ(decoy.bytes_received(), 0) << "a send reached the decoy";
      manager.start_group(1);
      ++restarts;
      std::this_thread::sleep_for(5ms);
    }
  });
  std::chrono::milliseconds slowest(0);
  int rounds = 0;
  for (; rounds < 3 || restarts < 20; ++rounds) {
    for (const auto& f : clip().frames) {
      uint64_t shift = rounds * 5000000ull;
      slowest = std::max(slowest, time_of([&] { deliver(0, f, shift); }));
      if (!f.audio) deliver(2, f, shift);
    }
  }
  done = true;
  restarter.join();
  manager.stop_stream(0, 0);
  EXPECT_LT(slowest.count(), 500);
  std::vector<uint8_t> ts = joined(steady.drain());
  EXPECT_TRUE(continuous(ts));
  media_fixture::demuxed found = media_fixture::demux_bytes(ts, "mpegts");
  ASSERT_TRUE(found.find(AVMEDIA_TYPE_VIDEO));
  EXPECT_GE(found.find(AVMEDIA_TYPE_VIDEO)->packets, rounds * clip().video_frames - 2);
}
