// RTSP fan-out benchmark: one 1080p stream at 8 Mbit/s (recorded once with
// libx264 at start) through the device's RTP video output and RTSP server to N
// viewers over interleaved TCP and over UDP on loopback. The viewers run in a
// second process, so the server's CPU figure is its own; both processes share
// the same CPUs (2 by default).
//
//   rtsp_fanout_bench [--viewers 1,50,200] [--transports tcp,udp] [--seconds 10]
//                     [--cpus 2] [--senders N] [--no-segmentation] [--viewer-gro]
//
// --viewer-gro lets the UDP viewers take segmented sends whole (UDP_GRO): on
// loopback the viewers' receive path otherwise runs inside the server's send
// calls and is counted in its delay, which a real network does not do.
//
// Per run it prints the server's CPU per viewer (percent of one core), frames
// delivered whole versus frames sent, and the delay from the delivery call of
// a frame to the arrival of its last packet at the viewer's socket (kernel
// receive time stamp): median, 99th percentile and maximum, and the longest
// delivery call (the caller hands a frame over; the senders send it).
#include "app/layer_wiring.h"
#include "core/config.h"
#include "delivery/rtsp_manager.h"
#include "delivery/rtsp_sessions.h"
#include "e2e/rtsp/rtsp_feed.h"
#include "e2e/rtsp/rtsp_support.h"
#include "platform/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace std::chrono_literals;

int64_t realtime_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool write_all(int fd, const void* data, size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Restricts the process to the first `count` CPUs it is currently allowed, in ascending order;
// e.g. allowed {0,2,3,5} with count 2 gives {0,2}. After fork both processes start from the same
// allowed set, so both land on the same CPUs. A count of zero or less leaves the affinity alone,
// and a failed set call is ignored.
void pin_to_cpus(int count) {
  if (count <= 0) return;
  cpu_set_t allowed, wanted;
  CPU_ZERO(&wanted);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &wanted);
      ++taken;
    }
  }
  sched_setaffinity(0, sizeof wanted, &wanted);
}

// ---------------------------------------------------------------------------
// Viewer process

struct command {
  // Crosses the socket pair as raw bytes. Both ends are the same program after fork, so the layout
  // always matches.
  int32_t kind;  // 1 run, 2 stop, 3 quit
  int32_t udp;
  int32_t viewers;
  int32_t port;
  int32_t gro;
};

// Sent back raw, in the same way as command, once per viewer after the stop command.
struct viewer_result {
  int32_t frames = 0;  // frames whose packets all arrived
  int32_t lost_packets = 0;
  int64_t bytes = 0;
};

// One whole frame as the viewer saw it. The RTP time stamp is the key run_round uses to look up
// the delivery-call time in g_times.start.
struct sample {
  uint32_t rtp_timestamp;
  int64_t arrival_ns;
};

// One viewer: an RTSP connection and, over UDP, its two receiving sockets.
struct viewer {
  // For TCP this connection also carries the interleaved RTP, so the receive loop reads from it
  // directly.
  std::unique_ptr<rtsp_support::client> control;
  std::unique_ptr<rtsp_support::udp_pair> udp;
  std::string stream;  // interleaved bytes not yet parsed
  bool started = false;
  // Holds the sequence number expected next. Until `started` is set, the first packet's number is
  // accepted whatever it is.
  uint16_t next_sequence = 0;
  // Set by a gap inside the current frame and cleared at that frame's marker packet, so only the
  // damaged frame goes uncounted.
  bool broken = false;
  viewer_result result;
  std::vector<sample> samples;

  // The sequence number comes from bytes 2-3, and a gap adds the 16-bit wrapped distance; e.g.
  // expecting 65535 and getting 2 counts 3 lost. The marker bit (0x80 of byte 1) ends a frame. A
  // frame without a gap is counted, and its time stamp from bytes 4-7 is stored with the arrival
  // time of its marker packet.
  void on_rtp(const uint8_t* p, size_t n, int64_t arrival) {
    if (n < 12) return;
    uint16_t sequence = static_cast<uint16_t>(p[2] << 8 | p[3]);
    if (started && sequence != next_sequence) {
      result.lost_packets += static_cast<uint16_t>(sequence - next_sequence);
      broken = true;
    }
    started = true;
    next_sequence = static_cast<uint16_t>(sequence + 1);
    result.bytes += static_cast<int64_t>(n);
    if (p[1] & 0x80) {
      if (!broken) {
        result.frames++;
        uint32_t stamp = static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
        samples.push_back(sample{stamp, arrival});
      }
      broken = false;
    }
  }

