/*
 * A GB28181 device-side SIP agent built over sip_ua. logon stores the platform and identity, sends
 * the first REGISTER and starts the event thread. That thread waits up to a second for an event,
 * runs the refresh and keepalive timers, then dispatches the event. INVITEs build a sip_session,
 * which the handler completes, before the SDP answer is sent. Calls are kept in calls_ keyed by
 * the caller's From user, one per platform. control_lock_ keeps logon, logout and shutdown from
 * overlapping, and logout stops the thread before it un-registers so that no refresh can follow.
 */
#include "tiny_sip.h"

#include "gb_texts.h"
#include "library_log.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Sent with 405 answers and with the answer to OPTIONS.
const sip_headers allow_header = {
    {"Allow", "INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO"}};
// Expiry of the first REGISTER only; each refresh asks for twice registertime.
constexpr int initial_expires = 300;
constexpr milliseconds unregister_wait {1000};

int64_t steady_ms() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  // The clamp to at least 1 keeps 0 free to mean "no success" in last_success_.
  return std::max<int64_t>(1, std::chrono::duration_cast<milliseconds>(now).count());
}

// A period of at least a second, so that a zero or negative setting cannot
// turn a timer into a loop at network speed.
seconds period_of(int value) { return seconds(std::max(1, value)); }

}  // namespace

tiny_sip::tiny_sip() {
  // When listening fails, ready_ stays false and every logon returns -1.
  ready_ = ua_.listen();
  if (!ready_) log_info("eXosip_listen_addr failed");
  ua_.set_user_agent(gb_text::user_agent);
  // proxy_ip_ has a value before any logon, since sendmsg builds URIs from it.
  proxy_ip_ = sip_ua::guess_local_ip();
}

tiny_sip::~tiny_sip() { shutdown(); }

void tiny_sip::set_sip_handler(tiny_sip_handler* handler) { handler_ = handler; }

int tiny_sip::logon(const char* proxy_ip, const char* proxy_port, const char* idproxy, const char* id,
                    const char* pwd) {
  std::lock_guard<std::mutex> hold(control_lock_);
  if (!ready_ || !proxy_ip || !proxy_port || !idproxy || !id || !pwd) return -1;
  if (!gb_text::valid_ipv4(proxy_ip) || !gb_text::valid_port(proxy_port) || !gb_text::valid_id(idproxy) ||
      !gb_text::valid_id(id)) {
    log_info("logon refused: the platform address, port or an identifier is not valid");
    return -1;
  }
  if (running_) {
    log_info("logon refused: already running");
    return -1;
  }
  sn_ = 1;
  // This makes getstate report 1 right after logon, for up to two registration periods, even
  // before any response arrives.
  last_success_ = steady_ms();
  proxy_ip_ = proxy_ip;
  proxy_port_ = proxy_port;
  idproxy_ = idproxy;
  id_ = id;
  pwd_ = pwd;
  std::string from = "sip:" + id_ + "@" + proxy_ip_ + ":" + proxy_port_;
  std::string proxy = "sip:" + proxy_ip_ + ":" + proxy_port_;
  log_info("logon from:%s proxy:%s", from.c_str(), proxy.c_str());
  ua_.set_platform(proxy_ip_, id_);
  ua_.set_credentials(id_, pwd_);
  ua_.clear_events();
  // A nonzero registration_id_ turns on the refresh timer and lets logout un-register.
  registration_id_ = ua_.register_new(from, proxy, initial_expires);
  if (ua_.register_send(initial_expires) != 0) {
    log_info("eXosip_register_send_register failed!");
    return -1;
  }
  // The flag is set before the thread starts, so the loop's first check sees it.
  running_ = true;
  thread_ = std::thread(&tiny_sip::loop_thread, this);
  return 0;
}

