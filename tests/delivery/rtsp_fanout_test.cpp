/*
 * Tests rtsp_fanout, which takes RTP and RTCP packets per stream and track and hands them to each
 * session playing that stream. Interleaved viewers get records through the connection service, and
 * UDP viewers get datagrams sent from the server sockets. fake_service keeps each send_batch call
 * as a list of records per connection id, and unpack splits a record back into its '$'-framed
 * packets. This lets the tests check how packets are grouped into frames, their channels and their
 * order. Sessions go into the shared play table through sessions_scope. Every check waits on
 * wait_idle first, because sending happens away from the caller.
 */
#include "delivery/rtsp_manager.h"
#include "delivery/rtsp_sessions.h"
#include "e2e/rtsp/rtsp_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rtsp_support::fake_service;
using rtsp_support::rtp_packet;
using rtsp_support::udp_pair;

// Stream index used by every test except the one that sends to a stream nobody plays.
constexpr int stream = 11;

// Ids step by two from a high start, so every session in the process gets its own id in the shared
// play table; the first id handed out is 700003.
uint32_t fresh_id() {
  static uint32_t next = 700001;
  return next += 2;
}

// TCP-interleaved session whose RTCP channel is the RTP channel plus one. An audio of -1 means no
// audio track, and its RTCP channel is then -1 as well rather than 0.
rtsp_play_session interleaved(uint32_t id, int32_t video, int32_t audio) {
  rtsp_play_session s;
  s.connection_id = id;
  s.video = video;
  s.video_rtcp = video + 1;
  s.audio = audio;
  s.audio_rtcp = audio < 0 ? -1 : audio + 1;
  s.udp = 0;
  return s;
}

// UDP session to loopback in which video and audio share one client port pair, RTP on port and
// RTCP on port + 1, so a single udp_pair receives both tracks.
rtsp_play_session over_udp(uint32_t id, int port, bool audio) {
  rtsp_play_session s;
  s.connection_id = id;
  s.video = port;
  s.video_rtcp = port + 1;
  s.audio = audio ? port : -1;
  s.audio_rtcp = audio ? port + 1 : -1;
  s.client_address = INADDR_LOOPBACK;
  s.udp = 1;
  return s;
}

// rtsp_is_rtcp classifies the packet by its content, so the sender report takes the fanout's RTCP
// path while the others go as RTP.
void send(rtsp_fanout& fanout, int track, const std::vector<uint8_t>& packet, int to = stream) {
  fanout.send_packet(to, track, rtsp_is_rtcp(packet.data(), packet.size()), packet.data(),
                     static_cast<uint32_t>(packet.size()));
}

// The interleaved packets of one record: (channel, packet) pairs.
std::vector<std::pair<int, std::vector<uint8_t>>> unpack(const kord::shared_buffer& record) {
  std::vector<std::pair<int, std::vector<uint8_t>>> out;
  const uint8_t* p = record.data();
  size_t left = record.size();
  // Each packet is '$', a channel byte, a 16-bit big-endian length, then the payload. For example,
  // bytes 24 00 04 B0 start a 1200-byte packet on channel 0. A truncated tail stops the loop, and
  // the check below then fails.
  while (left >= 4 && p[0] == '$') {
    size_t n = static_cast<size_t>(p[2] << 8 | p[3]);
    if (left < 4 + n) break;
    out.emplace_back(p[1], std::vector<uint8_t>(p + 4, p + 4 + n));
    p += 4 + n;
    left -= 4 + n;
  }
  EXPECT_EQ(left, 0u) << "bytes after the last whole packet";
  return out;
}

// Sessions entered for the test and removed at its end.
struct sessions_scope {
  std::vector<uint32_t> ids;
  void add(const rtsp_play_session& s, int to = stream) {
    rtsp_play_add(to, s);
    ids.push_back(s.connection_id);
  }
  // rtsp_play_remove_all takes the id off whatever it plays, so one call per id covers sessions
  // added on another stream.
  ~sessions_scope() {
    for (uint32_t id : ids) rtsp_play_remove_all(id);
  }
};

// No server UDP sockets: fanouts built with these serve only interleaved viewers.
const int no_sockets[4] = {-1, -1, -1, -1};