  // Interleaved framing is '$', a channel byte, then a 16-bit big-endian length and the payload.
  // Bytes accumulate in `stream` so a frame split across reads is completed later. Only channel 0
  // (RTP) is parsed; others are skipped by length. Parsing stops at an incomplete frame or a byte
  // other than '$'. Consumed bytes are erased, and every packet from one read shares its arrival
  // stamp.
  void on_interleaved(const char* data, size_t n, int64_t arrival) {
    stream.append(data, n);
    size_t at = 0;
    while (stream.size() - at >= 4 && stream[at] == '$') {
      size_t length = static_cast<uint8_t>(stream[at + 2]) << 8 | static_cast<uint8_t>(stream[at + 3]);
      if (stream.size() - at < 4 + length) break;
      if (stream[at + 1] == 0) on_rtp(reinterpret_cast<const uint8_t*>(stream.data() + at + 4), length, arrival);
      at += 4 + length;
    }
    stream.erase(0, at);
  }
};

#ifndef UDP_GRO
// The Linux value of the UDP_GRO socket option, for system headers that do not define it.
#define UDP_GRO 104
#endif

// The kernel receive time and, for coalesced datagrams, their segment size.
int64_t stamp_of(msghdr& message, int* segment = nullptr) {
  // Falls back to the current wall clock when the message carries no SO_TIMESTAMPNS stamp.
  int64_t stamp = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
      timespec t;
      memcpy(&t, CMSG_DATA(c), sizeof t);
      stamp = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    } else if (segment && c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      // Present only when GRO joined several datagrams; otherwise `segment` stays 0.
      memcpy(segment, CMSG_DATA(c), sizeof(int));
    }
  }
  return stamp ? stamp : realtime_ns();
}

