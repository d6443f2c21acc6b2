/*
 * Runs a UDP SIP user agent on osip's transaction machines. listen binds a socket and starts a
 * worker thread that polls it and an eventfd, feeds datagrams to osip, runs its timers and
 * machines, and resends unacknowledged 2xx answers. Requests from the platform address become
 * sip_event items in a bounded queue read with wait_event, and the application replies with answer
 * by transaction id. REGISTER and MESSAGE requests are built as text, parsed by osip and sent
 * through client transactions. osip callbacks only record completions or dead transactions, which
 * drive turns into events or frees after the machines return; the worker and the stack entry
 * points hold stack_lock_.
 */
#include "sip_ua.h"

#include "library_log.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <ctime>

#include <osip2/osip.h>
#include <osipparser2/osip_parser.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// T1 and T2 pace the resending of a 2xx answer: 500 ms, 1 s, 2 s, 4 s, then every 4 s.
constexpr milliseconds timer_t1 {500};
constexpr milliseconds timer_t2 {4000};
// 64 × 500 ms = 32 s without an ACK closes the call.
constexpr milliseconds ack_wait = 64 * timer_t1;
constexpr size_t max_events = 256;
// The largest UDP payload; the receive buffer has one byte more for a terminator.
constexpr size_t max_datagram = 65535;
// Bounds one pass so a flood cannot hold off the timers and machines.
constexpr int max_datagrams_per_pass = 64;

// osip_init and osip_release share global state.
std::mutex& osip_global_lock() {
  // A function-local static, so every sip_ua shares one lock.
  static std::mutex lock;
  return lock;
}

std::string text(const char* value) { return value ? value : ""; }

// Copies a string osip allocated and frees the original.
std::string owned_text(char* value) {
  std::string copy = text(value);
  if (value) osip_free(value);
  return copy;
}

std::string call_id_of(const osip_message_t* message) {
  char* value = nullptr;
  // Empty when the message has no Call-ID or it cannot be rendered.
  if (!message->call_id || osip_call_id_to_str(message->call_id, &value) != 0) return "";
  return owned_text(value);
}

unsigned cseq_of(const osip_message_t* message) {
  // A missing or non-numeric CSeq gives 0.
  return message->cseq && message->cseq->number ? static_cast<unsigned>(strtoul(message->cseq->number, nullptr, 10))
                                                 : 0;
}

sip_event describe(osip_message_t* request) {
  sip_event event;
  event.method = text(request->sip_method);
  if (request->req_uri) {
    event.request_user = text(request->req_uri->username);
    event.request_host = text(request->req_uri->host);
    event.request_port = text(request->req_uri->port);
  }
  if (request->from && request->from->url) event.from_user = text(request->from->url->username);
  osip_body_t* body = nullptr;
  if (osip_message_get_body(request, 0, &body) >= 0 && body && body->body) event.body.assign(body->body, body->length);
  char* type = nullptr;
  if (request->content_type && osip_content_type_to_str(request->content_type, &type) == 0) {
    event.content_type = owned_text(type);
  }
  return event;
}

// Checks every field later code reads from a request, so it can dereference them without further
// tests.
bool complete_request(const osip_message_t* request) {
  return request->sip_method && request->req_uri && request->call_id && request->call_id->number && request->cseq &&
         request->cseq->number && request->cseq->method && request->from && request->to &&
         osip_list_size(&request->vias) > 0;
}

osip_message_t* parse_message(const std::string& wire) {
  osip_message_t* message = nullptr;
  if (osip_message_init(&message) != 0) return nullptr;
  if (osip_message_parse(message, wire.data(), wire.size()) != 0) {
    osip_message_free(message);
    return nullptr;
  }
  return message;
}

// Copies Via, From, To, Call-ID and CSeq from the request; any failed clone frees the partial
// response and gives null.
osip_message_t* build_response(const osip_message_t* request, int status, const std::string& to_tag,
                               const std::string& user_agent) {
  osip_message_t* response = nullptr;
  if (osip_message_init(&response) != 0) return nullptr;
  osip_message_set_version(response, osip_strdup("SIP/2.0"));
  osip_message_set_status_code(response, status);
  const char* reason = osip_message_get_reason(status);
  osip_message_set_reason_phrase(response, osip_strdup(reason ? reason : "Unknown"));
  bool ok = true;
  for (int i = 0; ok && i < osip_list_size(&request->vias); ++i) {
    osip_via_t* copy = nullptr;
    ok = osip_via_clone(static_cast<osip_via_t*>(osip_list_get(&request->vias, i)), &copy) == 0 &&
         osip_list_add(&response->vias, copy, -1) >= 0;
  }
  ok = ok && osip_from_clone(request->from, &response->from) == 0 && osip_to_clone(request->to, &response->to) == 0 &&
       osip_call_id_clone(request->call_id, &response->call_id) == 0 &&
       osip_cseq_clone(request->cseq, &response->cseq) == 0;
  if (!ok) {
    osip_message_free(response);
    return nullptr;
  }
  osip_generic_param_t* tag = nullptr;
  // The To tag is added only to non-100 responses whose To has none, so a request already inside a
  // dialog keeps its tag.
  if (status > 100 && osip_to_get_tag(response->to, &tag) != 0) osip_to_set_tag(response->to, osip_strdup(to_tag.c_str()));
  osip_message_set_header(response, "User-Agent", user_agent.c_str());
  return response;
}

