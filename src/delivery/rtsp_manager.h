// The RTSP server of the device: a tcp_handle on its own accept_service,
// listening on port 554 and rtsp_port, one rtsp_user per connection, and four
// UDP sockets (video RTP and RTCP, audio RTP and RTCP) from which the fan-out
// sends RTP to UDP viewers. Started once by main and never stopped.
#pragma once

#include "core/tcp_service.h"
#include "delivery/rtsp_sessions.h"
#include "delivery/rtsp_user.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

// One UDP socket of the server; the two further words stay 0.
struct rtsp_udp_socket {
  int32_t fd = -1;
  int32_t reserved0 = 0;
  int32_t reserved1 = 0;
};

// Binds the record to the host's first address (any address for null) and the
// port, closing its previous descriptor; 1 bound, 0 failed (descriptor -1).
// Non-blocking and close-on-exec: a send never waits.
int bind_udp_socket(rtsp_udp_socket& record, const char* host, int port, int reuse);

// The UDP block: video RTP on the first port of the first block of four
// consecutive ports, from 20080 in steps of four up to 20176, that binds whole.
constexpr int32_t rtsp_udp_first_port = 20080;
constexpr int32_t rtsp_udp_last_port = 20179;

class rtsp_manager : public tcp_handle {
 public:
  explicit rtsp_manager(const tcp_limits& limits = tcp_limits(), const rtsp_fanout_limits& fanout = {},
                        int32_t udp_first_port = rtsp_udp_first_port);
  ~rtsp_manager() override;
  rtsp_manager(const rtsp_manager&) = delete;
  rtsp_manager& operator=(const rtsp_manager&) = delete;

  // Binds the UDP block and listens on port 0 and port 1 (0, or equal to
  // port 0: none); 0, or -1 when the service cannot listen.
  int start(int32_t port0, int32_t port1);
  // One packet of a stream's track to every session that plays it.
  void send_packet(int stream, int track, bool rtcp, const uint8_t* data, uint32_t length);

  // Silence that closes a connection without a playing session (tests shorten it).
  void set_idle_ms(uint32_t ms) { idle_ms_ = ms; }

  size_t user_count() const { return count_.load(std::memory_order_relaxed); }
  int32_t udp_base_port() const { return udp_base_port_; }
  accept_service& service() { return service_; }
  rtsp_fanout* fanout() { return fanout_.get(); }

  // The server that rtsp_send_packet reaches (the started one).
  static rtsp_manager* current();
  static void set_current(rtsp_manager* server);

  void on_tcp_accept(uint32_t id, int32_t port) override { on_rtsp_accept(id, port); }
  void on_tcp_close(uint32_t id) override { on_rtsp_close(id); }
  void on_tcp_data(uint32_t id, kord::shared_buffer& record) override { on_rtsp_data(id, record); }

  virtual void on_rtsp_accept(uint32_t id, int32_t port);
  virtual void on_rtsp_close(uint32_t id);
  virtual void on_rtsp_data(uint32_t id, kord::shared_buffer& record);

 private:
  void bind_udp_block();

  accept_service service_;
  rtsp_udp_socket sockets_[4];  // video RTP, video RTCP, audio RTP, audio RTCP
  const int32_t udp_first_port_;
  int32_t udp_base_port_ = 0;
  const rtsp_fanout_limits fanout_limits_;
  std::unique_ptr<rtsp_fanout> fanout_;

  mutable std::recursive_mutex lock_;
  std::unordered_map<uint32_t, std::shared_ptr<rtsp_user>> connections_;
  std::atomic<size_t> count_{0};
  std::atomic<uint32_t> idle_ms_{rtsp_idle_ms};
};

// Creates and starts the one server on 554 and rtsp_port; a server that cannot
// listen prints "start manager failed" and requests a reboot. Always 0.
int start_rtsp_manager();
// Ends the server: its threads are joined and every connection closed.
void stop_rtsp_manager();
// Connections of the server (0 before it starts); read by the status document.
int rtsp_user_count();
