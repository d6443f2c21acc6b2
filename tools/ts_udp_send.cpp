// Sends an MPEG-TS file to a UDP destination through udp_sender, paced at the
// rate its PCRs give, in datagrams of seven packets.
//   ts_udp_send <file> <host or address> <port> [ttl]
#include "vlc/ts_probe.h"
#include "vlc/udp_sender.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr size_t packet = 188;
constexpr size_t datagram = 7 * packet;

// Bit rate between the first and the last PCR of the first PID carrying one.
uint32_t pcr_rate(const std::vector<uint8_t>& ts) {
  int pid = -1;
  size_t first_at = 0, last_at = 0;
  uint64_t first = 0, last = 0;
  for (size_t i = 0; i + packet <= ts.size(); i += packet) {
    ts_packet_info info;
    uint64_t pcr = 0;
    if (!ts_parse_header(&ts[i], info) || !ts_read_pcr(info.adaptation, info.adaptation_length, pcr)) continue;
    if (pid < 0) {
      pid = info.pid;
      first = pcr;
      first_at = i;
    } else if (info.pid == pid) {
      last = pcr;
      last_at = i;
    }
  }
  if (last <= first || last_at <= first_at) return 0;
  double seconds = static_cast<double>(last - first) / 27e6;
  return static_cast<uint32_t>(static_cast<double>(last_at - first_at) * 8 / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <file> <host> <port> [ttl]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ts.resize(ts.size() / packet * packet);
  uint32_t rate = pcr_rate(ts);
  if (ts.empty() || rate == 0) {
    fprintf(stderr, "%s: no TS with two PCRs\n", argv[1]);
    return 1;
  }
  udp_sender sender;
  sender.set_queue_limit(ts.size() + datagram);
  sender.set_exact_bitrate(rate);  // no headroom: a receiver locked to the PCRs keeps up
  if (!sender.open_socket(nullptr, 0)) {
    fprintf(stderr, "no UDP socket\n");
    return 1;
  }
  uint64_t datagrams = 0;
  for (size_t i = 0; i < ts.size(); i += datagram, ++datagrams)
    sender.push(&ts[i], static_cast<uint32_t>(std::min(datagram, ts.size() - i)));
  // The whole file at its rate, with time to spare for a loaded machine.
  const auto pacing = std::chrono::milliseconds(static_cast<int64_t>(ts.size() * 8000 / rate));
  const auto began = std::chrono::steady_clock::now();
  if (!sender.start(argv[2], static_cast<uint16_t>(atoi(argv[3])), argc > 4 ? atoi(argv[4]) : 16)) return 1;
  printf("sending %zu bytes at %u bit/s (PCR rate)\n", ts.size(), rate);
  fflush(stdout);
  bool whole = sender.drain(2 * pacing + std::chrono::seconds(10)) && sender.sent() == datagrams;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The first datagram leaves at the start and the last once the others' time
  // has passed: the rate is what went before the last, over that time.
  size_t last = ts.size() - (datagrams - 1) * datagram;
  uint64_t paced = sender.sent_bytes() > last ? sender.sent_bytes() - last : 0;
  printf("sent %llu datagrams (%llu bytes) in %.2f s, measured %.0f kbit/s\n",
         static_cast<unsigned long long>(sender.sent()), static_cast<unsigned long long>(sender.sent_bytes()),
         seconds, seconds > 0 ? static_cast<double>(paced) * 8 / 1000 / seconds : 0.0);
  sender.stop();
  if (!whole) fprintf(stderr, "not everything was sent\n");
  return whole ? 0 : 1;
}