// Four loopback UDP sockets on ports the kernel picks. The UDP test shows that index 0 sends video
// RTP, index 1 sends RTCP and index 2 sends audio RTP.
struct server_sockets {
  rtsp_udp_socket records[4];
  int fds[4];
  server_sockets() {
    for (int i = 0; i < 4; ++i) {
      bind_udp_socket(records[i], "127.0.0.1", 0, 0);
      fds[i] = records[i].fd;
    }
  }
  ~server_sockets() {
    for (auto& r : records)
      if (r.fd >= 0) close(r.fd);
  }
  // Reads back the port the kernel gave socket i, since it was bound to port 0.
  int port(int i) const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fds[i], reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }
};

}  // namespace

// Three video packets form one frame, which becomes one record in one batch on channel 4. The
// sender report sent before them is not carried to interleaved viewers. The audio packet forms a
// second batch on channel 6. The video-only viewer gets just the video, on channel 0.
TEST(rtsp_fanout, an_interleaved_viewer_gets_each_frame_as_one_record_of_its_rtp_packets) {
  fake_service service;
  rtsp_fanout fanout(service, no_sockets);
  sessions_scope scope;
  uint32_t both = fresh_id(), video_only = fresh_id();
  scope.add(interleaved(both, 4, 6));
  scope.add(interleaved(video_only, 0, -1));

  std::vector<std::vector<uint8_t>> frame = {rtp_packet(10, 9000, false, 1200), rtp_packet(11, 9000, false, 1200),
                                             rtp_packet(12, 9000, true, 300)};
  send(fanout, rtsp_track_video, rtsp_support::rtcp_sender_report());
  for (const auto& p : frame) send(fanout, rtsp_track_video, p);
  send(fanout, rtsp_track_audio, rtp_packet(50, 4800, true, 200, 97));
  ASSERT_TRUE(fanout.wait_idle(2s));

  // batches[id] holds one entry per send_batch call, and each entry holds its records. Here there
  // are 2 batches: the video frame and then the audio frame.
  ASSERT_EQ(service.batches[both].size(), 2u);
  ASSERT_EQ(service.batches[both][0].size(), 1u) << "one record: one write on the connection";
  auto video = unpack(service.batches[both][0][0]);
  ASSERT_EQ(video.size(), 3u) << "the sender report is not carried on the connection";
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(video[i].first, 4);
    EXPECT_EQ(video[i].second, frame[i]);
  }
  auto audio = unpack(service.batches[both][1][0]);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].first, 6);
  ASSERT_EQ(service.batches[video_only].size(), 1u) << "no audio without an audio track";
  EXPECT_EQ(unpack(service.batches[video_only][0][0])[0].first, 0);
}

// Because audio_hold is long, both audio frames wait until the second video frame arrives. They
// then go out together with it in one batch of three records, audio first in the order it came.
// The viewer that joined late gets no audio from before it played.
TEST(rtsp_fanout, audio_goes_out_with_the_next_video_frame_in_one_write_in_the_order_it_came) {
  fake_service service;
  rtsp_fanout_limits limits;
  limits.audio_hold = 10s;  // only the video frame releases the audio here
  rtsp_fanout fanout(service, no_sockets, limits);
  sessions_scope scope;
  uint32_t early = fresh_id(), late = fresh_id();
  scope.add(interleaved(early, 0, 2));
  send(fanout, rtsp_track_video, rtp_packet(1, 3000, true, 900));
  send(fanout, rtsp_track_audio, rtp_packet(7, 960, true, 200, 97));
  send(fanout, rtsp_track_audio, rtp_packet(8, 1920, true, 210, 97));
  scope.add(interleaved(late, 4, 6));  // joins between the audio and the video
  send(fanout, rtsp_track_video, rtp_packet(2, 6000, true, 800));
  ASSERT_TRUE(fanout.wait_idle(2s));

  ASSERT_EQ(service.batches[early].size(), 2u);
  const auto& joined = service.batches[early][1];
  ASSERT_EQ(joined.size(), 3u) << "two audio frames and the video frame in one write";
  std::vector<std::pair<int, uint16_t>> got;
  for (const auto& record : joined)
    for (const auto& packet : unpack(record)) got.emplace_back(packet.first, rtsp_support::read_rtp(
        std::string(packet.second.begin(), packet.second.end())).sequence);
  EXPECT_EQ(got, (std::vector<std::pair<int, uint16_t>>{{2, 7}, {2, 8}, {0, 2}}));
  ASSERT_EQ(service.batches[late].size(), 1u);
  ASSERT_EQ(service.batches[late][0].size(), 1u) << "no audio from before it played";
  EXPECT_EQ(unpack(service.batches[late][0][0])[0].first, 4);
  // tcp_frames counts frames per viewer: early gets 1 video, 2 audio and 1 video, which is 4, and
  // late gets 1, so 5 in all. tcp_writes counts batches: 2 for early and 1 for late.
  rtsp_fanout_stats stats = fanout.stats();
  EXPECT_EQ(stats.tcp_frames, 5u);
  EXPECT_EQ(stats.tcp_writes, 3u);
}