bool send_datagram(int socket, const std::string& wire, const std::string& host, int port) {
  sockaddr_in peer {};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  // host must be dotted IPv4; no name lookup happens here.
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1) return false;
  ssize_t sent =
      ::sendto(socket, wire.data(), wire.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  // Success only when the whole message went out in one datagram.
  return sent == static_cast<ssize_t>(wire.size());
}

}  // namespace

// random_ is seeded once here and feeds every tag, branch and call id.
sip_ua::sip_ua() : random_(std::random_device {}()) {
  std::lock_guard<std::mutex> hold(osip_global_lock());
  // On failure osip_ stays null, and listen and the request methods refuse to run.
  if (osip_init(&osip_) != 0) {
    osip_ = nullptr;
    return;
  }
  // The context lets the static callbacks find this object again through owner.
  osip_set_application_context(osip_, this);
  osip_set_cb_send_message(osip_, &sip_ua::cb_send);
  for (int type : {OSIP_NICT_STATUS_2XX_RECEIVED, OSIP_NICT_STATUS_3XX_RECEIVED, OSIP_NICT_STATUS_4XX_RECEIVED,
                   OSIP_NICT_STATUS_5XX_RECEIVED, OSIP_NICT_STATUS_6XX_RECEIVED}) {
    osip_set_message_callback(osip_, type, &sip_ua::cb_response);
  }
  osip_set_message_callback(osip_, OSIP_NICT_STATUS_TIMEOUT, &sip_ua::cb_no_answer);
  for (int type : {OSIP_ICT_KILL_TRANSACTION, OSIP_IST_KILL_TRANSACTION, OSIP_NICT_KILL_TRANSACTION,
                   OSIP_NIST_KILL_TRANSACTION}) {
    osip_set_kill_transaction_callback(osip_, type, &sip_ua::cb_kill);
  }
  for (int type : {OSIP_ICT_TRANSPORT_ERROR, OSIP_IST_TRANSPORT_ERROR, OSIP_NICT_TRANSPORT_ERROR,
                   OSIP_NIST_TRANSPORT_ERROR}) {
    osip_set_transport_error_callback(osip_, type, &sip_ua::cb_transport_error);
  }
}

sip_ua::~sip_ua() {
  // Stops the loop and wakes wait_event callers; the eventfd write makes a blocked poll return at
  // once.
  running_ = false;
  interrupt();
  if (wake_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
  }
  // The worker is joined before osip is touched, so no pass is running while the stack is torn
  // down.
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::recursive_mutex> hold(stack_lock_);
  if (osip_) {
    free_dead();
    for (osip_list_t* list : {&osip_->osip_ict_transactions, &osip_->osip_ist_transactions,
                              &osip_->osip_nict_transactions, &osip_->osip_nist_transactions}) {
      // Every remaining transaction is removed and freed before osip_release.
      while (osip_list_size(list) > 0) {
        auto* tr = static_cast<osip_transaction_t*>(osip_list_get(list, 0));
        osip_remove_transaction(osip_, tr);
        osip_transaction_free2(tr);
      }
    }
    std::lock_guard<std::mutex> global(osip_global_lock());
    osip_release(osip_);
  }
  if (socket_ >= 0) ::close(socket_);
  if (wake_ >= 0) ::close(wake_);
}

bool sip_ua::listen() {
  if (!osip_ || socket_ >= 0) return false;
  // Non-blocking so receive_all can drain the socket until it is empty.
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket_ < 0) return false;
  sockaddr_in local {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof local;
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(socket_);
    socket_ = -1;
    return false;
  }
  // Port 0 was requested, so the system's choice is read back.
  port_ = ntohs(local.sin_port);
  // If eventfd fails wake_ is -1, which poll ignores; the worker then wakes on its timeout.
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  running_ = true;
  // Started last, once the socket, port and eventfd are all in place.
  worker_ = std::thread(&sip_ua::run, this);
  return true;
}

