// The paced UDP sender on loopback.
#include <gtest/gtest.h>

#include "vlc/ts_probe.h"
#include "vlc/udp_sender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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
    // Arrival times from the start: a datagram that came before the option would be stamped when read.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  ~receiver() { close(fd); }
  // The index at the start of one datagram, waiting at most `wait_ms` for it.
  bool take(std::vector<uint32_t>& indices, int wait_ms) {
    uint8_t buf[2048];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) != 1 || recv(fd, buf, sizeof buf, 0) < 4) return false;
    uint32_t index = 0;
    memcpy(&index, buf, sizeof index);
    indices.push_back(index);
    return true;
  }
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
// Kernel arrival times of a receiver's datagrams.
std::vector<double> arrival_times(int fd, int count, int quiet_ms) {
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
      // 70 ms a datagram: the drain waits out the last one's pacing.
      {"low", true, 150000, 150, 150000, 12, 1.005},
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
    std::vector<double> times;
    std::thread reader([&] { times = arrival_times(rx.fd, r.count, 3000); });
    EXPECT_TRUE(sender.start("127.0.0.1", rx.port, 1));
    // The drain returns once the last datagram went out: a stop then loses none.
    EXPECT_TRUE(sender.drain(std::chrono::seconds(30)));
    EXPECT_EQ(sender.sent(), static_cast<uint64_t>(r.count));
    uint32_t measured = sender.measured_rate();
    sender.stop();
    reader.join();
    EXPECT_EQ(sender.descriptor(), -1);  // closed after the join
    EXPECT_FALSE(sender.running());
    ASSERT_EQ(static_cast<int>(times.size()), r.count);
    // Arrival times on the kernel's clock: a late reader does not skew them.
    double bps = (r.count - 1) * 1316.0 * 8 / (times.back() - times.front());
    // Paced: never faster than the target; a loaded machine may only make it slower.
    EXPECT_LE(bps, r.paced_bps * r.fastest);
    EXPECT_GE(bps, r.paced_bps * 0.5);
    // The meter's 200 ms window also sees a late wake made up at 0.5 ms a gap
    // (about 11 % faster at 2 Mbit/s while it lasts).
    EXPECT_LE(measured, r.paced_bps / 1000 * 1.15);
    EXPECT_GE(measured, r.paced_bps / 1000 * 0.5);
  }
}

// A start while the thread sends moves the destination under the lock the
// thread sends with: once it returns nothing goes to the old one, not even
// the datagram that was waiting for its time when the start came.
TEST(udp_sender, a_second_start_moves_the_running_sender_to_the_new_destination) {
  receiver rx[2];
  udp_sender sender;
  ASSERT_TRUE(sender.open_socket(nullptr, 0));
  sender.set_exact_bitrate(526400);  // a datagram of 1316 bytes every 20 ms
  const uint32_t count = 50;
  std::vector<uint8_t> datagram(1316, 0x47);
  for (uint32_t i = 0; i < count; ++i) {
    memcpy(datagram.data(), &i, sizeof i);
    sender.push(datagram.data(), static_cast<uint32_t>(datagram.size()));
  }
  // Phase p sends to rx[p % 2]: from what had been sent before its start
  // began, up to what had been sent when the next start returned.
  std::vector<uint64_t> from{0}, until;
  std::vector<uint32_t> got[2];
  ASSERT_TRUE(sender.start("127.0.0.1", rx[0].port, 1));
  for (int p = 1; p < 6; ++p) {
    // Right after a datagram came the thread waits for the next one's time.
    ASSERT_TRUE(rx[(p - 1) % 2].take(got[(p - 1) % 2], 3000)) << "nothing in phase " << p - 1;
    from.push_back(sender.sent());
    ASSERT_TRUE(sender.start("127.0.0.1", rx[p % 2].port, 1));
    until.push_back(sender.sent());
  }
  until.push_back(count);
  EXPECT_TRUE(sender.running());  // still the one thread
  EXPECT_TRUE(sender.drain(std::chrono::seconds(30)));
  sender.stop();
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
       got[0].size() + got[1].size() < count && std::chrono::steady_clock::now() < deadline;) {
    for (int d = 0; d < 2; ++d) rx[d].take(got[d], 10);
  }
  EXPECT_EQ(got[0].size() + got[1].size(), count);
  for (int d = 0; d < 2; ++d) {
    for (uint32_t index : got[d]) {
      bool in_phase = false;
      for (size_t p = d; p < from.size(); p += 2) in_phase |= index >= from[p] && index < until[p];
      EXPECT_TRUE(in_phase) << "datagram " << index << " reached receiver " << d << " outside its phases";
    }
  }
}

// ts_udp_send on a small file at 150 kbit/s (70 ms a datagram, the last one
// short): it ends only after its last datagram went out and reports the rate
// it sent at.
TEST(udp_sender, ts_udp_send_ends_after_its_last_datagram_at_a_low_rate) {
  // 80 packets on one PID with a PCR in the first and the last: 150 kbit/s.
  std::vector<uint8_t> ts(80 * 188);
  for (size_t i = 0; i < 80; ++i) {
    uint8_t* packet = &ts[i * 188];
    packet[0] = 0x47;
    packet[1] = 0x01;
    packet[2] = 0x00;
    packet[3] = static_cast<uint8_t>(0x10 | (i & 15));
    if (i == 0 || i == 79) {
      packet[3] = static_cast<uint8_t>(0x20 | (i & 15));
      packet[4] = 183;
      memset(packet + 5, 0xFF, 183);
      packet[5] = 0x10;
      uint64_t pcr = i * 188 * 1440;  // 27 MHz ticks: 8 bits at 150 kbit/s are 1440
      ts_write_pcr(packet + 5, 183, pcr / 300, static_cast<uint32_t>(pcr % 300));
    }
  }
  std::string file = std::string(getenv("ENCODERD_ROOT")) + "/low_rate.ts";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(ts.size()));

  receiver rx;
  std::string port = std::to_string(rx.port);
  std::string log = file + ".log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const char* argv[] = {TS_UDP_SEND, file.c_str(), "127.0.0.1", port.c_str(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, TS_UDP_SEND, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  size_t bytes = 0;
  uint8_t buf[2048];
  pollfd p{rx.fd, POLLIN, 0};
  while (bytes < ts.size() && poll(&p, 1, 3000) == 1) {
    ssize_t n = recv(rx.fd, buf, sizeof buf, 0);
    if (n > 0) bytes += static_cast<size_t>(n);
  }
  EXPECT_EQ(bytes, ts.size());
  std::ifstream in(log);
  std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned long long datagrams = 0, sent_bytes = 0;
  double seconds = 0, kbps = 0;
  size_t at = output.find("sent ");
  ASSERT_NE(at, std::string::npos) << output;
  ASSERT_EQ(sscanf(output.c_str() + at, "sent %llu datagrams (%llu bytes) in %lf s, measured %lf kbit/s", &datagrams,
                   &sent_bytes, &seconds, &kbps),
            4)
      << output;
  EXPECT_EQ(datagrams, 12u);
  EXPECT_EQ(sent_bytes, ts.size());
  // Never faster than the PCR rate; a loaded machine may only make it slower.
  EXPECT_LE(kbps, 151) << output;
  EXPECT_GE(kbps, 75) << output;
  remove(file.c_str());
  remove(log.c_str());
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