// Sends DESCRIBE, SETUP on /track1, then PLAY for stream /0, with CSeq 1 to 3. DESCRIBE needs only
// a non-empty reply; SETUP and PLAY must contain "200 OK". Over UDP, the pair's port and port+1
// are offered as the RTP and RTCP client ports. Any failure returns false.
bool handshake(viewer& v, int port, bool udp) {
  v.control = std::make_unique<rtsp_support::client>(port);
  if (!v.control->connected()) return false;
  std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/0";
  if (v.control->request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").empty()) return false;
  std::string transport = "RTP/AVP/TCP;unicast;interleaved=0-1";
  if (udp) {
    v.udp = std::make_unique<rtsp_support::udp_pair>();
    if (v.udp->port() == 0) return false;
    transport = "RTP/AVP;unicast;client_port=" + std::to_string(v.udp->port()) + "-" + std::to_string(v.udp->port() + 1);
  }
  std::string reply = v.control->request("SETUP " + url + "/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: " + transport + "\r\n\r\n");
  if (reply.find("200 OK") == std::string::npos) return false;
  return v.control->request("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\n\r\n").find("200 OK") != std::string::npos;
}

// Receives for its share of the viewers until `running` clears.
void receive_loop(std::vector<viewer*> mine, bool udp, bool gro, const std::atomic<bool>& running) {
  int poller = epoll_create1(EPOLL_CLOEXEC);
  int on = 1;
  for (viewer* v : mine) {
    int fd = udp ? v->udp->rtp() : v->control->fd();
    // Kernel receive stamps make the delay end at socket arrival, not at the time this loop gets
    // around to reading.
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (udp && gro) setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
    // Non-blocking, so the drain loops below stop at an empty socket instead of stalling the other
    // viewers on this thread.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event e{};
    e.events = EPOLLIN;
    // The viewer pointer stays valid because viewer_process joins every thread before its viewers
    // are destroyed.
    e.data.ptr = v;
    epoll_ctl(poller, EPOLL_CTL_ADD, fd, &e);
  }
  // Up to 64 datagrams per recvmmsg, each in its own 64 KiB slot, so a GRO-joined read also fits.
  constexpr int batch = 64;
  constexpr size_t slot = 65536;
  std::vector<char> buffers(static_cast<size_t>(batch) * slot);
  std::vector<char> big(256 * 1024);
  mmsghdr messages[batch];
  iovec iov[batch];
  char controls[batch][64];
  epoll_event events[64];
  while (running) {
    // The 50 ms timeout bounds how long a thread takes to notice that `running` has cleared.
    int ready = epoll_wait(poller, events, 64, 50);
    for (int i = 0; i < ready; ++i) {
      auto* v = static_cast<viewer*>(events[i].data.ptr);
      if (udp) {
        for (;;) {
          // The headers are rebuilt before every call because the kernel overwrites msg_controllen
          // and msg_len.
          for (int k = 0; k < batch; ++k) {
            iov[k] = iovec{&buffers[static_cast<size_t>(k) * slot], slot};
            messages[k] = mmsghdr{};
            messages[k].msg_hdr.msg_iov = &iov[k];
            messages[k].msg_hdr.msg_iovlen = 1;
            messages[k].msg_hdr.msg_control = controls[k];
            messages[k].msg_hdr.msg_controllen = sizeof controls[k];
          }
          int n = recvmmsg(v->udp->rtp(), messages, batch, MSG_DONTWAIT, nullptr);
          if (n <= 0) break;
          for (int k = 0; k < n; ++k) {
            int segment = 0;
            int64_t stamp = stamp_of(messages[k].msg_hdr, &segment);
            auto* data = reinterpret_cast<uint8_t*>(iov[k].iov_base);
            // A GRO read is split into `segment`-sized packets, with the last one possibly
            // shorter; e.g. 3000 bytes at 1400 give 1400, 1400 and 200, all with one stamp.
            // Without GRO the step is the whole length, so there is a single call.
            size_t length = messages[k].msg_len, step = segment > 0 ? static_cast<size_t>(segment) : length;
            for (size_t at = 0; at < length; at += step) v->on_rtp(data + at, std::min(step, length - at), stamp);
          }
          // A short batch means the socket is empty; a full batch may leave more behind, so it
          // reads again.
          if (n < batch) break;
        }
      } else {
        for (;;) {
          iovec one{big.data(), big.size()};
          msghdr m{};
          m.msg_iov = &one;
          m.msg_iovlen = 1;
          m.msg_control = controls[0];
          m.msg_controllen = sizeof controls[0];
          ssize_t n = recvmsg(v->control->fd(), &m, MSG_DONTWAIT);
          if (n <= 0) break;
          v->on_interleaved(big.data(), static_cast<size_t>(n), stamp_of(m));
        }
      }
    }
  }
  close(poller);
}

// Commands in, results out, until "quit".
int viewer_process(int channel, int cpus) {
  // Per run command it connects c.viewers viewers in order and stops at the first failed
  // handshake. It then deals them round-robin over 1 to 4 threads (2 when cpus is 0 or less); e.g.
  // 50 viewers on 2 threads put the even indices on thread 0. The reply order is ok, then, after
  // stop, the count and, per viewer, its result, sample count and samples. run_round reads in this
  // same order.
  pin_to_cpus(cpus);
  for (;;) {
    command c{};
    // A closed channel or a quit command ends the process.
    if (!read_all(channel, &c, sizeof c) || c.kind == 3) return 0;
    std::vector<std::unique_ptr<viewer>> viewers;
    int32_t ok = 1;
    for (int i = 0; i < c.viewers && ok; ++i) {
      viewers.push_back(std::make_unique<viewer>());
      ok = handshake(*viewers.back(), c.port, c.udp != 0) ? 1 : 0;
    }
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    int thread_count = std::max(1, std::min(cpus > 0 ? cpus : 2, 4));
    // No receiving threads start when any handshake failed.
    for (int t = 0; t < thread_count && ok; ++t) {
      std::vector<viewer*> mine;
      for (size_t i = static_cast<size_t>(t); i < viewers.size(); i += static_cast<size_t>(thread_count))
        mine.push_back(viewers[i].get());
      threads.emplace_back(receive_loop, mine, c.udp != 0, c.gro != 0, std::cref(running));
    }
    write_all(channel, &ok, sizeof ok);
    command stop{};
    // Whatever command arrives here is taken as stop; its kind is not checked.
    read_all(channel, &stop, sizeof stop);
    running = false;
    for (auto& t : threads) t.join();
    int32_t count = static_cast<int32_t>(viewers.size());
    write_all(channel, &count, sizeof count);
    for (auto& v : viewers) {
      write_all(channel, &v->result, sizeof v->result);
      int32_t n = static_cast<int32_t>(v->samples.size());
      write_all(channel, &n, sizeof n);
      write_all(channel, v->samples.data(), v->samples.size() * sizeof(sample));
    }
  }
}

// ---------------------------------------------------------------------------
// Server process

struct frame_times {
  // The lock guards both fields between run_round and note_packet.
  std::mutex lock;
  int64_t current = 0;                          // delivery call of the frame being written
  // emplace keeps the first entry per time stamp. For a frame sent as many packets, the time of
  // the call that produced its first packet is kept.
  std::unordered_map<uint32_t, int64_t> start;  // RTP time stamp -> delivery call
};
frame_times g_times;

// The feeder's packet callback records only video RTP of at least 12 bytes, not RTCP. The time
// stamp is read from bytes 4-7 exactly as on_rtp reads it, so both sides key on the same value.
void note_packet(int, int track, const uint8_t* data, int length) {
  if (track != rtsp_track_video || length < 12 || rtsp_is_rtcp(data, static_cast<size_t>(length))) return;
  uint32_t stamp = static_cast<uint32_t>(data[4]) << 24 | data[5] << 16 | data[6] << 8 | data[7];
  std::lock_guard<std::mutex> hold(g_times.lock);
  g_times.start.emplace(stamp, g_times.current);
}

// User plus system time of every thread in this process. The viewers live in the other process, so
// their work is not counted.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct options {
  std::vector<int> viewers = {1, 50, 200};
  // false means TCP and true means UDP; rounds run in this order.
  std::vector<bool> transports = {false, true};  // udp flags
  int seconds = 10;
  int cpus = 2;
  int senders = 0;  // the server's own choice
  bool segmentation = true;
  bool viewer_gro = false;
};