void sip_ua::set_user_agent(const std::string& text) {
  std::lock_guard<std::recursive_mutex> hold(stack_lock_);
  user_agent_ = text;
}

std::string sip_ua::guess_local_ip(const std::string& toward) {
  sockaddr_in peer {};
  peer.sin_family = AF_INET;
  // Port 9 is only a destination for the route lookup.
  peer.sin_port = htons(9);
  // Any failure falls back to scanning the interfaces.
  if (inet_pton(AF_INET, toward.c_str(), &peer.sin_addr) != 1) return guess_local_ip();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return guess_local_ip();
  sockaddr_in local {};
  socklen_t length = sizeof local;
  // Connecting a datagram socket only picks the route; nothing is sent.
  bool found = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
               getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  ::close(fd);
  char address[INET_ADDRSTRLEN] = {};
  if (!found || !inet_ntop(AF_INET, &local.sin_addr, address, sizeof address)) return guess_local_ip();
  return address;
}

std::string sip_ua::guess_local_ip() {
  ifaddrs* list = nullptr;
  std::string found = "127.0.0.1";
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    char address[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, address, sizeof address)) {
      found = address;
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

void sip_ua::set_platform(const std::string& ip, const std::string& contact_user) {
  std::lock_guard<std::recursive_mutex> hold(stack_lock_);
  platform_ip_ = ip;
  contact_user_ = contact_user;
  // An empty ip leaves the previous local address in place.
  if (!ip.empty()) local_ip_ = guess_local_ip(ip);
}

std::string sip_ua::local_ip() const {
  std::lock_guard<std::recursive_mutex> hold(stack_lock_);
  return local_ip_;
}

// ---- the worker ----

void sip_ua::run() {
  while (running_) {
    pollfd watched[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    ::poll(watched, 2, wait_milliseconds());
    // Reading resets the eventfd counter so the next poll can block again.
    if (watched[1].revents & POLLIN) {
      uint64_t count = 0;
      ssize_t ignored = ::read(wake_, &count, sizeof count);
      (void)ignored;
    }
    // The lock is taken only after poll returns, so callers can use the stack while the worker
    // waits.
    std::lock_guard<std::recursive_mutex> hold(stack_lock_);
    // Datagrams go into osip first, then timers fire, then drive runs the machines, then pending
    // 2xx answers are resent.
    receive_all();
    osip_timers_ict_execute(osip_);
    osip_timers_ist_execute(osip_);
    osip_timers_nict_execute(osip_);
    osip_timers_nist_execute(osip_);
    drive();
    resend_unacknowledged();
  }
}

int sip_ua::wait_milliseconds() {
  std::lock_guard<std::recursive_mutex> hold(stack_lock_);
  timeval next {};
  osip_timers_gettimeout(osip_, &next);
  // osip's next timer, then lowered to any earlier 2xx resend. Example: osip says 3 s and a resend
  // is due in 120 ms, so the wait is 120 ms; an overdue resend gives a negative value, raised to 5
  // ms.
  long wait = next.tv_sec * 1000 + next.tv_usec / 1000;
  auto now = clock_type::now();
  for (const auto& entry : dialogs_) {
    if (!entry.second.ack_pending) continue;
    auto left = std::chrono::duration_cast<milliseconds>(entry.second.next_send - now).count();
    wait = std::min<long>(wait, left);
  }
  // With nothing due osip answers a year; a short ceiling costs little and bounds any surprise.
  return static_cast<int>(std::clamp<long>(wait, 5, 200));
}

void sip_ua::receive_all() {
  std::vector<char>& buffer = receive_buffer_;
  // One byte beyond max_datagram is kept for the terminator written after each read.
  buffer.resize(max_datagram + 1);
  for (int i = 0; i < max_datagrams_per_pass; ++i) {
    sockaddr_in from {};
    socklen_t length = sizeof from;
    ssize_t received = ::recvfrom(socket_, buffer.data(), max_datagram, MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&from), &length);
    // Zero or an error (including no more data) ends the pass.
    if (received <= 0) return;
    buffer[static_cast<size_t>(received)] = '\0';
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    take_datagram(buffer.data(), static_cast<size_t>(received), address, ntohs(from.sin_port));
  }
}

void sip_ua::take_datagram(const char* data, size_t length, const std::string& ip, int port) {
  if (length < 12) return;  // keep-alive line ends and noise
  osip_event_t* event = osip_parse(data, length);
  if (!event) return;
  if (!event->sip) {
    osip_event_free(event);
    return;
  }
  if (MSG_IS_RESPONSE(event->sip)) {
    // A response that matches no transaction is dropped.
    if (osip_find_transaction_and_add_event(osip_, event) != 0) osip_event_free(event);
    return;
  }
  take_request(event, ip, port);
}

void sip_ua::take_request(osip_event* event, const std::string& ip, int port) {
  osip_message_t* request = event->sip;
  if (!complete_request(request)) {
    osip_event_free(event);
    return;
  }
  // Records the real source address and port in the top Via, so answers go back where the request
  // came from.
  osip_message_fix_last_via_header(request, ip.c_str(), port);
  // Only requests from exactly the platform address are served; with no platform set, all are
  // refused.
  bool allowed = !platform_ip_.empty() && ip == platform_ip_;
  if (MSG_IS_ACK(request)) {  // never answered
    // osip gets the ACK first, which matches an ACK to a non-2xx answer; otherwise it acknowledges
    // a 2xx and is matched against the dialogs.
    if (allowed && osip_find_transaction_and_add_event(osip_, event) == 0) return;
    if (allowed) ack_received(request);
    osip_event_free(event);
    return;
  }
  if (osip_find_transaction_and_add_event(osip_, event) == 0) return;  // a retransmission
  if (allowed && MSG_IS_INVITE(request) && resend_answered_invite(request)) {
    osip_event_free(event);
    return;
  }
  // Even refused requests get a server transaction, so the 403 is sent and retransmitted by osip.
  osip_transaction_t* tr = osip_create_transaction(osip_, event);
  if (!tr) {
    osip_event_free(event);
    return;
  }
  osip_transaction_add_event(tr, event);
  server_transactions_[tr->transactionid] = tr;
  // The machine must take in the request before answer can respond to it.
  drive();
  if (!allowed) {
    log_info("%s from %s:%d refused: not the platform", text(tr->orig_request->sip_method).c_str(), ip.c_str(), port);
    answer(tr->transactionid, 403);
    return;
  }
  dispatch(tr, ip, port);
}

void sip_ua::dispatch(osip_transaction* tr, const std::string& ip, int port) {
  osip_message_t* request = tr->orig_request;
  sip_event event = describe(request);
  event.tid = tr->transactionid;
  event.source_ip = ip;
  event.source_port = port;
  if (event.method == "INVITE") return invite_received(tr, event);
  if (event.method == "BYE") return bye_received(tr, event);
  if (event.method == "CANCEL") return cancel_received(tr, event);
  // Any other request within a known call is reported as a call message.
  if (dialog* call = dialog_by_call_id(call_id_of(request))) {
    event.type = sip_event_type::call_message_new;
    event.cid = call->cid;
  } else {
    event.type = event.method == "SUBSCRIBE" ? sip_event_type::subscription_new : sip_event_type::message_new;
  }
  push_event(event);
}

void sip_ua::invite_received(osip_transaction* tr, sip_event& event) {
  osip_message_t* invite = tr->orig_request;
  std::string call_id = call_id_of(invite);
  // A new INVITE of the same call replaces its dialog.
  for (auto entry = dialogs_.begin(); entry != dialogs_.end();) {
    entry = entry->second.call_id == call_id ? dialogs_.erase(entry) : std::next(entry);
  }
  dialog call;
  // Call ids count up from 1 and are never reused.
  call.cid = ++next_cid_;
  call.invite_tid = tr->transactionid;
  call.invite_cseq = cseq_of(invite);
  call.call_id = call_id;
  // Kept in the dialog so every response of this call carries the same To tag.
  call.local_tag = random_hex(16);
  call.from_user = event.from_user;
  dialogs_[call.cid] = call;
  event.type = sip_event_type::call_invite;
  event.cid = call.cid;
  push_event(event);
}

void sip_ua::bye_received(osip_transaction* tr, sip_event& event) {
  dialog* call = dialog_by_call_id(call_id_of(tr->orig_request));
  if (!call) {
    answer(event.tid, 481);
    return;
  }
  int cid = call->cid;
  event.from_user = call->from_user;
  // An INVITE still without a final answer is closed with 487 first.
  if (!call->final_sent) answer(call->invite_tid, 487);
  answer(event.tid, 200);
  // Erased only after the answers, because answer looks up the dialog's tag by transaction id.
  dialogs_.erase(cid);
  event.type = sip_event_type::call_closed;
  event.cid = cid;
  push_event(event);
}

void sip_ua::cancel_received(osip_transaction* tr, sip_event& event) {
  dialog* call = dialog_by_call_id(call_id_of(tr->orig_request));
  // The CANCEL must name both the call and the CSeq of its INVITE.
  if (!call || call->invite_cseq != cseq_of(tr->orig_request)) {
    answer(event.tid, 481);
    return;
  }
  answer(event.tid, 200);
  if (call->final_sent) return;  // too late: the call stands
  int cid = call->cid;
  event.from_user = call->from_user;
  // The INVITE ends with 487 and the call is reported closed.
  answer(call->invite_tid, 487);
  dialogs_.erase(cid);
  event.type = sip_event_type::call_closed;
  event.cid = cid;
  push_event(event);
}

void sip_ua::ack_received(osip_message* ack) {
  std::string call_id = call_id_of(ack);
  unsigned cseq = cseq_of(ack);
  for (auto& entry : dialogs_) {
    dialog& call = entry.second;
    // A repeated ACK finds ack_pending cleared and is ignored.
    if (call.call_id != call_id || call.invite_cseq != cseq || !call.ack_pending) continue;
    call.ack_pending = false;
    // The stored 2xx text is no longer needed once acknowledged.
    call.ok_text.clear();
    sip_event event;
    event.type = sip_event_type::call_ack;
    event.cid = call.cid;
    event.from_user = call.from_user;
    push_event(event);
    return;
  }
}

// The INVITE of a call already answered with 2xx came again: its transaction
// is over, so the 2xx is repeated here.
bool sip_ua::resend_answered_invite(osip_message* invite) {
  std::string call_id = call_id_of(invite);
  unsigned cseq = cseq_of(invite);
  for (auto& entry : dialogs_) {
    dialog& call = entry.second;
    if (call.call_id != call_id || call.invite_cseq != cseq || !call.final_sent) continue;
    // After the ACK the INVITE is still absorbed, just not answered again.
    if (call.ack_pending) send_datagram(socket_, call.ok_text, call.ok_host, call.ok_port);
    return true;
  }
  return false;
}

void sip_ua::resend_unacknowledged() {
  auto now = clock_type::now();
  for (auto entry = dialogs_.begin(); entry != dialogs_.end();) {
    dialog& call = entry->second;
    // Once give_up passes the call is reported closed and its dialog dropped.
    if (call.ack_pending && now >= call.give_up) {
      log_info("no ACK for the 2xx of call %d: closed", call.cid);
      sip_event event;
      event.type = sip_event_type::call_closed;
      event.cid = call.cid;
      event.from_user = call.from_user;
      push_event(event);
      entry = dialogs_.erase(entry);
      continue;
    }
    if (call.ack_pending && now >= call.next_send) {
      send_datagram(socket_, call.ok_text, call.ok_host, call.ok_port);
      // The interval doubles up to T2: 500 ms, 1 s, 2 s, 4 s, 4 s.
      call.interval = std::min(call.interval * 2, timer_t2);
      call.next_send = now + call.interval;
    }
    ++entry;
  }
}

void sip_ua::drive() {
  // Up to eight rounds, because finishing completions can start new requests, such as a REGISTER
  // retry with credentials, that the machines must then run.
  for (int round = 0; round < 8; ++round) {
    osip_ict_execute(osip_);
    osip_ist_execute(osip_);
    osip_nict_execute(osip_);
    osip_nist_execute(osip_);
    if (completions_.empty()) break;
    finish_completions();
  }
  // Killed transactions are freed only here, after the machines that reported them have returned.
  free_dead();
}

void sip_ua::finish_completions() {
  std::vector<completion> done;
  // Swapped out so completions queued while these are handled wait for the next round.
  done.swap(completions_);
  for (const completion& item : done) {
    if (item.tid == registration_.pending_tid) {
      registration_answered(item);
    } else if (messages_.erase(item.tid)) {
      sip_event event;
      event.type = item.status >= 200 && item.status < 300 ? sip_event_type::message_answered
                                                           : sip_event_type::message_failure;
      event.status = item.status;
      push_event(event);
    }
  }
}

void sip_ua::registration_answered(const completion& done) {
  registration& r = registration_;
  // Cleared first, so a retry sent below can set a new pending transaction.
  r.pending_tid = 0;
  sip_event event;
  event.status = done.status;
  if (done.status >= 200 && done.status < 300) {
    event.type = sip_event_type::registration_success;
    push_event(event);
    return;
  }
  event.type = sip_event_type::registration_failure;
  digest_challenge challenge;
  // Credentials go out once per new nonce: the same nonce refused again means a
  // wrong password, and the next try waits for the next refresh.
  bool new_nonce = done.status == 401 && parse_digest_challenge(done.authenticate, challenge) &&
                   challenge.nonce != r.used_nonce;
  // register_send allows one credentialed retry, and only when a user is set.
  if (new_nonce && r.auth_retries > 0 && !r.user.empty()) {
    --r.auth_retries;
    r.challenge = challenge;
    r.challenged = true;
    r.nonce_count = 0;
    // retrying tells the application a new attempt is under way despite this failure.
    event.retrying = send_register_request(r.expires) == 0;
  }
  push_event(event);
}

void sip_ua::free_dead() {
  for (osip_transaction_t* tr : dead_) osip_transaction_free2(tr);
  dead_.clear();
}

// ---- osip callbacks (they run inside the machines; work is left for drive) ----

sip_ua* sip_ua::owner(osip_transaction* tr) {
  // The osip_t behind the transaction carries this object as its application context.
  return static_cast<sip_ua*>(osip_get_application_context(static_cast<osip_t*>(tr->config)));
}

int sip_ua::cb_send(osip_transaction* tr, osip_message* message, char* host, int port, int) {
  char* wire = nullptr;
  size_t length = 0;
  // A missing host or an unrenderable message fails the send.
  if (!host || osip_message_to_str(message, &wire, &length) != 0) return -1;
  std::string copy(wire, length);
  osip_free(wire);
  return send_datagram(owner(tr)->socket_, copy, host, port) ? 0 : -1;
}

void sip_ua::cb_response(int, osip_transaction* tr, osip_message* message) {
  completion done;
  done.tid = tr->transactionid;
  done.status = message->status_code;
  osip_www_authenticate_t* challenge = nullptr;
  char* value = nullptr;
  // Only the first WWW-Authenticate header of a 401 is kept.
  if (done.status == 401 && osip_message_get_www_authenticate(message, 0, &challenge) >= 0 && challenge &&
      osip_www_authenticate_to_str(challenge, &value) == 0) {
    done.authenticate = owned_text(value);
  }
  // Only recorded here; drive handles it after the machines return.
  owner(tr)->completions_.push_back(done);
}

void sip_ua::cb_no_answer(int, osip_transaction* tr, osip_message*) {
  completion done;
  done.tid = tr->transactionid;
  // A client transaction that timed out is reported as 408.
  done.status = 408;
  owner(tr)->completions_.push_back(done);
}

void sip_ua::cb_kill(int, osip_transaction* tr) {
  sip_ua* ua = owner(tr);
  ua->server_transactions_.erase(tr->transactionid);
  ua->answered_.erase(tr->transactionid);
  // Removed from osip now but freed later by free_dead, since the machine that reported it is
  // still running.
  osip_remove_transaction(ua->osip_, tr);
  ua->dead_.push_back(tr);
}

void sip_ua::cb_transport_error(int, osip_transaction* tr, int) {
  sip_ua* ua = owner(tr);
  // Marks a transport error on the transaction start_client is launching, so it can report
  // failure.
  if (tr->transactionid == ua->starting_tid_) ua->start_failed_ = true;
  completion done;
  done.tid = tr->transactionid;
  ua->completions_.push_back(done);
}

// ---- requests of our own ----

std::string sip_ua::random_hex(int digits) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // Each digit uses the low four bits of one draw.
  for (int i = 0; i < digits; ++i) out += hex[random_() & 15];
  return out;
}