int tiny_sip::logout() {
  std::lock_guard<std::mutex> hold(control_lock_);
  log_info("logout");
  // Zeroing this makes getstate return 0 at once, before the un-REGISTER goes out.
  last_success_ = 0;
  if (registration_id_ == 0) return -1;
  stop_thread();  // no refresh may follow the un-REGISTER
  ua_.register_send(0, true);
  // Waits at most one second for the un-REGISTER's transaction to finish.
  ua_.wait_registration_idle(unregister_wait);
  ua_.set_platform("", id_);  // nothing registered: requests are refused from now on
  return 0;
}

void tiny_sip::shutdown() {
  std::lock_guard<std::mutex> hold(control_lock_);
  stop_thread();
}

void tiny_sip::stop_thread() {
  // The flag is cleared before the wakeup, so the woken loop sees false at its check after
  // wait_event and leaves without running the timers.
  running_ = false;
  ua_.interrupt();
  if (thread_.joinable()) thread_.join();
}

int tiny_sip::registertime(int seconds) {
  // Any value is stored; period_of clamps it to a second when it is used.
  registertime_ = seconds;
  return seconds;
}

int tiny_sip::heartbeattime(int seconds) {
  heartbeattime_ = seconds;
  return seconds;
}

int tiny_sip::getstate() const {
  int64_t last = last_success_;
  // Widened to 64 bits so that 2 * period * 1000 cannot overflow int. With a period of 10, a
  // success 15 s ago gives 15000 < 20000, so 1; at 20 s it gives 0.
  int64_t period = registertime_;
  return last != 0 && steady_ms() - last < 2 * period * 1000 ? 1 : 0;
}

int tiny_sip::sendmsg(const std::string& to, const char* content_type, const std::string& body) {
  std::string request_uri =
      to.find("sip:") != std::string::npos ? to : "sip:" + to + "@" + proxy_ip_ + ":" + proxy_port_;
  std::string from = "sip:" + id_ + "@" + proxy_ip_ + ":" + proxy_port_;
  ua_.send_message(request_uri, from, content_type, body);
  return 0;
}

int tiny_sip::keepalive() {
  sendmsg(idproxy_, gb_text::manscdp_type, gb_text::keepalive_body(sn_++, id_));
  return 0;
}

std::string tiny_sip::get_sdp(sip_session& call) {
  // Whatever the offer asked for, the answer uses 96, the payload type that tiny_rtpmux_ps always
  // writes.
  call.video_payload_type = 96;
  return gb_text::sdp_answer(ua_.local_ip(), call.local_video_port);
}

uint32_t tiny_sip::ip_str_to_u32(const char* text) {
  unsigned part[4] = {0, 0, 0, 0};
  // Fields that are missing stay 0, so "10.1" gives 10.1.0.0. Each part is cut to 8 bits, so 300
  // becomes 44.
  if (text) sscanf(text, "%u.%u.%u.%u", &part[0], &part[1], &part[2], &part[3]);
  return (part[0] & 0xFF) << 24 | (part[1] & 0xFF) << 16 | (part[2] & 0xFF) << 8 | (part[3] & 0xFF);
}

std::string tiny_sip::u32_to_ip_str(uint32_t ip) {
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  return text;
}

// ---- the event thread ----

void tiny_sip::loop_thread() { do_event(); }

// The REGISTER of the logon counts as the first refresh: the next one follows a
// registration period later (while a REGISTER is pending none is sent).
void tiny_sip::do_event() {
  bool kept_alive = false;
  // The refresh clock starts at thread start, so the first refresh comes one period after the
  // logon's REGISTER.
  clock_type::time_point last_refresh = clock_type::now();
  clock_type::time_point last_keepalive;
  while (running_) {
    sip_event event;
    // The one-second wait bounds how late a timer can fire when no events arrive.
    bool arrived = ua_.wait_event(event, milliseconds(1000));
    if (!running_) break;
    // Timers run on every pass, including passes where an event arrived, before the event is
    // handled.
    run_timers(clock_type::now(), last_refresh, kept_alive, last_keepalive);
    if (arrived) handle(event);
  }
}

