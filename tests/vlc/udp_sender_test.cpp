// The paced UDP sender on loopback.
#include <gtest/gtest.h>

#include "vlc/udp_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

struct receiver {
  int fd = -1;
  uint16_t port = 0;
  receiver() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    int size = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~receiver() { close(fd); }
  // Datagrams until `quiet_ms` pass without one.
  int drain(int quiet_ms) {
    int count = 0;
    uint8_t buf[2048];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, quiet_ms) == 1) {
      if (recv(fd, buf, sizeof buf, 0) > 0) ++count;
    }
    return count;
  }
};

}  // namespace

TEST(udp_sender, holds_the_target_rate_and_delivers_every_datagram) {
  receiver rx;
  udp_sender sender;
  ASSERT_TRUE(sender.open_socket(nullptr, 0));
  sender.set_bitrate(2000000);
  EXPECT_EQ(sender.target_rate(), 2080u);
  std::vector<uint8_t> datagram(1316, 0x47);
  const int count = 240;  // 1.2 s at 2080 kbit/s
  for (int i = 0; i < count; ++i) sender.push(datagram.data(), static_cast<uint32_t>(datagram.size()));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(sender.start("127.0.0.1", rx.port, 1));
  int received = 0;
  uint8_t buf[2048];
  while (received < count) {
    pollfd p{rx.fd, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) break;
    if (recv(rx.fd, buf, sizeof buf, 0) > 0) ++received;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(received, count);
  double kbps = count * 1316.0 * 8 / 1000 / seconds;
  // Paced: never faster than the target; a loaded machine may only make it slower.
  EXPECT_LE(kbps, 2080 * 1.08);
  EXPECT_GE(kbps, 2080 * 0.5);
  // The meter's 200 ms window also sees a late wake made up at 0.5 ms a gap
  // (about 11 % faster at 2 Mbit/s while it lasts).
  EXPECT_LE(sender.measured_rate(), 2080 * 1.15);
  EXPECT_GE(sender.measured_rate(), 2080 * 0.5);
  sender.stop();
  EXPECT_EQ(sender.descriptor(), -1);  // closed after the join
  EXPECT_FALSE(sender.running());
}

TEST(udp_sender, broadcast_destination_allows_broadcast) {
  udp_sender sender;
  ASSERT_TRUE(sender.open_socket(nullptr, 0));
  ASSERT_TRUE(sender.set_destination("255.255.255.255", 9, 1));
  int on = 0;
  socklen_t n = sizeof on;
  getsockopt(sender.descriptor(), SOL_SOCKET, SO_BROADCAST, &on, &n);
  EXPECT_EQ(on, 1);
}

TEST(udp_sender, unresolvable_destination_starts_no_thread) {
  udp_sender sender;
  ASSERT_TRUE(sender.open_socket(nullptr, 0));
  EXPECT_FALSE(sender.start("no-such-host.invalid", 1234, 1));
  EXPECT_FALSE(sender.running());
  EXPECT_FALSE(sender.start("1.2.3.256", 1234, 1));  // not dotted: a name, and no such host
}

TEST(udp_sender, queue_is_capped_in_bytes_dropping_the_oldest) {
  receiver rx;
  udp_sender sender;
  ASSERT_TRUE(sender.open_socket(nullptr, 0));
  sender.set_queue_limit(10 * 1316);
  std::vector<uint8_t> datagram(1316, 0);
  for (int i = 0; i < 50; ++i) {
    datagram[0] = static_cast<uint8_t>(i);
    sender.push(datagram.data(), 1316);
  }
  EXPECT_EQ(sender.dropped(), 40u);
  ASSERT_TRUE(sender.start("127.0.0.1", rx.port, 1));
  uint8_t buf[2048];
  pollfd p{rx.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  ASSERT_GT(recv(rx.fd, buf, sizeof buf, 0), 0);
  EXPECT_EQ(buf[0], 40);  // the newest ten were kept
  EXPECT_EQ(rx.drain(300), 9);
}