// Packets 1 and 2 share timestamp 100 and carry no marker, so nothing is sent. Packet 3's new
// timestamp closes the first frame of two packets, and packet 4's marker closes the second. A
// payload type 33 packet goes out alone without waiting for a marker.
TEST(rtsp_fanout, a_frame_ends_at_its_marker_or_when_the_next_frame_begins) {
  fake_service service;
  rtsp_fanout fanout(service, no_sockets);
  sessions_scope scope;
  uint32_t id = fresh_id();
  scope.add(interleaved(id, 0, 2));
  send(fanout, rtsp_track_video, rtp_packet(1, 100, false));
  send(fanout, rtsp_track_video, rtp_packet(2, 100, false));
  ASSERT_TRUE(fanout.wait_idle(2s));
  EXPECT_TRUE(service.batches[id].empty()) << "a frame is held until its end";
  send(fanout, rtsp_track_video, rtp_packet(3, 200, false));  // unmarked end of the first frame
  send(fanout, rtsp_track_video, rtp_packet(4, 200, true));
  ASSERT_TRUE(fanout.wait_idle(2s));
  ASSERT_EQ(service.batches[id].size(), 2u);
  EXPECT_EQ(unpack(service.batches[id][0][0]).size(), 2u);
  EXPECT_EQ(unpack(service.batches[id][1][0]).size(), 2u);
  // TS in RTP (payload type 33) goes packet by packet.
  send(fanout, rtsp_track_video, rtp_packet(5, 300, false, 1328, 33));
  ASSERT_TRUE(fanout.wait_idle(2s));
  EXPECT_EQ(service.batches[id].size(), 3u);
}

// Every write for the slow id fails, yet the fine viewer gets all 20 frames. tcp_refused counts
// the slow viewer's 20 lost frames. tcp_frames being 20 rather than 40 shows that refused frames
// are not counted there.
TEST(rtsp_fanout, a_viewer_whose_queue_is_full_loses_only_its_own_frames) {
  fake_service service;
  rtsp_fanout fanout(service, no_sockets);
  sessions_scope scope;
  uint32_t slow = fresh_id(), fine = fresh_id();
  scope.add(interleaved(slow, 0, -1));
  scope.add(interleaved(fine, 0, -1));
  service.refused.insert(slow);
  for (uint16_t n = 0; n < 20; ++n) send(fanout, rtsp_track_video, rtp_packet(n, n * 3000u, true));
  ASSERT_TRUE(fanout.wait_idle(2s));
  EXPECT_EQ(service.batches[fine].size(), 20u);
  EXPECT_EQ(fanout.stats().tcp_refused, 20u);
  EXPECT_EQ(fanout.stats().tcp_frames, 20u);
}

// Stream 13 has no playing session, so the fanout builds no frame and stats().frames stays 0.
TEST(rtsp_fanout, nothing_is_gathered_for_a_stream_nobody_plays) {
  fake_service service;
  rtsp_fanout fanout(service, no_sockets);
  send(fanout, rtsp_track_video, rtp_packet(1, 100, true), 13);
  ASSERT_TRUE(fanout.wait_idle(2s));
  EXPECT_EQ(fanout.stats().frames, 0u);
}

