// The status document on the web server's dispatcher: how long one document
// takes to build, and the longest stall a small request sees on the dispatcher
// while 50 HTTP-TS clients read an 8 Mbit/s stream and the status is polled
// every second (against the same run without polling). Loopback only.
#include "bench_sandbox.h"
#include "core/config.h"
#include "platform/platform.h"
#include "web/status_report.h"
#include "web/web_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

constexpr int ts_clients = 50;
constexpr int seconds_per_run = 6;
constexpr int bitrate = 8000000;
constexpr int frames_per_second = 30;
// Seven 188-byte TS packets, 1316 bytes per send.
constexpr int chunk_bytes = 7 * 188;
constexpr char login[] = "Authorization: Basic dm9tdXQ6dm9tdXQ=\r\n";  // vomut:vomut

double ms_since(steady::time_point start) {
  return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

// TCP_NODELAY keeps small requests from being held back. The 5 s receive timeout makes a stalled
// reply end ask with -1 instead of hanging.
int connect_to(int port) {
  int fd = connect_loopback(port);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// One request on a kept connection; the reply's body length, -1 on failure.
long ask(int fd, const std::string& path) {
  // Reads until the header block ends and the Content-Length body is complete. A reply whose
  // header has no Content-Length fails with -1.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: device\r\n" + login + "\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  std::string data;
  char piece[8192];
  size_t header_end = std::string::npos;
  long length = -1;
  while (true) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        size_t at = data.find("Content-Length: ");
        if (at == std::string::npos || at > header_end) return -1;
        length = atol(data.c_str() + at + 16);
      }
    }
    // e.g. a header ending at offset 100 with length 50 needs 154 bytes in hand.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + static_cast<size_t>(length)) return length;
    ssize_t got = recv(fd, piece, sizeof piece, 0);
    if (got <= 0) return -1;
    data.append(piece, static_cast<size_t>(got));
  }
}

struct run_figures {
  double probe_max_ms = 0, probe_p99_ms = 0, status_max_ms = 0;
  int probes = 0, polls = 0, failures = 0;
};

run_figures run(web_manager& manager, bool poll_status) {
  const int port = manager.server().port(0);
  std::vector<int> viewers;
  for (int i = 0; i < ts_clients; ++i) {
    int fd = connect_to(port);
    const std::string request = "GET /0.ts HTTP/1.1\r\nHost: device\r\n\r\n";
    // A failed connection stays in the list as -1 and is skipped when draining and closing.
    if (fd >= 0) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    viewers.push_back(fd);
  }
  std::atomic<bool> stop{false};
  // The viewers read as fast as they can.
  std::thread drain([&] {
    char sink[65536];
    while (!stop)
      for (int fd : viewers)
        if (fd >= 0) recv(fd, sink, sizeof sink, MSG_DONTWAIT);
  });
  // Waits up to 10 s for all 50 readers to register on stream 0 before measuring.
  const auto joined = steady::now() + std::chrono::seconds(10);
  while (manager.streams().client_count(stream_client_kind::ts, 0) < size_t(ts_clients) && steady::now() < joined)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  run_figures figures;
  std::vector<double> probe_ms;
  std::thread probe([&] {
    int fd = connect_to(port);
    while (!stop) {
      auto start = steady::now();
      if (ask(fd, "/get_version") < 0) ++figures.failures;
      probe_ms.push_back(ms_since(start));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(fd);
  });
  std::thread poller([&] {
    if (!poll_status) return;
    int fd = connect_to(port);
    while (!stop) {
      auto start = steady::now();
      if (ask(fd, "/get_status") < 0) ++figures.failures;
      figures.status_max_ms = std::max(figures.status_max_ms, ms_since(start));
      ++figures.polls;
      // 100 sleeps of 10 ms space polls about 1 s apart, checking `stop` every 10 ms so the join
      // is prompt.
      for (int i = 0; i < 100 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fd);
  });
  // The stream, fed as the delivery thread does.
  std::vector<uint8_t> chunk(chunk_bytes, 0x47);
  // 8000000 / 8 / 30 = 33333 bytes per frame. The inner loop sends chunks while the total is below
  // that, so 26 chunks (34216 bytes) go out per frame, over 180 frames per run.
  const int frame_bytes = bitrate / 8 / frames_per_second;
  const auto start = steady::now();
  for (int f = 0; f < seconds_per_run * frames_per_second; ++f) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * f / frames_per_second));
    for (int sent = 0; sent < frame_bytes; sent += chunk_bytes) ts_clients_send(0, chunk.data(), chunk_bytes);
  }
  stop = true;
  probe.join();
  poller.join();
  drain.join();
  for (int fd : viewers)
    if (fd >= 0) close(fd);
  // Waits up to 10 s for the server to drop every reader, so the next run starts with none.
  const auto closed = steady::now() + std::chrono::seconds(10);
  while (manager.streams().client_count(stream_client_kind::ts, 0) != 0 && steady::now() < closed)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  figures.probes = static_cast<int>(probe_ms.size());
  if (!probe_ms.empty()) {
    figures.probe_max_ms = *std::max_element(probe_ms.begin(), probe_ms.end());
    // The index is floor(0.99 times (n-1)); e.g. 3000 probes give index 2969.
    size_t at = static_cast<size_t>(0.99 * (probe_ms.size() - 1));
    std::nth_element(probe_ms.begin(), probe_ms.begin() + at, probe_ms.end());
    figures.probe_p99_ms = probe_ms[at];
  }
  return figures;
}

}  // namespace

