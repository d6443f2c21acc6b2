// HTTP-TS fan-out: one 8 Mbit/s MPEG-TS stream, fed as the delivery thread does
// (chunks of ts_once x 188 bytes, in bursts of one video frame), to N clients
// on loopback that read as fast as they can. Prints the server's CPU per client,
// the bytes the clients lost and how long a chunk takes from the feed to the
// client's socket. Run it pinned (taskset -c 0,1) to see a two-core device.
#include "bench_sandbox.h"
#include "core/config.h"
#include "platform/platform.h"
#include "web/web_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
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
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

constexpr int bitrate = 8000000;
constexpr int frames_per_second = 30;
constexpr int seconds_per_run = 5;
constexpr int chunk_bytes = 7 * 188;  // ts_once 7, the default
// Stream index fed by ts_clients_send and counted by client_count.
constexpr int stream = 0;

// CPU time of the given clock in seconds; the thread clock counts only the calling thread.
double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// User plus system CPU of the whole process, all threads together.
double process_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

struct viewer {
  int fd = -1;
  size_t header_left = 0;  // reply header bytes still to skip
  uint64_t bytes = 0;      // stream bytes received
};

// Reads every viewer's socket; when a viewer completes chunk k, the delay since
// chunk k was fed is recorded.
class reader {
 public:
  // Registers each viewer's socket tagged with its index, then starts the reading thread; the
  // viewers, fed and fed_count must outlive the reader.
  reader(std::vector<viewer>& viewers, const std::vector<steady::time_point>& fed, std::atomic<int>& fed_count)
      : viewers_(viewers), fed_(fed), fed_count_(fed_count) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < viewers_.size(); ++i) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, viewers_[i].fd, &e);
    }
    thread_ = std::thread([this] { run(); });
  }
  // The thread sees stop_ within one 20 ms epoll timeout and is joined before epoll closes; the
  // viewer sockets stay open.
  ~reader() {
    stop_ = true;
    thread_.join();
    close(epoll_);
  }
  double cpu() const { return cpu_; }
  std::vector<double>& delays_ms() { return delays_; }

 private:
  void run() {
    std::vector<char> data(1 << 16);
    epoll_event events[256];
    while (!stop_) {
      int n = epoll_wait(epoll_, events, 256, 20);
      for (int i = 0; i < n; ++i) {
        viewer& v = viewers_[events[i].data.u64];
        // One recv per readiness event; level-triggered epoll reports remaining bytes on the next
        // wait. End of stream and errors are ignored.
        ssize_t got = recv(v.fd, data.data(), data.size(), MSG_DONTWAIT);
        if (got <= 0) continue;
        account(v, static_cast<size_t>(got));
      }
      // The thread's own CPU, refreshed after each wait so run can subtract the reader from the
      // process total.
      cpu_ = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    }
  }

  void account(viewer& v, size_t got) {
    // Reply header bytes are skipped before stream bytes are counted.
    size_t skip = std::min(got, v.header_left);
    v.header_left -= skip;
    got -= skip;
    // Chunks completed by this read: bytes going from 1000 to 3000 with 1316-byte chunks give
    // before 0 and after 2, so chunks 0 and 1 get a delay.
    uint64_t before = v.bytes / chunk_bytes;
    v.bytes += got;
    uint64_t after = v.bytes / chunk_bytes;
    steady::time_point now = steady::now();
    // A delay is recorded only for chunks already fed; the acquire load pairs with the feeder's
    // release store, so fed[k] is written before it is read.
    for (uint64_t k = before; k < after; ++k)
      if (static_cast<int>(k) < fed_count_.load(std::memory_order_acquire))
        delays_.push_back(std::chrono::duration<double, std::milli>(now - fed_[k]).count());
  }

  std::vector<viewer>& viewers_;
  const std::vector<steady::time_point>& fed_;
  std::atomic<int>& fed_count_;
  // Delays from all viewers together, one per completed chunk per viewer, written only by the
  // reader thread.
  std::vector<double> delays_;
  int epoll_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<double> cpu_{0};
  std::thread thread_;
};

