// The paced UDP sender at 2, 8 and 20 Mbit/s of 1316-byte datagrams to a
// receiver on loopback (run it in a network namespace of its own:
// ip netns exec <ns> udp_sender_bench). Prints the rate per 200 ms window
// against the target, the inter-arrival jitter (median, p99, max) and the
// sender thread's CPU, busy and idle. Jitter is given twice: from the
// receiving thread's clock after each recv (what an application sees) and
// from the kernel's receive stamps (SO_TIMESTAMPNS: the sender's own timing,
// without the receiving thread's wake-up delays).
#include "vlc/udp_sender.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;
constexpr int datagram = 1316;
constexpr double run_seconds = 3.0;

// CPU seconds of this process's thread named "udp_sender".
double sender_cpu() {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  double total = -1;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "udp_sender") continue;
    std::ifstream stat(dir + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    std::vector<std::string> fields;
    size_t pos = close + 2;
    while (pos < line.size()) {
      size_t space = line.find(' ', pos);
      fields.push_back(line.substr(pos, space - pos));
      if (space == std::string::npos) break;
      pos = space + 1;
    }
    total = (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
  }
  closedir(tasks);
  return total;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1)))];
}

void run(uint32_t bits_per_second) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &n);
  int size = 8 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

  udp_sender sender;
  sender.open_socket(nullptr, 0);
  sender.set_queue_limit(64 << 20);  // the whole run is queued at once
  sender.set_bitrate(bits_per_second);
  const double target_kbps = sender.target_rate();
  const int count = static_cast<int>(run_seconds * target_kbps * 1000 / 8 / datagram);
  std::vector<uint8_t> payload(datagram, 0x47);
  sender.start("127.0.0.1", ntohs(a.sin_port), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double idle_before = sender_cpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  double idle = sender_cpu() - idle_before;

  int on = 1;
  setsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  std::vector<steady::time_point> arrivals;
  std::vector<double> stamps;  // kernel receive stamps, s
  arrivals.reserve(count);
  stamps.reserve(count);
  std::thread reader([&] {
    uint8_t buf[2048];
    alignas(cmsghdr) char control[256];
    pollfd p{rx, POLLIN, 0};
    while (static_cast<int>(arrivals.size()) < count && poll(&p, 1, 1000) == 1) {
      iovec io{buf, sizeof buf};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      if (recvmsg(rx, &m, 0) <= 0) continue;
      arrivals.push_back(steady::now());
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec t{};
          memcpy(&t, CMSG_DATA(c), sizeof t);
          stamps.push_back(t.tv_sec + t.tv_nsec / 1e9);
        }
    }
  });
  double busy_before = sender_cpu();
  for (int i = 0; i < count; ++i) sender.push(payload.data(), datagram);
  reader.join();
  double busy = sender_cpu() - busy_before;
  sender.stop();
  close(rx);

  // Rate per 200 ms window, skipping the first (the start).
  std::vector<double> rates;
  auto t0 = arrivals.front();
  std::vector<int> per_window(static_cast<size_t>(run_seconds * 5 + 5), 0);
  for (auto t : arrivals) {
    size_t w = static_cast<size_t>(std::chrono::duration<double>(t - t0).count() / 0.2);
    if (w < per_window.size()) ++per_window[w];
  }
  size_t windows = static_cast<size_t>(std::chrono::duration<double>(arrivals.back() - t0).count() / 0.2);
  for (size_t w = 1; w < windows; ++w) rates.push_back(per_window[w] * datagram * 8 / 0.2 / 1000);
  const double ideal = datagram * 8.0 / (target_kbps * 1000);
  std::vector<double> jitter;
  for (size_t i = 1; i < arrivals.size(); ++i)
    jitter.push_back(std::fabs(std::chrono::duration<double>(arrivals[i] - arrivals[i - 1]).count() - ideal) * 1000);
  std::vector<double> kernel_jitter;
  for (size_t i = 1; i < stamps.size(); ++i) kernel_jitter.push_back(std::fabs(stamps[i] - stamps[i - 1] - ideal) * 1000);
  double seconds = std::chrono::duration<double>(arrivals.back() - t0).count();
  printf("%5.0f kbit/s target: %d/%d datagrams, windows of 200 ms %.0f..%.0f kbit/s (median %.0f), "
         "jitter median %.3f ms p99 %.3f ms max %.3f ms (kernel stamps: median %.3f p99 %.3f max %.3f), "
         "sender CPU %.1f%% busy %.1f%% idle\n",
         target_kbps, static_cast<int>(arrivals.size()), count, percentile(rates, 0), percentile(rates, 1),
         percentile(rates, 0.5), percentile(jitter, 0.5), percentile(jitter, 0.99), percentile(jitter, 1),
         percentile(kernel_jitter, 0.5), percentile(kernel_jitter, 0.99), percentile(kernel_jitter, 1),
         100 * busy / seconds, 100 * idle / 1.0);
}

}  // namespace

int main() {
  for (uint32_t rate : {2000000u, 8000000u, 20000000u}) run(rate);
  return 0;
}
