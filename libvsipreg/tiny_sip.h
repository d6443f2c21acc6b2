// The device-side SIP agent of one handle: registers with one GB28181
// platform, keeps the registration and a keepalive going, answers Catalog
// queries and INVITEs, and reports calls to its handler.
#pragma once

#include "sip_session.h"
#include "sip_ua.h"
#include "sync_map.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class tiny_sip {
 public:
  tiny_sip();
  ~tiny_sip();
  tiny_sip(const tiny_sip&) = delete;
  tiny_sip& operator=(const tiny_sip&) = delete;

  // False when the SIP context could not listen.
  bool ready() const { return ready_; }
  void set_sip_handler(tiny_sip_handler* handler);

  // Registers and starts the event thread. -1 for texts that are not an IPv4
  // address, a port and identifiers, when already running, or when the REGISTER
  // could not be sent.
  int logon(const char* proxy_ip, const char* proxy_port, const char* idproxy, const char* id, const char* pwd);
  // Stops the event thread, then sends the un-REGISTER. -1 when never registered.
  int logout();
  // Stops the event thread without un-registering (the agent is going away).
  void shutdown();

  int registertime(int seconds);
  int heartbeattime(int seconds);
  int getstate() const;

  int sendmsg(const std::string& to, const char* content_type, const std::string& body);
  int keepalive();
  std::string get_sdp(sip_session& call);

  static uint32_t ip_str_to_u32(const char* text);
  static std::string u32_to_ip_str(uint32_t ip);

 private:
  using clock_type = std::chrono::steady_clock;

  void loop_thread();
  void do_event();
  void run_timers(clock_type::time_point now, clock_type::time_point& last_refresh, bool& kept_alive_once,
                  clock_type::time_point& last_keepalive);
  void handle(const sip_event& event);
  void on_registration(const sip_event& event);
  void on_invite(const sip_event& event);
  void on_call_closed(const sip_event& event);
  void on_call_request(const sip_event& event);
  void on_request(const sip_event& event);
  void on_message_request(const sip_event& event);
  void on_subscription(const sip_event& event);
  void stop_thread();

  sip_ua ua_;
  bool ready_ = false;
  tiny_sip_handler* handler_ = nullptr;
  int registration_id_ = 0;
  // Milliseconds of the steady clock at the last successful REGISTER; 0: none.
  std::atomic<int64_t> last_success_ {0};
  std::string proxy_ip_;
  std::string proxy_port_;
  std::string idproxy_;
  std::string id_ = "xx";
  std::string pwd_;
  std::thread thread_;
  sync_map<std::string, sip_session> calls_;
  int sn_ = 1;
  std::atomic<int> registertime_ {10};
  std::atomic<int> heartbeattime_ {10};
  std::atomic<bool> running_ {false};
  std::mutex control_lock_;  // logon and logout
};
