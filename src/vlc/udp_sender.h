// Sends queued datagrams to one UDP destination (unicast, broadcast or
// multicast) from a thread of its own, holding the rate near a target. The
// thread sleeps while the queue is empty and until each datagram is due
// (a timer sleep, then a spin of at most a few tens of microseconds).
#pragma once

#include "core/kord_buffer.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class udp_sender {
 public:
  static constexpr size_t default_queue_limit = 4 * 1024 * 1024;  // bytes

  udp_sender();
  ~udp_sender();
  udp_sender(const udp_sender&) = delete;
  udp_sender& operator=(const udp_sender&) = delete;

  // Binds a new socket (an existing one is closed); host "" or null = any. On a
  // running sender the thread sends on the new one from the next datagram on.
  bool open_socket(const char* local_host, uint16_t local_port);
  // Numeric IPv4 destination; joins a multicast group, else allows broadcast.
  bool set_destination(const char* ip, uint16_t port, int ttl);
  // Target = bit rate / 1000 + 80 kbit/s of headroom; 0 sends as fast as it can.
  void set_bitrate(uint32_t bits_per_second);
  // Target = exactly this rate, for a stream whose own pace must be kept (a
  // file sent at its PCR rate); 0 sends as fast as it can.
  void set_exact_bitrate(uint32_t bits_per_second);
  // Copies one datagram into the queue; beyond the byte limit the oldest go.
  bool push(const uint8_t* data, uint32_t length);
  // Destination by dotted address or host name; false (and no thread) when it
  // does not resolve. One thread per sender: a start while it runs only moves
  // the destination; once it returns, no datagram goes to the old one.
  bool start(const std::string& destination, uint16_t port, int ttl);
  // Waits until the thread has sent every datagram queued so far (the last
  // one's pacing wait included); false when the sender does not run, stops
  // meanwhile, or `limit` passes first.
  bool drain(std::chrono::milliseconds limit);
  // Ends the thread, then closes the socket.
  void stop();

  void set_queue_limit(size_t bytes);
  uint32_t measured_rate() const { return measured_kbps_; }
  uint32_t target_rate() const { return target_kbps_; }
  uint64_t dropped() const;
  size_t queued_bytes() const;
  uint64_t sent() const { return sent_; }
  uint64_t sent_bytes() const { return sent_bytes_; }
  int descriptor() const { return fd_; }
  bool running() const { return running_; }

 private:
  void thread_body();
  bool wait_until_due(std::chrono::steady_clock::time_point due);
  bool take(kord::shared_buffer& record);
  void send_one(const kord::shared_buffer& record);
  void meter(uint32_t bytes);
  void close_socket();

  int fd_ = -1;           // written under lock_; the thread reads it only under lock_
  uint32_t address_ = 0;  // network order; 0 = unset; under lock_
  uint16_t port_ = 0;     // network order; 0 = unset; under lock_
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable drained_;  // the queue ran empty and its last datagram went out
  std::list<kord::shared_buffer> queue_;  // under lock_
  size_t queued_bytes_ = 0;               // under lock_
  size_t queue_limit_ = default_queue_limit;
  uint64_t dropped_ = 0;  // under lock_
  bool running_ = false;  // under lock_ for the waits
  bool finished_ = true;  // under lock_
  bool in_flight_ = false;  // taken, not sent yet; under lock_
  std::thread thread_;
  std::deque<std::pair<int64_t, uint32_t>> window_;  // (ms, bytes); sender thread only
  uint32_t window_bytes_ = 0;
  std::atomic<uint32_t> measured_kbps_{0};
  std::atomic<uint32_t> target_kbps_{0};
  std::atomic<uint64_t> pace_bps_{0};  // what the thread paces to; 0 = unpaced
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> sent_bytes_{0};
};
