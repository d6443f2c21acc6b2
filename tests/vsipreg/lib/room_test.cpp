// Media sessions: one per platform, each with its own sockets, packetiser,
// sequence numbers and SSRC.
#include "room.h"
#include "udp_receiver.h"

#include <gtest/gtest.h>

namespace {

sip_session call_to(const char* from_user, int video_port) {
  sip_session call;
  call.from_user = from_user;
  call.remote_ip = 0x7F000001;
  call.remote_video_port = video_port;
  return call;
}

uint32_t ssrc(const std::vector<uint8_t>& packet) {
  return static_cast<uint32_t>(packet[8] << 24 | packet[9] << 16 | packet[10] << 8 | packet[11]);
}

TEST(room, every_platform_gets_its_own_session_and_every_frame) {
  room platforms;
  udp_receiver first, second;
  sip_session a = call_to("A", first.port), b = call_to("B", second.port);
  ASSERT_EQ(platforms.session_join(a), 0);
  ASSERT_EQ(platforms.session_join(b), 0);
  EXPECT_NE(a.local_video_port, 0);
  EXPECT_NE(a.local_audio_port, 0);
  EXPECT_NE(a.local_video_port, b.local_video_port);
  uint8_t frame[160] = {};
  EXPECT_EQ(platforms.pushaudio(frame, 160, 0, 0), 0);
  auto got_a = first.drain(), got_b = second.drain();
  ASSERT_EQ(got_a.size(), 1u);
  ASSERT_EQ(got_b.size(), 1u);
  EXPECT_EQ(got_a[0].source_port, a.local_video_port) << "all RTP leaves from the video socket";
  EXPECT_NE(ssrc(got_a[0].data), ssrc(got_b[0].data));

  // The same platform again: its old session goes, a new one starts counting afresh.
  EXPECT_EQ(platforms.pushaudio(frame, 160, 0, 0), 0);
  first.drain();
  sip_session again = call_to("A", first.port);
  ASSERT_EQ(platforms.session_join(again), 0);
  EXPECT_EQ(platforms.pushaudio(frame, 160, 0, 0), 0);
  auto renewed = first.drain();
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0].source_port, again.local_video_port);
  EXPECT_EQ(renewed[0].data[2] << 8 | renewed[0].data[3], 0) << "a new sequence";
  EXPECT_NE(ssrc(renewed[0].data), ssrc(got_a[0].data));

  // Leaving: unknown users change nothing, the known one gets no more frames.
  EXPECT_EQ(platforms.session_out(call_to("C", 1)), -1);
  EXPECT_EQ(platforms.session_out(again), 0);
  second.drain();
  platforms.pushaudio(frame, 160, 0, 0);
  EXPECT_TRUE(first.drain(100).empty());
  EXPECT_EQ(second.drain().size(), 1u);
}

}  // namespace