std::string sip_ua::via_line() {
  // The branch starts with the RFC 3261 magic cookie; rport asks for the answer to come back to
  // the source port.
  return "Via: SIP/2.0/UDP " + local_ip_ + ":" + std::to_string(port_) + ";rport;branch=z9hG4bK" + random_hex(16) +
         "\r\n";
}

int sip_ua::start_client(osip_message* request, const std::string& host, int port) {
  osip_transaction_t* tr = nullptr;
  if (osip_transaction_init(&tr, NICT, osip_, request) != 0) {
    // A request that gets no transaction is freed here.
    osip_message_free(request);
    return -1;
  }
  osip_nict_set_destination(tr->nict_context, osip_strdup(host.c_str()), port);
  osip_event_t* event = osip_new_outgoing_sipmessage(request);
  event->transactionid = tr->transactionid;
  int tid = tr->transactionid;
  osip_transaction_add_event(tr, event);
  // Set around the drive below, so a transport error during the first send is caught
  // synchronously.
  starting_tid_ = tid;
  start_failed_ = false;
  drive();
  starting_tid_ = 0;
  return start_failed_ ? -1 : tid;
}

int sip_ua::register_new(const std::string& from_uri, const std::string& proxy_uri, int expires) {
  std::lock_guard<std::recursive_mutex> hold(stack_lock_);
  registration fresh;
  // Ids count up from 1, so 0 means no registration was created; credentials carry over, while
  // call id and tag are new.
  fresh.id = registration_.id + 1;
  fresh.user = registration_.user;
  fresh.password = registration_.password;
  fresh.call_id = random_hex(24) + "@" + local_ip_;
  fresh.from_tag = random_hex(10);
  fresh.from_uri = from_uri;
  fresh.proxy_uri = proxy_uri;
  fresh.expires = expires;
  osip_uri_t* uri = nullptr;
  if (osip_uri_init(&uri) == 0 && osip_uri_parse(uri, proxy_uri.c_str()) == 0 && uri->host) {
    fresh.proxy_host = uri->host;
    // Without a port in the URI, 5060; an unparsable proxy leaves proxy_host empty, which makes
    // every send fail.
    fresh.proxy_port = uri->port ? atoi(uri->port) : 5060;
  }
  if (uri) osip_uri_free(uri);
  registration_ = fresh;
  return registration_.id;
}

