// A fan-out viewer: K connections of one kind (RTSP interleaved video+audio,
// HTTP-TS or HTTP-FLV) to the daemon, served by one epoll loop. It reads
// everything, counts bytes and checks for losses: RTP sequence numbers per
// interleaved channel, TS sync bytes and continuity counters, FLV tag sizes and
// video time stamps. Media time comes from the video RTP time stamps, the PCR or
// the FLV video time stamps; a jump of that time over 100 ms counts as a gap
// (frames the source skipped, or whole frames the daemon dropped).
//
// Prints "up" once every connection carries media. SIGUSR1 marks the start of
// the measuring window, SIGUSR2 its end: the program then prints one "stats"
// line and exits.
//
// fanout_viewer rtsp|ts|flv <host> <port> <path> <count> [source address]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class kind { rtsp, ts, flv };

using steady = std::chrono::steady_clock;

// One viewer connection's state; its position in the vector is also its epoll tag and its number
// in the "closed" message.
struct connection {
  int fd = -1;
  int step = 0;  // RTSP: 0 DESCRIBE, 1 SETUP video, 2 SETUP audio, 3 PLAY; HTTP: 0
  bool streaming = false;
  bool media = false;  // a media unit arrived
  bool closed = false;
  std::string session;
  std::vector<uint8_t> pending;  // unparsed bytes
  uint64_t bytes = 0;            // every byte received
  uint64_t lost = 0;             // RTP or TS packets missing
  uint64_t errors = 0;           // framing faults
  uint64_t gaps = 0;             // media time jumps over 100 ms (the source's or the delivery's)
  // RTSP: the next sequence number of each channel; -1: none yet.
  int32_t next_seq[4] = {-1, -1, -1, -1};
  // Media time in milliseconds, unwrapped; -1: none yet.
  int64_t media_ms = -1;
  // Raw clock value of the previous media unit, kept to detect a 32-bit wrap.
  uint32_t last_raw = 0;
  // Sum of the wraps seen so far, in raw ticks; it is added to each raw value before converting to
  // milliseconds.
  int64_t wrap_base = 0;
  // TS
  std::vector<int8_t> cc;
  int pcr_pid = -1;
  // FLV
  bool flv_header = false;
  // Window marks
  uint64_t start_bytes = 0;
  int64_t start_media = -1;
};

// Command-line settings, fixed before any connection opens and read by every helper.
kind mode;
std::string host, path, source;
int port = 0;

// Unwraps a 32-bit media clock (ticks of `rate` per second) into milliseconds.
void media_clock(connection& c, uint32_t raw, uint32_t rate, uint64_t modulo) {
  // A wrap is assumed only when the value went back by more than half the modulo; a smaller step
  // back leaves wrap_base alone. Example with modulo 2^32: last 0xFFFFFF00 and raw 0x100 give back
  // 0xFFFFFE00, over 2^31, so wrap_base grows by 2^32.
  if (c.media_ms >= 0) {
    uint32_t back = c.last_raw - raw;
    if (raw < c.last_raw && back > modulo / 2) c.wrap_base += static_cast<int64_t>(modulo);
  }
  c.last_raw = raw;
  int64_t before = c.media_ms;
  // Ticks to milliseconds: at rate 90000, raw 180000 with no wrap gives 2000 ms. A forward jump
  // over 100 ms counts one gap; a backward move never does.
  c.media_ms = (c.wrap_base + raw) * 1000 / rate;
  if (before >= 0 && c.media_ms - before > 100) c.gaps++;
}