void tiny_sip::run_timers(clock_type::time_point now, clock_type::time_point& last_refresh, bool& kept_alive_once,
                          clock_type::time_point& last_keepalive) {
  if (registration_id_ != 0 && now - last_refresh > period_of(registertime_)) {
    // With registertime 10, a refresh about every 10 s asks for 20 s of expiry. The 64-bit product
    // and the INT_MAX cap keep a huge setting from overflowing.
    int64_t expires = std::min<int64_t>(2LL * std::max(1, registertime_.load()), INT_MAX);
    ua_.register_send(static_cast<int>(expires));
    last_refresh = now;
  }
  // kept_alive_once is false on the first pass, so a keepalive goes out at once whatever
  // last_keepalive holds.
  if (!kept_alive_once || now - last_keepalive > period_of(heartbeattime_)) {
    keepalive();
    last_keepalive = now;
    kept_alive_once = true;
  }
}

void tiny_sip::handle(const sip_event& event) {
  switch (event.type) {
    case sip_event_type::registration_success:
      log_info("EXOSIP_REGISTRATION_SUCCESS");
      // This is the only place that moves the time getstate measures freshness from.
      last_success_ = steady_ms();
      break;
    case sip_event_type::registration_failure:
      log_info("EXOSIP_REGISTRATION_FAILURE %d%s", event.status, event.retrying ? " (credentials sent)" : "");
      break;
    case sip_event_type::call_invite:
      on_invite(event);
      break;
    case sip_event_type::call_ack:
      log_info("EXOSIP_CALL_ACK");
      break;
    case sip_event_type::call_closed:
      on_call_closed(event);
      break;
    case sip_event_type::call_message_new:
      on_call_request(event);
      break;
    case sip_event_type::message_new:
      on_request(event);
      break;
    case sip_event_type::message_answered:
      log_info("EXOSIP_MESSAGE_ANSWERED");
      break;
    case sip_event_type::message_failure:
      log_info("EXOSIP_MESSAGE_REQUESTFAILURE %d", event.status);
      break;
    case sip_event_type::subscription_new:
      on_subscription(event);
      break;
  }
}

void tiny_sip::on_invite(const sip_event& event) {
  log_info("EXOSIP_CALL_INVITE %s:%s\r\n", event.request_host.c_str(), event.request_port.c_str());
  gb_text::media_offer offer;
  std::string reason;
  // The From user becomes the calls_ key and a Catalog target, so it is checked first.
  if (!gb_text::valid_id(event.from_user)) {
    log_info("INVITE refused: the From user is not an identifier");
    ua_.answer(event.tid, 400);
    return;
  }
  if (!gb_text::parse_offer(event.body, offer, reason)) {
    log_info("INVITE refused: %s", reason.c_str());
    ua_.answer(event.tid, 488);
    return;
  }
  log_info("remote ip: %s", u32_to_ip_str(offer.ip).c_str());
  log_info("vmedia:video port:%d", offer.video_port);
  // A failed 180 leaves the INVITE unanswered here and builds no session.
  if (ua_.answer(event.tid, 180) != 0) {
    log_info("eXosip_call_build_answer failed");
    return;
  }
  sip_session call;
  call.cid = call.did = event.cid;
  call.remote_ip = offer.ip;
  call.remote_audio_port = offer.audio_port;
  call.audio_payload_type = offer.audio_payload;
  call.remote_video_port = offer.video_port;
  call.video_payload_type = offer.video_payload;
  call.request_user = event.request_user;
  call.from_user = event.from_user;
  // The first insert replaces any older call from the same platform, so a later close for that
  // older call no longer matches by cid.
  calls_.insert(call.from_user, call);
  if (handler_) handler_->on_call(call);
  // Stored again so that the kept copy holds what on_call filled in, such as local_video_port.
  calls_.insert(call.from_user, call);
  if (call.local_video_port == 0) {
    log_info("INVITE refused: no media socket");
    ua_.answer(event.tid, 500);
  } else if (ua_.answer(event.tid, 200, "application/sdp", get_sdp(call)) == 0) {
    return;
  } else {
    log_info("the call ended before its answer");
  }
  // Both failure branches end here, so the handler gets on_callclose for a call it already saw in
  // on_call.
  sip_event closed = event;
  on_call_closed(closed);
}