void sip_ua::set_credentials(const std::string& user, const std::string& password) {
  std::lock_guard<std::recursive_mutex> hold(stack_lock_);
  registration_.user = user;
  registration_.password = password;
}

int sip_ua::register_send(int expires, bool replace_pending) {
  std::lock_guard<std::recursive_mutex> hold(stack_lock_);
  // Needs a started stack, a bound socket and a registration from register_new.
  if (!osip_ || socket_ < 0 || registration_.id == 0) return -1;
  // A REGISTER already waiting blocks a new one unless replace_pending is set.
  if (registration_.pending_tid != 0 && !replace_pending) return -1;
  registration_.pending_tid = 0;
  // Grants one retry with credentials for this send.
  registration_.auth_retries = 1;
  return send_register_request(expires);
}

int sip_ua::send_register_request(int expires) {
  registration& r = registration_;
  // CSeq rises with each request of the registration: 1, 2, 3.
  std::string wire = "REGISTER " + r.proxy_uri + " SIP/2.0\r\n" + via_line() + "Max-Forwards: 70\r\n" +
                     "From: <" + r.from_uri + ">;tag=" + r.from_tag + "\r\n" + "To: <" + r.from_uri + ">\r\n" +
                     "Call-ID: " + r.call_id + "\r\n" + "CSeq: " + std::to_string(++r.cseq) + " REGISTER\r\n" +
                     "Contact: <sip:" + contact_user_ + "@" + local_ip_ + ":" + std::to_string(port_) + ">\r\n";
  // used_nonce names the nonce this request answered, or nothing when it carries no credentials.
  r.used_nonce.clear();
  if (r.challenged && !r.user.empty()) {
    // The nonce count rises on each use of the challenge, starting from 00000001.
    wire += "Authorization: " +
            digest_authorization(r.challenge, r.user, r.password, "REGISTER", r.proxy_uri, ++r.nonce_count,
                                 random_hex(16)) +
            "\r\n";
    r.used_nonce = r.challenge.nonce;
  }
  wire += "Expires: " + std::to_string(expires) + "\r\nUser-Agent: " + user_agent_ + "\r\nContent-Length: 0\r\n\r\n";
  osip_message_t* request = parse_message(wire);
  if (!request || r.proxy_host.empty()) {
    if (request) osip_message_free(request);
    return -1;
  }
  r.expires = expires;
  int tid = start_client(request, r.proxy_host, r.proxy_port);
  if (tid < 0) return -1;
  // registration_answered matches the completion by this tid.
  r.pending_tid = tid;
  return 0;
}

