// The paced UDP sender's waits: idle it sleeps (no CPU), and a stop ends the
// wait for a datagram that is not due yet.
#include <gtest/gtest.h>

#include "vlc/udp_sender.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// CPU seconds of this process's thread named "udp_sender"; -1 when none.
double sender_cpu_seconds() {
  double total = -1;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return total;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    if (name != "udp_sender") continue;
    std::string line;
    std::getline(std::ifstream(dir + "/stat"), line);
    // utime and stime: fields 14 and 15, the 12th and 13th after the name.
    size_t pos = line.rfind(')') + 2;
    for (int field = 0; field < 11; ++field) pos = line.find(' ', pos) + 1;
    unsigned long user = 0, system = 0;
    if (sscanf(line.c_str() + pos, "%lu %lu", &user, &system) == 2)
      total = static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(tasks);
  return total;
}

}  // namespace

TEST(udp_sender, sleeps_while_idle_and_a_stop_ends_a_wait_for_a_later_datagram) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &n);

  udp_sender sender;
  ASSERT_TRUE(sender.open_socket(nullptr, 0));
  sender.set_bitrate(1);  // 80 kbit/s: a datagram of 8000 bytes every 800 ms
  ASSERT_TRUE(sender.start("127.0.0.1", ntohs(a.sin_port), 1));

  // Idle: the thread waits for data instead of spinning.
  double before = -1;
  for (auto deadline = steady::now() + std::chrono::seconds(5); before < 0 && steady::now() < deadline;)
    before = sender_cpu_seconds();
  ASSERT_GE(before, 0) << "no thread named udp_sender";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(sender_cpu_seconds() - before, 0.1) << "CPU seconds while idle for 0.5 s";

  std::vector<uint8_t> datagram(8000, 0x47);
  for (int i = 0; i < 5; ++i) sender.push(datagram.data(), static_cast<uint32_t>(datagram.size()));
  std::vector<uint8_t> buf(65536);
  pollfd p{rx, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ASSERT_GT(recv(rx, buf.data(), buf.size(), 0), 0);
  // The next is 800 ms away; the stop does not wait for it, nor for the rest.
  auto start = steady::now();
  sender.stop();
  double waited = std::chrono::duration<double>(steady::now() - start).count();
  EXPECT_LT(waited, 0.4) << "seconds to stop";
  EXPECT_FALSE(sender.running());
  EXPECT_NE(poll(&p, 1, 0), 1) << "a datagram that was not due yet went out";
  close(rx);
}