// Splits on commas and converts with atoi, so a non-numeric item becomes 0; "1,50,200" gives
// {1,50,200}.
std::vector<int> parse_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

// The two value-less flags stand alone; every other option takes the next argument. An option
// missing its value, or an unknown one, fails. --transports matches by substring, so TCP rounds
// always run before UDP. The result is valid only with seconds above 0 and both lists non-empty.
bool parse(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-segmentation") {
      o.segmentation = false;
      continue;
    }
    if (a == "--viewer-gro") {
      o.viewer_gro = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--viewers") {
      o.viewers = parse_list(v);
    } else if (a == "--transports") {
      o.transports.clear();
      if (v.find("tcp") != std::string::npos) o.transports.push_back(false);
      if (v.find("udp") != std::string::npos) o.transports.push_back(true);
    } else if (a == "--seconds") {
      o.seconds = std::atoi(v.c_str());
    } else if (a == "--cpus") {
      o.cpus = std::atoi(v.c_str());
    } else if (a == "--senders") {
      o.senders = std::atoi(v.c_str());
    } else {
      return false;
    }
  }
  return o.seconds > 0 && !o.viewers.empty() && !o.transports.empty();
}

// The index is floor(p times size), clamped to the last element; e.g. 200 values at 0.99 give
// index 198. nth_element reorders the caller's vector in place, and an empty one gives 0.
int64_t percentile(std::vector<int64_t>& values, double p) {
  if (values.empty()) return 0;
  size_t k = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
  return values[k];
}

