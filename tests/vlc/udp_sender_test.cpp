// The paced UDP sender on loopback.
#include <gtest/gtest.h>

#include "vlc/udp_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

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

// Kernel receive times of `count` datagrams in seconds, waiting at most
// `quiet_ms` for each; fewer when one does not come.
std::vector<double> arrival_times(int fd, int count, int quiet_ms) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  std::vector<double> times;
  uint8_t buf[2048];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  while (static_cast<int>(times.size()) < count) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, quiet_ms) != 1) break;
    iovec io{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (recvmsg(fd, &m, 0) <= 0) continue;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec at{};
      memcpy(&at, CMSG_DATA(c), sizeof at);
      times.push_back(static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) * 1e-9);
    }
  }
  return times;
}

}  // namespace

TEST(udp_sender, holds_the_target_rate_and_delivers_every_datagram) {
  struct row {
    const char* what;
    bool exact;
    uint32_t bits_per_second;
    uint32_t target_kbps;
    double paced_bps;
    int count;
    double fastest;  // ratio to paced_bps
  };
  const row rows[] = {
      // 1.2 s with the 80 kbit/s headroom.
      {"headroom", false, 2000000, 2080, 2080000, 240, 1.08},
      // A file's PCR rate: 3 s at exactly that rate.
      {"exact", true, 3475777, 3476, 3475777, 990, 1.005},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    receiver rx;
    udp_sender sender;
    ASSERT_TRUE(sender.open_socket(nullptr, 0));
    if (r.exact)
      sender.set_exact_bitrate(r.bits_per_second);
    else
      sender.set_bitrate(r.bits_per_second);
    EXPECT_EQ(sender.target_rate(), r.target_kbps);
    std::vector<uint8_t> datagram(1316, 0x47);
    for (int i = 0; i < r.count; ++i) sender.push(datagram.data(), static_cast<uint32_t>(datagram.size()));
    ASSERT_TRUE(sender.start("127.0.0.1", rx.port, 1));
    std::vector<double> times = arrival_times(rx.fd, r.count, 3000);
    ASSERT_EQ(static_cast<int>(times.size()), r.count);
    // Arrival times on the kernel's clock: a late reader does not skew them.
    double bps = (r.count - 1) * 1316.0 * 8 / (times.back() - times.front());
    // Paced: never faster than the target; a loaded machine may only make it slower.
    EXPECT_LE(bps, r.paced_bps * r.fastest);
    EXPECT_GE(bps, r.paced_bps * 0.5);
    // The meter's 200 ms window also sees a late wake made up at 0.5 ms a gap
    // (about 11 % faster at 2 Mbit/s while it lasts).
    EXPECT_LE(sender.measured_rate(), r.paced_bps / 1000 * 1.15);
    EXPECT_GE(sender.measured_rate(), r.paced_bps / 1000 * 0.5);
    sender.stop();
    EXPECT_EQ(sender.descriptor(), -1);  // closed after the join
    EXPECT_FALSE(sender.running());
  }
}

// A start while the thread sends moves the destination under the lock the
// thread takes each datagram with.
TEST(udp_sender, a_second_start_moves_the_running_sender_to_the_new_destination) {
  receiver first, second;
  udp_sender sender;
  ASSERT_TRUE(sender.open_socket(nullptr, 0));
  sender.set_bitrate(20000000);  // about 2000 datagrams of 1316 bytes a second
  std::vector<uint8_t> datagram(1316, 0x47);
  for (int i = 0; i < 3000; ++i) sender.push(datagram.data(), static_cast<uint32_t>(datagram.size()));
  ASSERT_TRUE(sender.start("127.0.0.1", first.port, 1));
  uint8_t buf[2048];
  pollfd p{first.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  ASSERT_GT(recv(first.fd, buf, sizeof buf, 0), 0);
  // Restarted again and again while it sends: still one thread, and it follows.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(sender.start("127.0.0.1", i % 2 ? second.port : first.port, 1));
  EXPECT_TRUE(sender.running());
  pollfd q{second.fd, POLLIN, 0};
  ASSERT_EQ(poll(&q, 1, 3000), 1) << "nothing reached the new destination";
  ASSERT_GT(recv(second.fd, buf, sizeof buf, 0), 0);
  sender.stop();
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