// Runs with and without udp_segmentation. In both runs each packet must arrive as its own
// unchanged datagram, in order. RTP comes from server socket 0, the sender report reaches the
// viewer's RTCP port from socket 1, and audio comes from socket 2.
TEST(rtsp_fanout, a_udp_viewer_gets_rtp_and_rtcp_on_its_ports_from_the_matching_server_sockets) {
  for (bool segmentation : {true, false}) {
    SCOPED_TRACE(segmentation ? "segmented sends" : "plain sends");
    fake_service service;
    server_sockets server;
    rtsp_fanout_limits limits;
    limits.udp_segmentation = segmentation;
    rtsp_fanout fanout(service, server.fds, limits);
    udp_pair viewer;
    ASSERT_GT(viewer.port(), 0);
    sessions_scope scope;
    scope.add(over_udp(fresh_id(), viewer.port(), true));

    // Mixed packet sizes, with a short last packet, check that each datagram keeps its own length.
    std::vector<std::vector<uint8_t>> frame = {rtp_packet(1, 500, false, 40), rtp_packet(2, 500, false, 30),
                                               rtp_packet(3, 500, false, 1200), rtp_packet(4, 500, false, 1200),
                                               rtp_packet(5, 500, false, 1200), rtp_packet(6, 500, true, 700)};
    send(fanout, rtsp_track_video, rtsp_support::rtcp_sender_report());
    for (const auto& p : frame) send(fanout, rtsp_track_video, p);
    ASSERT_TRUE(fanout.wait_idle(2s));
    for (const auto& expected : frame) {
      std::string got;
      int from = 0;
      ASSERT_TRUE(udp_pair::receive(viewer.rtp(), got, from));
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), expected);
      EXPECT_EQ(from, server.port(0));
    }
    std::string report;
    int from = 0;
    ASSERT_TRUE(udp_pair::receive(viewer.rtcp(), report, from));
    EXPECT_EQ(static_cast<uint8_t>(report[1]), 200);
    EXPECT_EQ(from, server.port(1));
    // With segmentation, the six packets go out in one call and the report in at most one more.
    if (segmentation) {
      EXPECT_LE(fanout.stats().udp_calls, 2u) << "one call for the frame, one for the report";
    }

    // Audio reaches the same client RTP port because over_udp gave both tracks one port pair. No
    // wait_idle is needed because receive waits for the datagram.
    send(fanout, rtsp_track_audio, rtp_packet(9, 960, true, 300, 97));
    ASSERT_TRUE(udp_pair::receive(viewer.rtp(), report, from));
    EXPECT_EQ(from, server.port(2));
    EXPECT_EQ(fanout.stats().udp_dropped, 0u);
  }
}