void tiny_sip::on_call_closed(const sip_event& event) {
  log_info("EXOSIP_CALL_CLOSED");
  sip_session call;
  // Only the call it belongs to: a newer call of the same platform stays.
  if (calls_.find(event.from_user, call) != 0 || call.cid != event.cid) return;
  calls_.erase(event.from_user);
  if (handler_) handler_->on_callclose(call);
}

void tiny_sip::on_call_request(const sip_event& event) {
  log_info("EXOSIP_CALL_MESSAGE_NEW");
  if (event.method == "INFO" || event.method == "UPDATE" || event.method == "MESSAGE") {
    log_info("MSG_IS_%s", event.method.c_str());
    ua_.answer(event.tid, 200);
    return;
  }
  log_info("Line:%d", 325);
  // Methods other than INFO, UPDATE and MESSAGE inside a dialog are refused with 405 and the Allow
  // list.
  ua_.answer(event.tid, 405, "", "", allow_header);
}

void tiny_sip::on_request(const sip_event& event) {
  log_info("EXOSIP_MESSAGE_NEW %s", event.method.c_str());
  // MESSAGE bodies go to their own handler; the other methods get only a status.
  if (event.method == "MESSAGE") return on_message_request(event);
  if (event.method == "NOTIFY" || event.method == "INFO") {
    log_info("MSG_IS_%s", event.method.c_str());
    ua_.answer(event.tid, 200);
  } else if (event.method == "OPTIONS") {
    log_info("MSG_IS_OPTIONS");
    ua_.answer(event.tid, 200, "", "", allow_header);
  } else {
    log_info(event.method == "REGISTER" ? "MSG_IS_REGISTER" : "Line:438");
    ua_.answer(event.tid, 405, "", "", allow_header);
  }
}

void tiny_sip::on_message_request(const sip_event& event) {
  log_info("MSG_IS_MESSAGE");
  if (event.body.empty()) {
    log_info("MSG_IS_MESSAGE osip_message_get_body failed");
    ua_.answer(event.tid, 400);
    return;
  }
  // A plain substring test, so any whitespace inside the tag means the query is not recognised.
  if (event.body.find("<CmdType>Catalog</CmdType>") == std::string::npos) {
    ua_.answer(event.tid, 200);  // taken; only Catalog queries get a response of their own
    return;
  }
  std::string sn;
  if (!gb_text::query_sn(event.body, sn) || !gb_text::valid_id(event.request_user) ||
      !gb_text::valid_id(event.from_user)) {
    log_info("Catalog query refused: no usable SN or identifiers");
    ua_.answer(event.tid, 400);
    return;
  }
  // The 200 acknowledges the query; the catalog itself goes out as a new MESSAGE to the querying
  // user.
  ua_.answer(event.tid, 200);
  sendmsg(event.from_user, gb_text::manscdp_type, gb_text::catalog_body(sn, event.request_user));
}

void tiny_sip::on_subscription(const sip_event& event) {
  if (event.body.empty()) {
    log_info("EXOSIP_IN_SUBSCRIPTION_NEW osip_message_get_body failed");
    ua_.answer(event.tid, 400);
    return;
  }
  log_info("EXOSIP_IN_SUBSCRIPTION_NEW");
  // A subscription with a body is accepted, and nothing else is done with it.
  ua_.answer(event.tid, 200);
}