void send_text(connection& c, const std::string& text) {
  // A short or failed send counts as an error; the request is not retried.
  if (send(c.fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) c.errors++;
}

std::string url() { return "rtsp://" + host + ":" + std::to_string(port) + path; }

// Sends the request for the current step; CSeq is step + 1, so DESCRIBE is 1 and PLAY 4. The
// Session header appears once the video SETUP reply has supplied one; video asks for channels 0-1
// and audio for 2-3, which parse_rtsp relies on.
void rtsp_request(connection& c) {
  std::string cseq = "CSeq: " + std::to_string(c.step + 1) + "\r\n";
  std::string session = c.session.empty() ? "" : "Session: " + c.session + "\r\n";
  switch (c.step) {
    case 0:
      send_text(c, "DESCRIBE " + url() + " RTSP/1.0\r\n" + cseq + "Accept: application/sdp\r\n\r\n");
      break;
    case 1:
      send_text(c, "SETUP " + url() + "/track1 RTSP/1.0\r\n" + cseq +
                       "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
      break;
    case 2:
      send_text(c, "SETUP " + url() + "/track2 RTSP/1.0\r\n" + cseq + session +
                       "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n");
      break;
    case 3:
      send_text(c, "PLAY " + url() + " RTSP/1.0\r\n" + cseq + session + "Range: npt=0.000-\r\n\r\n");
      break;
  }
}

// One whole reply (head and body) at the front of pending, or false.
bool take_reply(connection& c, std::string& head, std::string& body) {
  // Copies the whole buffer into a string on each call, then looks for the blank line that ends
  // the head.
  const char* begin = reinterpret_cast<const char*>(c.pending.data());
  std::string text(begin, c.pending.size());
  size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  head = text.substr(0, end + 4);
  size_t length = 0;
  size_t at = head.find("Content-Length:");
  // Content-Length is matched case-sensitively and read after its 15 characters; without it the
  // body is empty. A reply whose body has not fully arrived stays in pending for a later call.
  if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
  if (text.size() < end + 4 + length) return false;
  body = text.substr(end + 4, length);
  c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<long>(end + 4 + length));
  return true;
}

// Value after the first occurrence of name, skipping spaces and stopping at ';' or CR, so
// "Session: abc;timeout=60" gives "abc"; empty when name is absent, and the rest of head when
// neither stop follows.
std::string header_value(const std::string& head, const char* name) {
  size_t at = head.find(name);
  if (at == std::string::npos) return "";
  at += std::strlen(name);
  while (at < head.size() && head[at] == ' ') ++at;
  size_t end = head.find_first_of(";\r", at);
  return head.substr(at, end - at);
}

// False: the connection failed.
bool handshake(connection& c) {
  std::string head, body;
  // Handles every complete reply now buffered; each 200 reply advances the step and sends the next
  // request, and bytes after the final reply stay in pending as media.
  while (!c.streaming && take_reply(c, head, body)) {
    bool ok = head.compare(0, 15, "RTSP/1.0 200 OK") == 0 || head.compare(0, 12, "HTTP/1.1 200") == 0 ||
              head.compare(0, 12, "HTTP/1.0 200") == 0;
    if (!ok) {
      fprintf(stderr, "refused: %s\n", head.substr(0, head.find('\r')).c_str());
      return false;
    }
    // HTTP needs only the first reply: any 200 status switches to streaming.
    if (mode != kind::rtsp) {
      c.streaming = true;
      break;
    }
    // The DESCRIBE body must name track2, the track the second SETUP asks for.
    if (c.step == 0 && body.find("track2") == std::string::npos) {
      fprintf(stderr, "no audio track in the SDP\n");
      return false;
    }
    // The session from the video SETUP reply goes with the audio SETUP and PLAY.
    if (c.step == 1) c.session = header_value(head, "Session:");
    if (c.step == 3) {
      c.streaming = true;
      break;
    }
    c.step++;
    rtsp_request(c);
  }
  return true;
}

// Consumes interleaved frames from pending.
size_t parse_rtsp(connection& c, const uint8_t* p, size_t n) {
  size_t at = 0;
  // Each frame is '$', a channel byte, a 16-bit big-endian length and that many bytes; a frame
  // that has not fully arrived ends the loop unconsumed.
  while (n - at >= 4) {
    // Off the framing: one error, then a jump to the next '$', or everything is dropped when none
    // is left.
    if (p[at] != '$') {
      c.errors++;
      const void* next = std::memchr(p + at + 1, '$', n - at - 1);
      if (!next) return n;
      at = static_cast<size_t>(static_cast<const uint8_t*>(next) - p);
      continue;
    }
    int channel = p[at + 1];
    size_t length = (size_t(p[at + 2]) << 8) | p[at + 3];
    if (n - at < 4 + length) break;
    const uint8_t* rtp = p + at + 4;
    // Only channels 0 and 2 with at least a 12-byte RTP header are checked; channels 1 and 3 pass
    // unchecked, and higher channels are errors.
    if (channel <= 3 && channel % 2 == 0 && length >= 12) {
      int32_t seq = (rtp[2] << 8) | rtp[3];
      int32_t& next = c.next_seq[channel];
      // Missing packets are counted modulo 2^16: next 65535 and seq 2 give 3 lost (65535, 0, 1).
      if (next >= 0 && seq != next) c.lost += static_cast<uint16_t>(seq - next);
      next = (seq + 1) & 0xffff;
      // Only channel 0 time stamps, at 90 kHz, drive media time and mark media.
      if (channel == 0) {
        uint32_t ts = (uint32_t(rtp[4]) << 24) | (uint32_t(rtp[5]) << 16) | (uint32_t(rtp[6]) << 8) | rtp[7];
        media_clock(c, ts, 90000, 1ull << 32);
        c.media = true;
      }
    } else if (channel > 3) {
      c.errors++;
    }
    at += 4 + length;
  }
  return at;
}

size_t parse_ts(connection& c, const uint8_t* p, size_t n) {
  // One continuity counter per 13-bit PID, -1 until that PID is first seen.
  if (c.cc.empty()) c.cc.assign(8192, -1);
  size_t at = 0;
  while (n - at >= 188) {
    const uint8_t* t = p + at;
    // Without the sync byte the parser slides one byte at a time until a packet aligns, counting
    // an error per byte skipped.
    if (t[0] != 0x47) {
      c.errors++;
      at++;
      continue;
    }
    int pid = ((t[1] & 0x1f) << 8) | t[2];
    int afc = (t[3] >> 4) & 3;
    int cc = t[3] & 15;
    bool discontinuity = false;
    // The adaptation field is present and non-empty: its flags byte holds the discontinuity
    // indicator and the PCR flag, and a length of at least 7 puts the six PCR bytes inside it.
    if ((afc & 2) && t[4] > 0) {
      discontinuity = t[5] & 0x80;
      if ((t[5] & 0x10) && t[4] >= 7) {  // PCR
        if (c.pcr_pid < 0) c.pcr_pid = pid;
        if (pid == c.pcr_pid) {
          // Bits 32..1 of the base come from t[6..9] and bit 0 from the top bit of t[10]; the
          // extension bits are not read.
          uint64_t base = (uint64_t(t[6]) << 25) | (uint64_t(t[7]) << 17) | (uint64_t(t[8]) << 9) |
                          (uint64_t(t[9]) << 1) | (t[10] >> 7);
          // 33 bits: kept as 32 of 45 kHz ticks.
          media_clock(c, static_cast<uint32_t>(base >> 1), 45000, 1ull << 32);
          c.media = true;
        }
      }
    }
    // Only packets with a payload advance the counter, and null packets on PID 0x1fff are skipped.
    if (pid != 0x1fff && (afc & 1)) {
      int8_t& last = c.cc[pid];
      // A repeated counter is a duplicate, not a loss, and a set discontinuity indicator skips the
      // check. Otherwise the loss is the distance from last + 1 modulo 16: last 14 and cc 1 give
      // expected 15 and 2 lost.
      if (last >= 0 && !discontinuity && cc != last) {
        int expected = (last + 1) & 15;
        if (cc != expected) c.lost += static_cast<uint64_t>((cc - expected) & 15);
      }
      last = static_cast<int8_t>(cc);
    }
    at += 188;
  }
  return at;
}

size_t parse_flv(connection& c, const uint8_t* p, size_t n) {
  size_t at = 0;
  // The file header is parsed once: bytes 5-8 give its length, followed by a 4-byte previous tag
  // size; until all of it has arrived nothing is consumed.
  if (!c.flv_header) {
    if (n < 13) return 0;
    if (std::memcmp(p, "FLV", 3) != 0) c.errors++;
    size_t offset = (size_t(p[5]) << 24) | (size_t(p[6]) << 16) | (size_t(p[7]) << 8) | p[8];
    if (n < offset + 4) return 0;
    at = offset + 4;
    c.flv_header = true;
  }
  // A tag is an 11-byte header, size bytes of data and a 4-byte trailer, so 15 bytes is the
  // smallest whole tag.
  while (n - at >= 15) {
    const uint8_t* t = p + at;
    size_t size = (size_t(t[1]) << 16) | (size_t(t[2]) << 8) | t[3];
    if (n - at < 11 + size + 4) break;
    int type = t[0] & 0x1f;
    const uint8_t* tail = t + 11 + size;
    size_t previous = (size_t(tail[0]) << 24) | (size_t(tail[1]) << 16) | (size_t(tail[2]) << 8) | tail[3];
    // Only audio (8), video (9) and script data (18) tags are accepted, and the trailer must
    // repeat 11 + size.
    if ((type != 8 && type != 9 && type != 18) || previous != 11 + size) {
      c.errors++;
      return n;  // lost the framing: the rest cannot be parsed
    }
    if (type == 9) {
      // Three time stamp bytes plus the extension byte t[7], which supplies the top 8 bits.
      uint32_t ms = (uint32_t(t[7]) << 24) | (uint32_t(t[4]) << 16) | (uint32_t(t[5]) << 8) | t[6];
      // A header tag (AVC sequence header) carries time 0 when the viewer joins.
      bool config = size >= 2 && t[11 + 1] == 0;
      if (!config) {
        media_clock(c, ms, 1000, 1ull << 32);
        c.media = true;
      }
    }
    at += 11 + size + 4;
  }
  return at;
}

void on_data(connection& c, const uint8_t* data, size_t n) {
  // bytes counts everything, handshake replies included.
  c.bytes += n;
  const uint8_t* p = data;
  size_t size = n;
  bool copied = false;
  // The receive buffer is parsed in place only when streaming with nothing pending; otherwise the
  // data joins pending so a unit split across reads is reassembled.
  if (!c.pending.empty() || !c.streaming) {
    c.pending.insert(c.pending.end(), data, data + n);
    if (!c.streaming) {
      if (!handshake(c)) {
        c.closed = true;
        return;
      }
      // The handshake still waits for replies, so there is nothing to parse; if it just finished,
      // pending now starts with the first media bytes.
      if (!c.streaming) return;
    }
    p = c.pending.data();
    size = c.pending.size();
    copied = true;
  }
  size_t used = mode == kind::rtsp ? parse_rtsp(c, p, size) : mode == kind::ts ? parse_ts(c, p, size)
                                                                               : parse_flv(c, p, size);
  // Consumed bytes leave pending; when parsing in place, an unfinished tail is copied into pending
  // for the next read.
  if (copied) {
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<long>(used));
  } else if (used < size) {
    c.pending.assign(p + used, p + size);
  }
}