// A connection service whose writes wait until it is opened: the senders stay stuck.
class held_service : public fake_service {
 public:
  // Each call counts itself, wakes wait_entered and blocks until open(). All of this happens under
  // gate_lock_ on changed_, so every sender blocked here finishes through fake_service once open()
  // runs.
  bool send_batch(uint32_t id, const std::vector<kord::shared_buffer>& records) override {
    {
      std::unique_lock<std::mutex> hold(gate_lock_);
      entered_++;
      changed_.notify_all();
      changed_.wait(hold, [&] { return open_; });
    }
    return fake_service::send_batch(id, records);
  }
  // True once any sender has entered send_batch, false if limit passes first.
  bool wait_entered(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(gate_lock_);
    return changed_.wait_for(hold, limit, [&] { return entered_ > 0; });
  }
  void open() {
    std::lock_guard<std::mutex> hold(gate_lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex gate_lock_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// Eight held viewers and 300 frames of eight 1200-byte packets are fed from another thread, which
// must return within 30 seconds even though no write completes. After open(), each viewer has
// fewer than 300 batches and frames were dropped. Each viewer's last packet is 299 * 8 + 7 = 2399,
// the marker of the newest frame, so the oldest frames were the ones dropped.
TEST(rtsp_fanout, delivery_returns_while_the_senders_are_stuck_and_a_full_queue_drops_the_oldest) {
  held_service service;
  rtsp_fanout_limits limits;
  // 262144 bytes is far below the 300 × 8 × 1200 = 2880000 payload bytes sent to each viewer, so
  // drops are certain.
  limits.queue_bytes = 256 << 10;
  rtsp_fanout fanout(service, no_sockets, limits);
  sessions_scope scope;
  for (int i = 0; i < 8; ++i) scope.add(interleaved(fresh_id(), 0, -1));
  auto frame = [&](uint16_t n) {
    for (uint16_t k = 0; k < 8; ++k) send(fanout, rtsp_track_video, rtp_packet(n * 8 + k, n * 3000u, k == 7, 1200));
  };
  auto delivery = std::async(std::launch::async, [&] {
    for (uint16_t n = 0; n < 300; ++n) frame(n);
  });
  // A sender that took a frame waits in its write from now on; delivery goes on.
  bool entered = service.wait_entered(10s);
  bool returned = delivery.wait_for(30s) == std::future_status::ready;
  // open() runs only after both waits, so the timing covers delivery while every sender is
  // blocked. delivery.wait() then ensures the task has ended before the checks read scope.
  service.open();
  delivery.wait();
  ASSERT_TRUE(entered) << "a sender writes the first frame";
  EXPECT_TRUE(returned) << "a frame handed over; the senders do the sending";
  ASSERT_TRUE(fanout.wait_idle(10s));
  rtsp_fanout_stats stats = fanout.stats();
  EXPECT_EQ(stats.frames, 300u);
  EXPECT_GT(stats.frames_dropped, 0u) << "the queue stays within its bytes";
  for (uint32_t id : scope.ids) {
    const auto& batches = service.batches[id];
    ASSERT_FALSE(batches.empty());
    EXPECT_LT(batches.size(), 300u);
    auto packets = unpack(batches.back().back());
    ASSERT_FALSE(packets.empty());
    const std::vector<uint8_t>& last = packets.back().second;
    EXPECT_EQ(rtsp_support::read_rtp(std::string(last.begin(), last.end())).sequence, 299 * 8 + 7)
        << "the newest frame is sent";
  }
}

// The first UDP viewer gets the tagged sender report once, with its first frame, and not again
// with frame 2. After a second viewer joins, frames 3 and 4 bring it that report once, and its RTP
// port receives those frames as sequences 3 and 4.
TEST(rtsp_fanout, a_udp_viewer_that_joins_gets_the_latest_sender_report_with_its_first_frame) {
  fake_service service;
  server_sockets server;
  rtsp_fanout fanout(service, server.fds);
  udp_pair first, second;
  ASSERT_GT(first.port(), 0);
  ASSERT_GT(second.port(), 0);
  sessions_scope scope;
  scope.add(over_udp(fresh_id(), first.port(), false));
  std::vector<uint8_t> report = rtsp_support::rtcp_sender_report();
  report[8] = 0x5A;  // its NTP time: told apart from other reports
  auto frame = [&](uint16_t n) { send(fanout, rtsp_track_video, rtp_packet(n, n * 3000u, true, 200)); };
  // Drains the RTCP port with a wait of 200 per read and counts only datagrams whose ninth byte
  // holds the tag set above.
  auto reports_at = [](const udp_pair& viewer) {
    int count = 0, from = 0;
    std::string got;
    while (udp_pair::receive(viewer.rtcp(), got, from, 200)) count += got.size() > 8 && got[8] == 0x5A ? 1 : 0;
    return count;
  };

  send(fanout, rtsp_track_video, report);
  frame(1);
  frame(2);  // the viewers are the same: no report again
  ASSERT_TRUE(fanout.wait_idle(2s));
  EXPECT_EQ(reports_at(first), 1);

  scope.add(over_udp(fresh_id(), second.port(), false));
  frame(3);
  frame(4);
  ASSERT_TRUE(fanout.wait_idle(2s));
  EXPECT_EQ(reports_at(second), 1) << "the report came with the first frame of the viewer that joined";
  std::string got;
  int from = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(udp_pair::receive(second.rtp(), got, from));
    EXPECT_EQ(rtsp_support::read_rtp(got).sequence, 3 + i);
  }
}