void run_round(rtsp_manager& server, const rtsp_feed::clip& media, int channel, bool udp, int count, bool gro) {
  command run{1, udp ? 1 : 0, count, server.service().port(0), gro ? 1 : 0};
  write_all(channel, &run, sizeof run);
  int32_t ok = 0;
  read_all(channel, &ok, sizeof ok);
  // Waits up to 5 s (500 times 10 ms) for the server to count every viewer as playing stream 0.
  for (int i = 0; i < 500 && rtsp_play_count(0) != static_cast<size_t>(count); ++i) std::this_thread::sleep_for(10ms);
  if (!ok || rtsp_play_count(0) != static_cast<size_t>(count)) {
    printf("%-4s %4d viewers: set-up failed\n", udp ? "udp" : "tcp", count);
    command stop{2, 0, 0, 0, 0};
    write_all(channel, &stop, sizeof stop);
    int32_t n = 0;
    read_all(channel, &n, sizeof n);
    return;
  }
  // The fan-out counters are cumulative, so this round's drops are the difference from this
  // snapshot.
  rtsp_fanout_stats before = server.fanout()->stats();
  {
    std::lock_guard<std::mutex> hold(g_times.lock);
    g_times.start.clear();
  }
  rtsp_feed::feeder feed(0, media, false, false, &note_packet);
  feed.open(media);
  double cpu_start = cpu_seconds();
  auto wall_start = std::chrono::steady_clock::now();
  auto start = wall_start;
  int sent = 0;
  std::chrono::steady_clock::duration call_longest{};  // the caller's longest delivery call
  for (const rtsp_feed::frame& f : media.frames) {
    // Frames are paced by their time stamps in microseconds against one fixed start, so sleep
    // overruns do not add up.
    std::this_thread::sleep_until(start + std::chrono::microseconds(f.time_stamp - media.frames.front().time_stamp));
    {
      std::lock_guard<std::mutex> hold(g_times.lock);
      // Set before deliver, so every packet produced during this call is keyed to the call's
      // start.
      g_times.current = realtime_ns();
    }
    auto called = std::chrono::steady_clock::now();
    feed.deliver(f);
    call_longest = std::max(call_longest, std::chrono::steady_clock::now() - called);
    if (!f.audio && f.kind != 2) ++sent;
  }
  // Waits up to 10 s for queued sends to finish, so the CPU and wall figures include the senders'
  // work.
  server.fanout()->wait_idle(10s);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  double cpu = cpu_seconds() - cpu_start;
  // Gives the last packets time to reach the viewers' sockets before they are told to stop.
  std::this_thread::sleep_for(300ms);
  command stop{2, 0, 0, 0, 0};
  write_all(channel, &stop, sizeof stop);
  int32_t viewers = 0;
  read_all(channel, &viewers, sizeof viewers);
  std::vector<int64_t> delays;
  // `worst` starts at `sent` and falls to the smallest frame count of any viewer.
  int64_t delivered = 0, worst = sent, lost_packets = 0;
  for (int i = 0; i < viewers; ++i) {
    viewer_result r;
    int32_t n = 0;
    read_all(channel, &r, sizeof r);
    read_all(channel, &n, sizeof n);
    std::vector<sample> samples(static_cast<size_t>(n));
    read_all(channel, samples.data(), samples.size() * sizeof(sample));
    delivered += r.frames;
    worst = std::min<int64_t>(worst, r.frames);
    lost_packets += r.lost_packets;
    std::lock_guard<std::mutex> hold(g_times.lock);
    for (const sample& s : samples) {
      auto found = g_times.start.find(s.rtp_timestamp);
      // Samples whose time stamp was not noted this round are left out of the delays.
      if (found != g_times.start.end()) delays.push_back(s.arrival_ns - found->second);
    }
  }
  rtsp_fanout_stats after = server.fanout()->stats();
  int64_t median = percentile(delays, 0.5), p99 = percentile(delays, 0.99);
  int64_t longest = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
  // CPU is shown as a share of one core; e.g. 0.5 s of CPU over 10 s wall with 50 viewers prints
  // 5.0% and 0.100% per viewer.
  printf("%-4s %4d viewers: cpu %5.1f%% (%6.3f%% per viewer)  frames %lld/%lld (worst viewer %lld/%d, "
         "lost packets %lld)  delay median %.3f ms, p99 %.3f ms, max %.3f ms  delivery call max %.3f ms  "
         "[send drops: frames %llu, tcp %llu, udp %llu]\n",
         udp ? "udp" : "tcp", count, 100.0 * cpu / wall, 100.0 * cpu / wall / count, static_cast<long long>(delivered),
         static_cast<long long>(sent) * count, static_cast<long long>(worst), sent, static_cast<long long>(lost_packets),
         median / 1e6, p99 / 1e6, longest / 1e6, std::chrono::duration<double, std::milli>(call_longest).count(),
         static_cast<unsigned long long>(after.frames_dropped - before.frames_dropped),
         static_cast<unsigned long long>(after.tcp_refused - before.tcp_refused),
         static_cast<unsigned long long>(after.udp_dropped - before.udp_dropped));
  // Waits up to 3 s for every viewer to leave, so the next round's play-count check starts from
  // zero.
  for (int i = 0; i < 300 && rtsp_play_count(0) != 0; ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, o)) {
    fprintf(stderr, "usage: rtsp_fanout_bench [--viewers 1,50,200] [--transports tcp,udp] [--seconds S] [--cpus N] "
                    "[--senders N] [--no-segmentation] [--viewer-gro]\n");
    return 2;
  }
  int channels[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channels) != 0) return 1;
  pid_t child = fork();  // before any thread exists
  if (child == 0) {
    close(channels[0]);
    // The child never returns into main; _exit ends it with viewer_process's result.
    _exit(viewer_process(channels[1], o.cpus));
  }
  close(channels[1]);
  int channel = channels[0];
  if (!getenv("ENCODERD_ROOT")) setenv("ENCODERD_ROOT", "/tmp/rtsp-bench-root", 1);
  std::string error;
  if (!platform::init(error)) {
    fprintf(stderr, "rtsp_fanout_bench: %s\n", error.c_str());
    return 1;
  }
  connect_layers();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("recording %d s of 1920x1080 H.264 at 30 fps, 8 Mbit/s ...\n", o.seconds);
  rtsp_feed::clip media = rtsp_feed::make_clip(muxer_code::h264, 1920, 1080, 30, 8000000, o.seconds, false, 30, 0.6);
  pin_to_cpus(o.cpus);
  // The printed count is --senders when given, else the hardware thread count clamped to 1 or 2.
  // limits.senders receives o.senders unchanged.
  int senders = o.senders > 0 ? o.senders : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 2u));
  printf("recorded %d frames (%d key), %.2f Mbit/s; %d CPUs, %d sender thread(s), UDP segmentation %s%s\n",
         media.video_frames, media.key_frames, media.video_bytes * 8.0 / o.seconds / 1e6, o.cpus, senders,
         o.segmentation ? "on" : "off", o.viewer_gro ? ", viewers take segmented sends whole" : "");
  // Gives each of the 8 groups' 2 streams the path "/" plus g*2+s, so the viewers' /0 is group 0,
  // stream 0.
  for (int g = 0; g < 8; ++g)
    for (int s = 0; s < 2; ++s) config.group[g].stream[s].rtsp_uri = "/" + std::to_string(g * 2 + s);
  config.net_packet_drop_threshold = 5000;
  // 20971520 bytes is a 20 MiB UDP socket buffer.
  config.rtsp_udp_sock_buf_size = 20971520;
  rtsp_fanout_limits limits;
  limits.senders = o.senders;
  limits.udp_segmentation = o.segmentation;
  {
    tcp_limits tcp;
    tcp.max_per_peer = tcp.max_connections;  // every viewer comes from loopback
    rtsp_manager server(tcp, limits);
    if (server.start(0, 0) != 0) return 1;
    rtsp_manager::set_current(&server);
    {
      // The stream's RTP output opens once before the first viewer asks, as on
      // a running device: until then DESCRIBE answers 503.
      rtsp_feed::feeder warm(0, media, false, false);
      warm.open(media);
    }
    for (bool udp : o.transports)
      for (int count : o.viewers) run_round(server, media, channel, udp, count, o.viewer_gro);
  }
  // Quits the viewer process and reaps it before returning.
  command quit{3, 0, 0, 0, 0};
  write_all(channel, &quit, sizeof quit);
  waitpid(child, nullptr, 0);
  return 0;
}