int main() {
  if (!start_bench_sandbox("status-bench")) return 1;
  normalize_config();
  // A device with every group: the document at its largest.
  for (auto& grp : config.group)
    for (auto& st : grp.stream) st.http_ts_enable = st.rtsp_enable = st.http_flv_enable = st.srt_enable = 1;
  config.wifi_dev_exist = config.g4_dev_exist = config.dhcp_enable = 1;
  // stdout goes to /dev/null; the results go to `out`, a duplicate of stderr.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  FILE* out = fdopen(dup(2), "w");

  constexpr int builds = 2000;
  std::vector<double> build_us;
  size_t size = 0;
  for (int i = 0; i < builds; ++i) {
    std::ostringstream doc;
    auto begin = steady::now();
    status_report(doc, "192.0.2.10");
    build_us.push_back(ms_since(begin) * 1000);
    size = doc.str().size();
  }
  // Sorted so the median is entry 1000 and p99 is entry 1980 of the 2000 builds.
  std::sort(build_us.begin(), build_us.end());
  fprintf(out, "status_bench: document of %zu bytes, %d builds: median %.1f us, p99 %.1f us, max %.1f us\n", size,
          builds, build_us[builds / 2], build_us[builds * 99 / 100], build_us.back());

  web_manager_options options;
  options.web_root = platform::sandbox_root() + "/web";
  mkdir(options.web_root.c_str(), 0755);
  web_manager manager(options);
  if (manager.start(0, 0) != 0) return 1;
  web_manager::set_current(&manager);
  fprintf(out, "%d HTTP-TS clients at %d Mbit/s, %d s per run; a /get_version probe every 2 ms\n", ts_clients,
          bitrate / 1000000, seconds_per_run);
  fprintf(out, "status polled  probes  probe p99 ms  longest stall ms  status polls  slowest status ms  failures\n");
  // The run without polling goes first, as the baseline for the polled run.
  for (bool poll : {false, true}) {
    run_figures f = run(manager, poll);
    fprintf(out, "%13s  %6d  %12.2f  %16.2f  %12d  %17.2f  %8d\n", poll ? "every 1 s" : "no", f.probes,
            f.probe_p99_ms, f.probe_max_ms, f.polls, f.status_max_ms, f.failures);
    fflush(out);
  }
  web_manager::set_current(nullptr);
  std::error_code ignored;
  // Removes the sandbox; removal errors are ignored.
  std::filesystem::remove_all(platform::sandbox_root(), ignored);
  return 0;
}
