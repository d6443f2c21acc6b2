// A small SIP user agent on libosip2, giving the device's agent what it needs:
// a UDP transport on a system-chosen port, a worker that drives the osip
// transaction machines and timers, one registration with digest
// authentication, MESSAGE requests, answers to incoming requests (2xx of an
// INVITE retransmitted until its ACK), BYE and CANCEL handling, and a queue of
// events with a timed wait. Requests are taken only from the platform's address.
#pragma once

#include "sip_digest.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct osip;
struct osip_transaction;
struct osip_message;
struct osip_event;

enum class sip_event_type {
  registration_success,
  registration_failure,
  call_invite,       // a new INVITE: answer it with answer()
  call_ack,          // the ACK of a call's 2xx
  call_closed,       // BYE, CANCEL, or a 2xx never acknowledged
  call_message_new,  // another request inside a call
  message_new,       // a request outside any call
  message_answered,  // a final 2xx to a MESSAGE we sent
  message_failure,   // any other final answer, or none
  subscription_new,  // a SUBSCRIBE
};

struct sip_event {
  sip_event_type type = sip_event_type::message_new;
  int tid = 0;  // the server transaction to answer
  int cid = 0;  // the call, for call events
  int status = 0;
  bool retrying = false;  // a 401 that is being answered with credentials
  std::string method;
  std::string request_user;
  std::string request_host;
  std::string request_port;
  std::string from_user;
  std::string body;
  std::string content_type;
  std::string source_ip;
  int source_port = 0;
};

using sip_headers = std::vector<std::pair<std::string, std::string>>;

class sip_ua {
 public:
  sip_ua();
  ~sip_ua();
  sip_ua(const sip_ua&) = delete;
  sip_ua& operator=(const sip_ua&) = delete;

  // Listens on any IPv4 address on a port the system chooses and starts the worker.
  bool listen();
  int port() const { return port_; }
  void set_user_agent(const std::string& text);

  // The local address a datagram to that peer would leave from (no traffic).
  static std::string guess_local_ip(const std::string& toward);
  // The first configured non-loopback IPv4 address, else 127.0.0.1.
  static std::string guess_local_ip();

  // The platform: only requests from its address are taken (others get 403,
  // and with no platform every request does). Also fixes our Via and Contact.
  void set_platform(const std::string& ip, const std::string& contact_user);
  std::string local_ip() const;

  // A new registration (new Call-ID and From tag) of from_uri at proxy_uri; returns its id.
  int register_new(const std::string& from_uri, const std::string& proxy_uri, int expires);
  void set_credentials(const std::string& user, const std::string& password);
  // Sends the registration (refreshes keep Call-ID and tag, CSeq rises). A 401
  // is answered once per new nonce, at most once per send. -1 while a REGISTER
  // is still pending (unless replace_pending) or when it could not be sent.
  int register_send(int expires, bool replace_pending = false);
  // Waits until no REGISTER is pending; false at the time limit.
  bool wait_registration_idle(std::chrono::milliseconds limit);

  // An out-of-call MESSAGE; -1 when it could not be built or sent.
  int send_message(const std::string& request_uri, const std::string& from_uri, const std::string& content_type,
                   const std::string& body);

  // Answers a request of an event. -1 when the transaction is gone or already has its final answer.
  int answer(int tid, int status, const std::string& content_type = "", const std::string& body = "",
             const sip_headers& headers = {});

  // Waits up to the limit for the next event; false when none came.
  bool wait_event(sip_event& event, std::chrono::milliseconds limit);
  // Ends a wait_event early.
  void interrupt();
  void clear_events();

 private:
  struct dialog {
    int cid = 0;
    int invite_tid = 0;
    unsigned invite_cseq = 0;
    std::string call_id;
    std::string local_tag;
    std::string from_user;
    bool final_sent = false;
    bool ack_pending = false;
    std::string ok_text;  // the 2xx, sent again until the ACK
    std::string ok_host;
    int ok_port = 0;
    std::chrono::steady_clock::time_point next_send;
    std::chrono::milliseconds interval {0};
    std::chrono::steady_clock::time_point give_up;
  };

  struct registration {
    int id = 0;
    std::string call_id;
    std::string from_tag;
    std::string from_uri;
    std::string proxy_uri;
    std::string proxy_host;
    int proxy_port = 5060;
    unsigned cseq = 0;
    int expires = 0;
    std::string user;
    std::string password;
    bool challenged = false;
    digest_challenge challenge;
    unsigned nonce_count = 0;
    std::string used_nonce;  // the nonce of the pending request, "" without credentials
    int pending_tid = 0;
    int auth_retries = 0;
  };

  // What the osip callbacks leave for after the machines have run.
  struct completion {
    int tid = 0;
    int status = 0;  // 0: no answer (time-out or transport error)
    std::string authenticate;
  };

  static int cb_send(osip_transaction* tr, osip_message* message, char* host, int port, int socket);
  static void cb_response(int type, osip_transaction* tr, osip_message* message);
  static void cb_no_answer(int type, osip_transaction* tr, osip_message* message);
  static void cb_kill(int type, osip_transaction* tr);
  static void cb_transport_error(int type, osip_transaction* tr, int error);
  static sip_ua* owner(osip_transaction* tr);

  void run();
  int wait_milliseconds();
  void receive_all();
  void take_datagram(const char* data, size_t length, const std::string& ip, int port);
  void take_request(osip_event* event, const std::string& ip, int port);
  void dispatch(osip_transaction* tr, const std::string& ip, int port);
  void invite_received(osip_transaction* tr, sip_event& event);
  void bye_received(osip_transaction* tr, sip_event& event);
  void cancel_received(osip_transaction* tr, sip_event& event);
  void ack_received(osip_message* ack);
  bool resend_answered_invite(osip_message* invite);
  void drive();
  void finish_completions();
  void registration_answered(const completion& done);
  void free_dead();
  void resend_unacknowledged();

  int start_client(osip_message* request, const std::string& host, int port);
  int send_register_request(int expires);
  std::string via_line();
  std::string random_hex(int digits);
  dialog* dialog_by_call_id(const std::string& call_id);
  dialog* dialog_by_tid(int tid);
  void push_event(sip_event event);

  mutable std::recursive_mutex stack_lock_;
  osip* osip_ = nullptr;
  int socket_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::atomic<bool> running_ {false};
  std::thread worker_;
  std::string user_agent_ = "Tralvexon";
  std::string platform_ip_;
  std::string local_ip_ = "127.0.0.1";
  std::string contact_user_;
  std::mt19937_64 random_;
  std::vector<char> receive_buffer_;

  std::map<int, osip_transaction*> server_transactions_;
  std::set<int> answered_;  // server transactions that have their final answer
  std::set<int> messages_;  // our MESSAGE transactions
  int starting_tid_ = 0;  // the request start_client is sending, and whether that failed
  bool start_failed_ = false;
  std::vector<osip_transaction*> dead_;
  std::vector<completion> completions_;
  std::map<int, dialog> dialogs_;
  int next_cid_ = 0;
  registration registration_;

  std::mutex event_lock_;
  std::condition_variable event_ready_;
  std::deque<sip_event> events_;
  bool interrupted_ = false;
};
