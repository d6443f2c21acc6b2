/*
 * Tests rtsp_manager over loopback. It listens on up to two TCP ports, binds a block of four UDP
 * ports from a first port upward, answers RTSP requests, and sends packets passed to
 * rtsp_send_packet to the sessions playing them. server_scope sets the config so stream 0 has URI
 * "/0" and a video SDP, starts the server on kernel-chosen ports and makes it the current manager.
 * Tests then drive DESCRIBE, SETUP, PLAY and TEARDOWN from rtsp_support::client. They check what
 * arrives at the client and what rtsp_play_count and user_count report.
 */
#include "delivery/rtsp_manager.h"

#include "core/config.h"
#include "delivery/rtsp_sessions.h"
#include "e2e/rtsp/rtsp_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rtsp_support::client;
using rtsp_support::rtp_packet;
using rtsp_support::udp_pair;

// One H264 video track on payload 96; set_stream_sdp gives it to stream 0 so DESCRIBE has media to
// answer with.
const char* muxer_video_sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";

// A started server that the delivery reaches, with stream 0 at "/0" (its RTP
// video output opened).
struct server_scope {
  rtsp_support::settings_scope settings;
  std::unique_ptr<rtsp_manager> server;
  int port = 0;
  // Every group's two streams get URI "/" plus g * 2 + s, so stream 0 is "/0"; authentication and
  // TS over RTSP are off. If start fails, port stays 0, which the tests catch with ASSERT_GT.
  explicit server_scope(const tcp_limits& limits = tcp_limits(), int32_t udp_first = rtsp_udp_first_port) {
    for (int g = 0; g < 8; ++g)
      for (int s = 0; s < 2; ++s) config.group[g].stream[s].rtsp_uri = "/" + std::to_string(g * 2 + s);
    config.httpts_password_enable = 0;
    config.ts_over_rtsp = 0;
    config.net_packet_drop_threshold = 5000;
    set_stream_sdp(0, 1, 0, muxer_video_sdp, static_cast<int>(strlen(muxer_video_sdp)));
    server = std::make_unique<rtsp_manager>(limits, rtsp_fanout_limits(), udp_first);
    if (server->start(0, 0) == 0) port = server->service().port(0);
    rtsp_manager::set_current(server.get());
  }
  // Polls up to 200 times at 10 ms, about two seconds, because the play table can change after the
  // client already has its reply.
  bool wait_playing(int stream, size_t count) {
    for (int i = 0; i < 200 && rtsp_play_count(stream) != count; ++i) std::this_thread::sleep_for(10ms);
    return rtsp_play_count(stream) == count;
  }
  bool wait_users(size_t count) {
    for (int i = 0; i < 200 && server->user_count() != count; ++i) std::this_thread::sleep_for(10ms);
    return server->user_count() == count;
  }
};

// Sends one frame on stream 0's video track: every packet shares the timestamp and only the last
// carries the marker. sequence advances in place, so five frames of four starting at 100 use 100
// to 119 and leave it at 120.
void send_frame(uint16_t& sequence, uint32_t timestamp, int packets, size_t size = 1000) {
  for (int k = 0; k < packets; ++k) {
    std::vector<uint8_t> p = rtp_packet(sequence++, timestamp, k == packets - 1, size);
    rtsp_send_packet(0, rtsp_track_video, p.data(), static_cast<int>(p.size()));
  }
}