int open_connection() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // With a source address the socket is bound to it before connecting, so the connection leaves
  // from that local address.
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      perror("bind");
      close(fd);
      return -1;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    perror("connect");
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: fanout_viewer rtsp|ts|flv <host> <port> <path> <count> [source address]\n");
    return 2;
  }
  std::string k = argv[1];
  // Any kind other than rtsp or ts is taken as flv.
  mode = k == "rtsp" ? kind::rtsp : k == "ts" ? kind::ts : kind::flv;
  host = argv[2];
  port = std::atoi(argv[3]);
  path = argv[4];
  int count = std::atoi(argv[5]);
  if (argc > 6) source = argv[6];

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // The signals are blocked so they arrive only through the signalfd, registered with tag
  // UINT64_MAX to set it apart from connection indices.
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  int sfd = signalfd(-1, &signals, SFD_CLOEXEC);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = UINT64_MAX;
  epoll_ctl(ep, EPOLL_CTL_ADD, sfd, &event);

  // Every connection is opened and sent its first request before any reply is read; one failed
  // connect ends the program with 1.
  std::vector<connection> connections(static_cast<size_t>(count));
  for (size_t i = 0; i < connections.size(); ++i) {
    connection& c = connections[i];
    c.fd = open_connection();
    if (c.fd < 0) return 1;
    int size = 1 << 20;
    setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    event.events = EPOLLIN;
    event.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &event);
    if (mode == kind::rtsp)
      rtsp_request(c);
    else
      send_text(c, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: fanout_viewer\r\n\r\n");
  }

  std::vector<uint8_t> buffer(256 * 1024);
  std::vector<epoll_event> ready(256);
  bool up = false, window = false;
  steady::time_point window_start;
  // The one-second timeout lets the up check run even when no data arrives.
  for (;;) {
    int got = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 1000);
    if (got < 0 && errno != EINTR) return 1;
    for (int e = 0; e < got; ++e) {
      if (ready[e].data.u64 == UINT64_MAX) {
        signalfd_siginfo info;
        if (read(sfd, &info, sizeof info) != sizeof info) continue;
        // SIGUSR1 snapshots bytes and media time of every connection; a later SIGUSR1 restarts the
        // window.
        if (info.ssi_signo == SIGUSR1) {
          window = true;
          window_start = steady::now();
          for (connection& c : connections) {
            c.start_bytes = c.bytes;
            c.start_media = c.media_ms;
          }
          continue;
        }
        // SIGTERM, SIGINT, or SIGUSR2 before any SIGUSR1 end the program with 1 and no stats.
        if (info.ssi_signo != SIGUSR2 || !window) return 1;
        double seconds = std::chrono::duration<double>(steady::now() - window_start).count();
        uint64_t bytes_min = UINT64_MAX, bytes_max = 0, bytes_sum = 0, lost = 0, errors = 0, closed = 0, gaps = 0;
        double media_min = 1e9, media_max = 0, media_sum = 0;
        for (const connection& c : connections) {
          // Bytes and media time cover only the window, while lost, errors, gaps and closed are
          // totals since the connections opened.
          uint64_t b = c.bytes - c.start_bytes;
          bytes_min = std::min(bytes_min, b);
          bytes_max = std::max(bytes_max, b);
          bytes_sum += b;
          lost += c.lost;
          errors += c.errors;
          gaps += c.gaps;
          closed += c.closed;
          // A connection without media at the window start counts 0 media seconds.
          double media = c.start_media >= 0 ? (c.media_ms - c.start_media) / 1000.0 : 0;
          media_min = std::min(media_min, media);
          media_max = std::max(media_max, media);
          media_sum += media;
        }
        printf("stats conns=%zu seconds=%.3f bytes_min=%llu bytes_max=%llu bytes_sum=%llu media_min=%.3f "
               "media_max=%.3f media_sum=%.3f lost=%llu errors=%llu closed=%llu gaps=%llu\n",
               connections.size(), seconds, (unsigned long long)bytes_min, (unsigned long long)bytes_max,
               (unsigned long long)bytes_sum, media_min, media_max, media_sum, (unsigned long long)lost,
               (unsigned long long)errors, (unsigned long long)closed, (unsigned long long)gaps);
        fflush(stdout);
        return 0;
      }
      connection& c = connections[ready[e].data.u64];
      for (;;) {
        // Reads until a short read, so one busy connection yields after draining; level-triggered
        // epoll reports any rest again. End of stream, or an error other than EAGAIN or EINTR,
        // closes the connection.
        ssize_t n = recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
          on_data(c, buffer.data(), static_cast<size_t>(n));
          if (c.closed) break;
          if (static_cast<size_t>(n) < buffer.size()) break;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        c.closed = true;
        break;
      }
      // A closed connection leaves epoll but keeps its counters for the stats line; its fd becomes
      // -1.
      if (c.closed) {
        fprintf(stderr, "connection %zu closed\n", static_cast<size_t>(ready[e].data.u64));
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
      }
    }
    if (!up) {
      // Printed once, when every connection has delivered media; a connection that closed after
      // delivering media still counts.
      bool all = std::all_of(connections.begin(), connections.end(), [](const connection& c) { return c.media; });
      if (all) {
        up = true;
        printf("up\n");
        fflush(stdout);
      }
    }
  }
}