bool sip_ua::wait_registration_idle(milliseconds limit) {
  auto deadline = clock_type::now() + limit;
  for (;;) {
    {
      // The lock is released between checks so the worker can finish the transaction; checks
      // repeat every 10 ms.
      std::lock_guard<std::recursive_mutex> hold(stack_lock_);
      if (registration_.pending_tid == 0) return true;
    }
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

int sip_ua::send_message(const std::string& request_uri, const std::string& from_uri, const std::string& content_type,
                         const std::string& body) {
  std::lock_guard<std::recursive_mutex> hold(stack_lock_);
  if (!osip_ || socket_ < 0) return -1;
  std::string host;
  int port = 5060;
  osip_uri_t* uri = nullptr;
  if (osip_uri_init(&uri) == 0 && osip_uri_parse(uri, request_uri.c_str()) == 0 && uri->host) {
    host = uri->host;
    port = uri->port ? atoi(uri->port) : 5060;
  }
  if (uri) osip_uri_free(uri);
  if (host.empty()) return -1;
  // Each MESSAGE gets a new Call-ID and tag with a fixed CSeq of 20.
  std::string wire = "MESSAGE " + request_uri + " SIP/2.0\r\n" + via_line() + "Max-Forwards: 70\r\n" + "From: <" +
                     from_uri + ">;tag=" + random_hex(10) + "\r\n" + "To: <" + request_uri + ">\r\n" +
                     "Call-ID: " + random_hex(24) + "@" + local_ip_ + "\r\n" + "CSeq: 20 MESSAGE\r\n" +
                     "User-Agent: " + user_agent_ + "\r\n" + "Content-Type: " + content_type + "\r\n" +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  osip_message_t* request = parse_message(wire);
  if (!request) return -1;
  int tid = start_client(request, host, port);
  if (tid < 0) return -1;
  // Recorded so its completion becomes a message_answered or message_failure event.
  messages_.insert(tid);
  return 0;
}

// ---- answers ----

int sip_ua::answer(int tid, int status, const std::string& content_type, const std::string& body,
                   const sip_headers& headers) {
  std::lock_guard<std::recursive_mutex> hold(stack_lock_);
  auto found = server_transactions_.find(tid);
  // Refuses unknown tids, statuses outside 100–699 and a second final answer; provisional answers
  // are not recorded, so 180 then 200 works.
  if (found == server_transactions_.end() || status < 100 || status > 699 || answered_.count(tid)) return -1;
  osip_transaction_t* tr = found->second;
  if (!tr->orig_request) return -1;
  dialog* call = dialog_by_tid(tid);
  // Responses in a call reuse its tag; any other transaction gets a fresh one.
  osip_message_t* response = build_response(tr->orig_request, status, call ? call->local_tag : random_hex(16), user_agent_);
  if (!response) return -1;
  // Any INVITE answer below 300, provisional ones included, carries a Contact.
  if (call && status < 300) {
    std::string contact = "<sip:" + contact_user_ + "@" + local_ip_ + ":" + std::to_string(port_) + ">";
    osip_message_set_contact(response, contact.c_str());
  }
  for (const auto& header : headers) osip_message_set_header(response, header.first.c_str(), header.second.c_str());
  if (!body.empty()) {
    osip_message_set_body(response, body.data(), body.size());
    osip_message_set_content_type(response, content_type.c_str());
  }
  osip_message_set_content_length(response, std::to_string(body.size()).c_str());
  bool final = status >= 200;
  // A 2xx to an INVITE is kept as text with its destination, so the worker can resend it until an
  // ACK comes or 32 s pass.
  if (call && final && status < 300) {
    char* wire = nullptr;
    size_t length = 0;
    char* host = nullptr;
    int port = 0;
    if (osip_message_to_str(response, &wire, &length) == 0) call->ok_text.assign(wire, length);
    if (wire) osip_free(wire);
    osip_response_get_destination(response, &host, &port);
    call->ok_host = owned_text(host);
    call->ok_port = port;
    call->ack_pending = true;
    call->interval = timer_t1;
    call->next_send = clock_type::now() + timer_t1;
    call->give_up = clock_type::now() + ack_wait;
  }
  if (final) {
    answered_.insert(tid);
    if (call) call->final_sent = true;
    // The dialog is erased only after final_sent is written through the call pointer.
    if (call && status >= 300) dialogs_.erase(call->cid);  // no call comes of it
  }
  osip_event_t* event = osip_new_outgoing_sipmessage(response);
  event->transactionid = tr->transactionid;
  osip_transaction_add_event(tr, event);
  // Sends the answer at once rather than on the worker's next pass.
  drive();
  return 0;
}

sip_ua::dialog* sip_ua::dialog_by_call_id(const std::string& call_id) {
  for (auto& entry : dialogs_) {
    // Returns the first match; invite_received keeps at most one dialog per Call-ID.
    if (entry.second.call_id == call_id) return &entry.second;
  }
  return nullptr;
}

sip_ua::dialog* sip_ua::dialog_by_tid(int tid) {
  for (auto& entry : dialogs_) {
    if (entry.second.invite_tid == tid) return &entry.second;
  }
  return nullptr;
}

// ---- events ----

void sip_ua::push_event(sip_event event) {
  std::lock_guard<std::mutex> hold(event_lock_);
  if (events_.size() >= max_events) return;  // nobody reads them (the agent is stopped)
  events_.push_back(std::move(event));
  event_ready_.notify_one();
}

bool sip_ua::wait_event(sip_event& event, milliseconds limit) {
  std::unique_lock<std::mutex> hold(event_lock_);
  // Returns on an event, an interrupt or the timeout; the interrupt flag is consumed by this wait.
  event_ready_.wait_for(hold, limit, [this] { return !events_.empty() || interrupted_; });
  interrupted_ = false;
  if (events_.empty()) return false;
  event = std::move(events_.front());
  events_.pop_front();
  return true;
}

void sip_ua::interrupt() {
  std::lock_guard<std::mutex> hold(event_lock_);
  interrupted_ = true;
  // notify_all wakes every waiter.
  event_ready_.notify_all();
}

void sip_ua::clear_events() {
  std::lock_guard<std::mutex> hold(event_lock_);
  // Drops queued events and any pending interrupt.
  events_.clear();
  interrupted_ = false;
}