// DESCRIBE precedes SETUP as a real client would send them. The SETUP reply is returned so the
// caller can check the granted channels.
std::string setup_interleaved(client& c) {
  c.request("DESCRIBE rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  return c.request("SETUP rtsp://127.0.0.1/0/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
}

// Binds TCP to port 0 on loopback, reads the port the kernel chose and closes the socket, giving a
// number that was free at that moment.
int free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = rtsp_support::loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

// A socket on first + 2 spoils the block first to first + 3, so the server must take first + 4 to
// first + 7, and a later bind on first + 7 fails. bind_udp_socket returns 1 on success and 0 on
// failure, as these checks use it.
TEST(rtsp_manager, listens_on_both_ports_and_binds_the_first_whole_block_of_four_udp_ports) {
  const int32_t first = 41000;
  rtsp_udp_socket blocker;
  ASSERT_EQ(bind_udp_socket(blocker, nullptr, first + 2, 0), 1);  // the first block cannot bind whole
  rtsp_manager server(tcp_limits(), rtsp_fanout_limits(), first);
  int a = free_tcp_port(), b = free_tcp_port();
  ASSERT_EQ(server.start(a, b), 0);
  EXPECT_EQ(server.udp_base_port(), first + 4);
  client one(a), two(b);
  EXPECT_TRUE(one.connected());
  EXPECT_TRUE(two.connected());
  EXPECT_NE(one.request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"), "");
  EXPECT_NE(two.request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"), "");
  rtsp_udp_socket probe;
  EXPECT_EQ(bind_udp_socket(probe, nullptr, first + 7, 0), 0) << "the block's last port is taken";
  close(blocker.fd);

  // A second port equal to the first means one port.
  rtsp_manager same(tcp_limits(), rtsp_fanout_limits(), first + 40);
  int c = free_tcp_port();
  EXPECT_EQ(same.start(c, c), 0);
  // port(1) reads 0 when only one port listens.
  EXPECT_EQ(same.service().port(1), 0);
  rtsp_manager taken(tcp_limits(), rtsp_fanout_limits(), first + 80);
  EXPECT_EQ(taken.start(a, 0), -1) << "a port in use cannot listen";
}

// After SETUP and PLAY, five frames of four packets must arrive whole as sequences 100 to 119 on
// channel 0. After TEARDOWN, new frames reach nothing, while the connection still answers
// requests.
TEST(rtsp_manager, an_interleaved_session_receives_whole_frames_until_teardown) {
  server_scope s;
  ASSERT_GT(s.port, 0);
  client c(s.port);
  EXPECT_NE(setup_interleaved(c).find("interleaved=0-1"), std::string::npos);
  EXPECT_EQ(c.request("PLAY rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n").substr(0, 15), "RTSP/1.0 200 OK");
  ASSERT_TRUE(s.wait_playing(0, 1));
  EXPECT_EQ(s.server->user_count(), 1u);
  EXPECT_EQ(rtsp_user_count(), 1);

  uint16_t sequence = 100;
  for (int frame = 0; frame < 5; ++frame) send_frame(sequence, 3000u * frame, 4);
  for (uint16_t expected = 100; expected < 120; ++expected) {
    int channel = -1;
    std::string packet;
    ASSERT_TRUE(c.read_packet(channel, packet)) << expected;
    EXPECT_EQ(channel, 0);
    EXPECT_EQ(rtsp_support::read_rtp(packet).sequence, expected);
  }
  EXPECT_EQ(c.request("TEARDOWN rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 4\r\n\r\n"), "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n");
  send_frame(sequence, 99999, 2);
  EXPECT_TRUE(c.quiet_for(200));
  EXPECT_NE(c.request("GET_PARAMETER * RTSP/1.0\r\nCSeq: 5\r\n\r\n"), "") << "the connection stays open";
}

// The SETUP reply must name server ports base and base + 1, and the RTP must come from base.
// Closing the client at the end of the inner block must end its session and its user without a
// TEARDOWN.
TEST(rtsp_manager, a_udp_session_receives_from_the_server_ports_and_ends_with_its_connection) {
  server_scope s;
  udp_pair viewer;
  {
    client c(s.port);
    c.request("DESCRIBE rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    std::string reply = c.request("SETUP rtsp://127.0.0.1/0/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
                                  std::to_string(viewer.port()) + "-" + std::to_string(viewer.port() + 1) + "\r\n\r\n");
    int base = s.server->udp_base_port();
    EXPECT_NE(reply.find("server_port=" + std::to_string(base) + "-" + std::to_string(base + 1)), std::string::npos)
        << reply;
    c.request("PLAY rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    ASSERT_TRUE(s.wait_playing(0, 1));
    uint16_t sequence = 7;
    send_frame(sequence, 1234, 3);
    for (uint16_t expected = 7; expected < 10; ++expected) {
      std::string packet;
      int from = 0;
      ASSERT_TRUE(udp_pair::receive(viewer.rtp(), packet, from));
      EXPECT_EQ(rtsp_support::read_rtp(packet).sequence, expected);
      EXPECT_EQ(from, base);
    }
  }
  EXPECT_TRUE(s.wait_playing(0, 0)) << "a closed connection plays nothing";
  EXPECT_TRUE(s.wait_users(0));
}

// One client shrinks its receive buffer and never reads, while the other is read on its own
// thread. Every packet must reach the healthy viewer, no send_frame call may take a second, and
// the stuck viewer must have refused frames. Each server send queue must also stay within
// send_queue_bytes plus 16 KiB.
TEST(rtsp_manager, a_stuck_interleaved_viewer_never_holds_up_delivery_or_the_other_viewers) {
  tcp_limits limits;
  // 524288 bytes is far less than the roughly 1200 × 8 × 1200 = 11520000 bytes sent, so the stuck
  // viewer's queue must refuse frames.
  limits.send_queue_bytes = 512 << 10;
  server_scope s(limits);
  client stuck(s.port), healthy(s.port);
  int small = 4096;
  setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  for (client* c : {&stuck, &healthy}) {
    setup_interleaved(*c);
    c->request("PLAY rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  }
  ASSERT_TRUE(s.wait_playing(0, 2));

  const int frames = 1200, packets = 8;  // more than the kernel buffers and the queue hold
  std::atomic<int> received{0};
  std::thread reader([&] {
    int channel;
    std::string packet;
    while (received < frames * packets && healthy.read_packet(channel, packet)) received++;
  });
  uint16_t sequence = 0;
  auto longest = std::chrono::nanoseconds(0);
  for (int frame = 0; frame < frames; ++frame) {
    // A source paced by the healthy reader, a few frames ahead of it: however a
    // loaded machine schedules the reader, its queue never fills.
    const int read_by_now = std::max(frame - 16, 0) * packets;
    // At frame 20, for example, the source waits until 4 × 8 = 32 packets have been read.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received < read_by_now && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (received < read_by_now) {
      ADD_FAILURE() << "the healthy reader is stuck at " << received << " packets";
      shutdown(healthy.fd(), SHUT_RDWR);  // its read ends
      break;
    }
    auto before = std::chrono::steady_clock::now();
    send_frame(sequence, 3000u * frame, packets, 1200);
    longest = std::max(longest, std::chrono::steady_clock::now() - before);
  }
  reader.join();
  EXPECT_EQ(received, frames * packets) << "the healthy viewer got every packet";
  EXPECT_LT(longest, 1s) << "a stuck viewer would hold a delivery for its send time-out";
  ASSERT_TRUE(s.server->fanout()->wait_idle(5s));
  EXPECT_GT(s.server->fanout()->stats().tcp_refused, 0u) << "the stuck viewer lost frames of its own";
  rtsp_play_map playing = rtsp_play_snapshot(0);
  for (const auto& entry : playing) {
    size_t records = 0, bytes = 0;
    if (s.server->service().send_queue_load(entry.first, records, bytes)) {
      EXPECT_LE(bytes, limits.send_queue_bytes + 16 * 1024) << "a viewer's queue stays bounded";
    }
  }
}

// A client that shuts its sending side after its request gets the reply, then the end.
TEST(rtsp_manager, a_client_that_ends_its_sending_side_gets_its_reply_then_the_end) {
  server_scope s;
  ASSERT_GT(s.port, 0);
  struct row {
    const char* request;
    const char* has;  // in the reply
  } rows[] = {
      {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", "Public: "},
      {"DESCRIBE rtsp://127.0.0.1/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n", "m=video"},
  };
  // Each row opens a new connection, sends the request and shuts its write side. The full reply
  // must still arrive, followed by end of file (recv returning 0), and afterwards no users may
  // remain.
  for (const row& r : rows) {
    client c(s.port);
    c.send_text(r.request);
    ASSERT_EQ(shutdown(c.fd(), SHUT_WR), 0);
    std::string reply = c.read_reply();
    EXPECT_EQ(reply.substr(0, 15), "RTSP/1.0 200 OK") << r.request;
    EXPECT_NE(reply.find(r.has), std::string::npos) << reply;
    char byte;
    EXPECT_EQ(recv(c.fd(), &byte, 1, 0), 0) << r.request << ": no end-of-file after the reply";
  }
  EXPECT_TRUE(s.wait_users(0));
}
