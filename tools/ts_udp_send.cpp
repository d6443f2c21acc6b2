// Sends an MPEG-TS file to a UDP destination through udp_sender, paced at the
// rate its PCRs give, in datagrams of seven packets.
//   ts_udp_send <file> <host or address> <port> [ttl]
#include "vlc/ts_probe.h"
#include "vlc/udp_sender.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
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
  for (size_t i = 0; i < ts.size(); i += datagram)
    sender.push(&ts[i], static_cast<uint32_t>(std::min(datagram, ts.size() - i)));
  if (!sender.start(argv[2], static_cast<uint16_t>(atoi(argv[3])), argc > 4 ? atoi(argv[4]) : 16)) return 1;
  printf("sending %zu bytes at %u bit/s (PCR rate)\n", ts.size(), rate);
  fflush(stdout);
  while (sender.queued_bytes() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  printf("sent %llu datagrams, measured %u kbit/s\n", static_cast<unsigned long long>(sender.sent()),
         sender.measured_rate());
  sender.stop();
  return 0;
}
