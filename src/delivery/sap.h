// Session Announcement Protocol: every stream with multicast output is
// announced with an SDP description to the well-known SAP group, so that
// players on the LAN can list the multicast streams. Packets are rebuilt once
// per pass of the restart loop and re-sent every 5 seconds by the supervision
// thread.
#pragma once

#include "core/kord_buffer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

constexpr const char* sap_group_address = "224.2.127.254";
constexpr uint16_t sap_port = 9875;
constexpr uint32_t sap_first_serial = 100;
constexpr uint32_t sap_header_size = 24;
constexpr int sap_stream_count = 16;

// With sap_enable: creates the announcer if needed and asks for a rebuild.
void sap_refresh();
// With sap_enable: rebuilds the packets when asked to, then sends them. Before
// the first refresh there is nothing to send.
void sap_send();

// The device's Ethernet address as dotted text; "0.0.0.0" when it is not one.
std::string sap_origin_address();
// The SDP text announcing a stream; "" when it is not announced (multicast off,
// or a multicast_ip that is not an IPv4 address).
std::string sap_sdp_text(int group, int stream, uint32_t serial, const std::string& origin);
// The whole SAP packet of a stream into `packet`; size 0 when not announced or
// when no block could be had for it.
void sap_build_packet(kord::shared_buffer& packet, int group, int stream, uint32_t serial, const std::string& origin);

class sap_announcer {
 public:
  // The announcer sap_refresh created; null before the first refresh.
  static sap_announcer* existing();

  // The SAP group and port; tests give a local destination instead.
  explicit sap_announcer(const char* address = sap_group_address, uint16_t port = sap_port);
  ~sap_announcer();
  sap_announcer(const sap_announcer&) = delete;
  sap_announcer& operator=(const sap_announcer&) = delete;

  void request_rebuild() { rebuild_ = true; }
  void send();

  // Looks for tests.
  kord::shared_buffer packet(int index);
  uint32_t serial();
  bool has_socket();

 private:
  void open_socket();
  void rebuild();

  // The supervision thread sends while tests look; the restart loop only sets
  // the atomic rebuild flag.
  std::mutex lock_;
  std::array<kord::shared_buffer, sap_stream_count> packets_;
  int fd_ = -1;
  uint32_t address_ = 0;  // network byte order
  uint16_t port_ = 0;     // network byte order
  std::atomic<bool> rebuild_{true};
  uint32_t serial_ = sap_first_serial;
};