int connect_viewer(int port) {
  int fd = connect_loopback(port);
  if (fd < 0) return -1;
  std::string request = "GET /0.ts HTTP/1.1\r\nHost: device\r\nUser-Agent: bench\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Polls done every 5 ms; false when the deadline passes first.
bool wait_for(const std::function<bool()>& done, int seconds) {
  auto deadline = steady::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (steady::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  // Truncated rank: 1000 values at p 0.99 give index 989. nth_element reorders values in place.
  size_t at = static_cast<size_t>(p * (values.size() - 1));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

void run(web_manager& manager, int clients, size_t header_bytes, FILE* out) {
  const int port = manager.server().port(0);
  std::vector<viewer> viewers(clients);
  for (viewer& v : viewers) {
    v.fd = connect_viewer(port);
    v.header_left = header_bytes;
    if (v.fd < 0) {
      fprintf(out, "%7d  could not connect\n", clients);
      return;
    }
  }
  http_stream& streams = manager.streams();
  // Feeding starts only once the server has registered every viewer, so each of them is counted
  // from the first chunk.
  if (!wait_for([&] { return streams.client_count(stream_client_kind::ts, stream) == size_t(clients); }, 10)) {
    fprintf(out, "%7d  clients did not all join\n", clients);
    return;
  }
  const int frames = seconds_per_run * frames_per_second;
  const int frame_bytes = bitrate / 8 / frames_per_second;
  // 33333 bytes per frame need 26 whole chunks of 1316 bytes, 34216 bytes a burst; a 5 s run is
  // 150 bursts and 3900 chunks.
  const int chunks_total = frames * ((frame_bytes + chunk_bytes - 1) / chunk_bytes);
  std::vector<steady::time_point> fed(chunks_total);
  std::atomic<int> fed_count{0};
  // Every byte is 0x47, so the payload never changes.
  std::vector<uint8_t> chunk(chunk_bytes, 0x47);
  // Counter snapshot; the table prints its growth during this run.
  uint32_t dropped_before = config.net_packet_dropped;
  double feed_busy = 0;
  double cpu_before = process_cpu();
  double reader_before;
  {
    reader read(viewers, fed, fed_count);
    reader_before = read.cpu();
    steady::time_point start = steady::now();
    int k = 0;
    for (int f = 0; f < frames; ++f) {
      // Each burst is paced from the start time, f / 30 s after it, so a late burst does not delay
      // the later ones.
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * f / frames_per_second));
      double burst = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      for (int sent = 0; sent < frame_bytes && k < chunks_total; sent += chunk_bytes, ++k) {
        // The time is stored before fed_count is published, so the reader never sees chunk k
        // without it.
        fed[k] = steady::now();
        fed_count.store(k + 1, std::memory_order_release);
        ts_clients_send(stream, chunk.data(), chunk_bytes);
      }
      // Feed CPU counts only this thread's time inside the bursts, not its sleeps.
      feed_busy += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - burst;
    }
    const uint64_t expected = uint64_t(k) * chunk_bytes;
    // Waits up to 5 s for every viewer to hold all fed bytes; a viewer that falls short shows up
    // as lost bytes.
    wait_for(
        [&] {
          for (const viewer& v : viewers)
            if (v.bytes < expected && v.fd >= 0) return false;
          return true;
        },
        5);
    // Gives the reader one more epoll timeout so its CPU figure is current.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Process CPU of the run minus the reader thread's, so it includes the feeding done on this
    // thread.
    double server_cpu = process_cpu() - cpu_before - (read.cpu() - reader_before);
    uint64_t received = 0;
    // Bytes beyond expected are not counted, so the loss figure cannot go negative.
    for (const viewer& v : viewers) received += std::min<uint64_t>(v.bytes, expected);
    std::vector<double>& delays = read.delays_ms();
    double mean = 0;
    for (double d : delays) mean += d;
    mean = delays.empty() ? 0 : mean / delays.size();
    double p99 = percentile(delays, 0.99);
    double worst = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
    // Share of one core: 2.5 s of CPU over the 5 s run is 50 %.
    double core_percent = 100.0 * server_cpu / seconds_per_run;
    fprintf(out, "%7d  %10.1f %%  %10.3f %%  %14llu  %10llu  %8u  %9.1f %%  %6.2f / %6.2f / %6.2f\n", clients,
            core_percent, core_percent / clients, static_cast<unsigned long long>(expected * clients),
            static_cast<unsigned long long>(expected * clients - received), config.net_packet_dropped - dropped_before,
            100.0 * feed_busy / seconds_per_run, mean, p99, worst);
  }
  // The sockets close only after the reader was joined at the end of the block above; the next run
  // starts once the server has dropped every client.
  for (viewer& v : viewers) close(v.fd);
  wait_for([&] { return streams.client_count(stream_client_kind::ts, stream) == 0; }, 10);
}

// Cores in this process's affinity mask, so a taskset pin shows; 0 when the mask cannot be read.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Client counts per run; arguments replace the defaults.
  std::vector<int> counts = {1, 50, 200};
  if (argc > 1) {
    counts.clear();
    for (int i = 1; i < argc; ++i) counts.push_back(atoi(argv[i]));
  }
  if (!start_bench_sandbox("http-ts-bench")) return 1;
  // The server's own lines (accepts, closes) would drown the figures.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  // The table goes to a duplicate of stderr.
  FILE* out = fdopen(dup(2), "w");
  web_manager_options options;
  options.web_root = platform::sandbox_root() + "/web";
  options.tcp.max_per_peer = options.tcp.max_connections;  // every viewer comes from loopback
  mkdir(options.web_root.c_str(), 0755);
  web_manager manager(options);
  if (manager.start(0, 0) != 0) return 1;
  web_manager::set_current(&manager);
  // Length of the server's reply header; if the real header differs, every chunk boundary account
  // sees shifts by the difference.
  const size_t header_bytes = strlen(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
      "Access-Control-Allow-Origin: *\r\nServer: Enc\r\n\r\n");
  fprintf(out, "http_ts_bench: one %d Mbit/s TS stream in %d-byte chunks (%d bursts/s), %d s per run, %u cores\n",
          bitrate / 1000000, chunk_bytes, frames_per_second, seconds_per_run, usable_cores());
  fprintf(out,
          "clients  server CPU    CPU/client     bytes sent     bytes lost  dropped  feed CPU   "
          "feed-to-socket ms mean / p99 / max\n");
  fflush(out);
  // All runs share one server, one after the other.
  for (int n : counts) {
    run(manager, n, header_bytes, out);
    fflush(out);
  }
  web_manager::set_current(nullptr);
  std::error_code ignored;
  // The sandbox directory is removed and any error ignored.
  std::filesystem::remove_all(platform::sandbox_root(), ignored);
  return 0;
}
