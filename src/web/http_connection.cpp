#include "web/http_connection.h"

#include "core/utilities.h"
#include "web/request_origin.h"
#include "web/static_files.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t upload_reply_bytes = 10240;
const std::string forbidden_reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nServer: Enc\r\n\r\n";
constexpr char too_large_reply[] = "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr char post_only_reply[] =
    "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Length: 0\r\nServer: Enc\r\n\r\n";
constexpr char continue_reply[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr char length_required_reply[] =
    "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr char not_implemented_reply[] =
    "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr char busy_reply[] =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string request_method(const std::string& request) {
  size_t blank = request.find(' ');
  size_t line_end = request.find("\r\n");
  return blank == std::string::npos || blank > line_end ? std::string() : request.substr(0, blank);
}

// Whether the query of the target names a parameter.
bool query_names(const std::string& target, const std::string& name) {
  size_t at = target.find('?');
  while (at != std::string::npos) {
    size_t start = at + 1;
    at = target.find('&', start);
    std::string pair = target.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (url_decode(pair.substr(0, pair.find('='))) == name) return true;
  }
  return false;
}

// While a request is answered: its reply head says how the connection goes
// on, and a reply the engine cut ends the connection after what is queued.
class reply_scope {
 public:
  reply_scope(http_connection& connection, http_sender& sender, reply_connection mark)
      : connection_(connection), sender_(sender) {
    sender_.begin_reply(connection.id(), mark);
  }
  ~reply_scope() {
    if (sender_.end_reply()) connection_.end_after_reply("a reply was refused by its send queue");
  }
  reply_scope(const reply_scope&) = delete;
  reply_scope& operator=(const reply_scope&) = delete;

 private:
  http_connection& connection_;
  http_sender& sender_;
};

}  // namespace

bool body_budget::take(uint32_t peer, size_t n, const http_limits& limits) {
  auto found = per_peer_.find(peer);
  size_t mine = found == per_peer_.end() ? 0 : found->second;
  if (mine + n > limits.max_held_per_peer || total_ + n > limits.max_held_bytes) return false;
  per_peer_[peer] = mine + n;
  total_ += n;
  return true;
}

void body_budget::give(uint32_t peer, size_t n) {
  auto found = per_peer_.find(peer);
  if (n == 0 || found == per_peer_.end()) return;
  found->second -= n;
  total_ -= n;
  if (found->second == 0) per_peer_.erase(found);
}

http_connection::http_connection(uint32_t id, int32_t local_port, http_server_context& context)
    : id_(id), local_port_(local_port), context_(context) {}

http_connection::~http_connection() { release_body(); }

void http_connection::on_data(const kord::shared_buffer& record) {
  if (closing_) return;
  local_address_ = record.header[tcp_word::local_address];
  peer_address_ = record.header[tcp_word::peer_address];
  received_.append(reinterpret_cast<const char*>(record.data()), record.size());
  process();
}

void http_connection::process() {
  while (!closing_ && !received_.empty()) {
    if (uploading_) {
      {
        reply_scope scope(*this, context_.server, reply_mark_);
        on_upload_data();
      }
      if (uploading_) return;
      after_reply();
      continue;
    }
    bool had_header = header_length_ != 0;
    bool complete = chunks_ || parse_http_request_session(received_, header_length_, content_length_, content_type_,
                                                          boundary_, session_id_);
    limit_verdict limits = check_limits();
    if (limits == limit_verdict::header_too_large) {
      printf("http(%u) request header over its limit, closing\n", id_);
      close_now();
      return;
    }
    if (header_length_ == 0) return;  // the header is still arriving
    if (!had_header && !judge_framing()) return;
    if (limits == limit_verdict::body_too_large) {
      refuse_too_large();
      return;
    }
    reply_mark_ = reply_connection_for(current_header());
    reply_scope scope(*this, context_.server, reply_mark_);
    if (is_upload()) {
      begin_upload();
      continue;
    }
    if (chunks_) complete = take_chunked_body();
    if (!complete) {
      if (!closing_ && body_may_wait(had_header) && hold_body()) send_continue();
      return;
    }
    if (!answer_request()) {
      close_now();
      return;
    }
    reset_request();
    after_reply();
  }
}

// A request that ends its connection: nothing after it is read.
void http_connection::after_reply() {
  if (reply_mark_ == reply_connection::close && !closing_) end_reading();
}

void http_connection::end_after_reply(const char* why) {
  if (ending_) return;
  printf("http(%u) %s, ending the connection\n", id_, why);
  end_reading();
}

// Nothing further is read: the connection ends once what is queued is written.
void http_connection::end_reading() {
  closing_ = true;
  std::string().swap(received_);
  chunks_.reset();
  release_body();
  ending_ = true;
}

bool http_connection::take_ending() {
  bool ending = ending_;
  ending_ = false;
  return ending;
}

request_timer::phase http_connection::phase() const {
  if (closing_ || (received_.empty() && header_length_ == 0 && !uploading_)) return request_timer::idle;
  return header_length_ == 0 ? request_timer::head : request_timer::body;
}

http_connection::limit_verdict http_connection::check_limits() const {
  const http_limits& limits = context_.limits;
  if (header_length_ == 0)
    return received_.size() <= limits.max_header_bytes ? limit_verdict::within : limit_verdict::header_too_large;
  if (header_length_ > limits.max_header_bytes) return limit_verdict::header_too_large;
  return content_length_ <= (is_upload() ? limits.max_upload_bytes : limits.max_body_bytes)
             ? limit_verdict::within
             : limit_verdict::body_too_large;
}

// Answered before any of the body is kept; what still arrives is dropped.
void http_connection::refuse_too_large() {
  printf("http(%u) request body of %u bytes over its limit, 413\n", id_, content_length_);
  refuse_and_close(too_large_reply);
}

// The login is settled on the header alone, before any of the body is kept.
void http_connection::begin_upload() {
  if (!check_authorization()) {
    std::string reply = unauthorized_reply(context_.nonces.issue(), stale_nonce_);
    stale_nonce_ = false;
    refuse_and_close(reply);
    return;
  }
  if (refuse_foreign_page("upload")) return;
  if (!context_.uploads) {
    refuse_and_close(not_found_reply);
    return;
  }
  uploading_ = true;
  // Room for the whole request at once: growing by doubling would hold the body twice.
  received_.reserve(uint64_t{header_length_} + content_length_);
  if (received_.size() < uint64_t{header_length_} + content_length_) send_continue();
}

void http_connection::on_upload_data() {
  size_t before = received_.size();
  context_.uploads(*this);
  // A receiver that neither consumed the request nor waits for more would loop.
  if (uploading_ && received_.size() == before && received_.size() >= uint64_t{header_length_} + content_length_) {
    uploading_ = false;
    close_now();
  }
}

namespace {

const char* const bad_request_reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// An HTTP/1.1 request names its Host (RFC 9112, 3.2); HTTP/1.0 need not.
bool host_present_if_needed(const std::string& request) {
  if (!has_http_version(request, "HTTP/1.1")) return true;
  std::string host;
  return get_http_header(request, "Host", host);
}

}  // namespace

bool http_connection::answer_request() {
  std::string request = received_.substr(0, uint64_t{header_length_} + content_length_);
  params_.clear();
  if (!parse_http_request(request, method_, path_, params_)) {
    printf("http(%u) request not understood, closing\n", id_);
    return false;
  }
  if (!host_present_if_needed(request)) {
    refuse_and_close(bad_request_reply);
    return true;
  }
  const std::string& path = path_;
  const http_route* route = context_.routes.find(path);
  bool onvif = route && route->kind == route_kind::onvif;
  if (onvif && !take_soap_body(request)) return true;
  login_rule rule = login_rule_for(path, request);
  bool stream_exempt = rule == login_rule::stream;
  if (rule == login_rule::needed && !header_login_ && !login(params_)) {
    send_unauthorized();
    return true;
  }
  if (path_changes_device(path) && refuse_foreign_page(path)) return true;
  // A live stream ends only with its connection: a kept HTTP/1.0 one is told so.
  if (route && route->endless && reply_mark_ == reply_connection::keep_alive) {
    reply_mark_ = reply_connection::close;
    context_.server.begin_reply(id_, reply_mark_);
  }
  http_reply reply;
  // An ONVIF handler is told the user of this request's own verified header, or none.
  std::string onvif_user = onvif && check_authorization() ? user_ : std::string();
  bool served = context_.routes.dispatch(path, params_, reply, onvif ? onvif_user : user_, onvif ? "" : password_, id_,
                                         local_port_, local_address_);
  if (served) {
    if (reply.first != octet_reply) send_reply(reply);
    return true;
  }
  if (stream_exempt && !login(params_)) {
    send_unauthorized();
    return true;
  }
  send_file(path);
  return true;
}

// ONVIF's HTTP binding: the SOAP text is the POST body. A GET or an "xml"
// query parameter (what an <img> on any page can send) runs nothing.
bool http_connection::take_soap_body(const std::string& request) {
  if (method_ != "POST" || query_names(request_target(request), "xml")) {
    printf("http(%u) %s %s: SOAP only in a POST body, 405\n", id_, method_.c_str(), path_.c_str());
    context_.server.send_pieces(id_, post_only_reply, sizeof post_only_reply - 1);
    return false;
  }
  params_.assign(1, {"xml", request.substr(header_length_)});
  return true;
}

http_connection::login_rule http_connection::login_rule_for(const std::string& path,
                                                            const std::string& request) const {
  if (path_is_locked_stream(path)) return login_rule::needed;
  if (path_free_by_form(path, request)) return login_rule::free;
  // A stream URI is free only while a stream handler answers it; what falls
  // through to the files needs the login like any other path.
  if (path_is_stream_uri(path) && context_.routes.is_stream_path(path)) return login_rule::stream;
  return login_rule::needed;
}

// Whether the body still to come may be kept: its route needs no login, or
// it is small enough to be a form whose login is judged once it is whole, or
// its header carries the login. False when refused: 401, and the connection
// ends, so a large body that could only be refused is never kept.
bool http_connection::body_may_wait(bool had_header) {
  if (body_free_) return true;
  std::string header = current_header();
  std::string target = request_target(header);
  if (!had_header && login_rule_for(target.substr(0, target.find('?')), header) != login_rule::needed) {
    body_free_ = true;
    return true;
  }
  // A chunked body's size is known only as it arrives.
  size_t size = chunks_ ? received_.size() - header_length_ : content_length_;
  if (size <= context_.limits.max_form_bytes) return true;
  return login_on_header(header, target);
}

// The login of a request whose body is still to come, on its header (a GET's
// query or the Authorization field). False when refused: 401, and the
// connection ends.
bool http_connection::login_on_header(const std::string& header, const std::string& target) {
  if (login(request_method(header) == "GET" ? query_params(target) : param_list())) {
    header_login_ = true;  // a Digest nonce count is used once
    body_free_ = true;
    return true;
  }
  printf("http(%u) %s without the login, 401 on its header\n", id_, target.substr(0, target.find('?')).c_str());
  std::string reply = unauthorized_reply(context_.nonces.issue(), stale_nonce_);
  stale_nonce_ = false;
  refuse_and_close(reply);
  return false;
}

// The bytes of the unfinished request beyond its header count against its
// peer's share and the server's. False when refused: 503, and the connection ends.
bool http_connection::hold_body() {
  size_t held = received_.size() - header_length_;  // the header is in what was received
  if (chunks_) held += chunks_->data().size();
  if (held <= held_) return true;
  if (!context_.bodies.take(peer_address_, held - held_, context_.limits)) {
    printf("http(%u) unfinished bodies over their bound, 503\n", id_);
    refuse_and_close(busy_reply);
    return false;
  }
  held_ = held;
  return true;
}

void http_connection::release_body() {
  context_.bodies.give(peer_address_, held_);
  held_ = 0;
}

bool http_connection::refuse_foreign_page(const std::string& what, browser_source rule) {
  if (request_from_own_origin(current_header(), rule)) return false;
  printf("http(%u) %s from a foreign page refused\n", id_, what.c_str());
  if (is_upload())
    refuse_and_close(forbidden_reply);  // its body may still be arriving
  else
    context_.server.send_pieces(id_, forbidden_reply.data(), forbidden_reply.size());
  return true;
}

bool http_connection::login(const param_list& params) {
  std::string user, pass;
  if (get_param(params, "user", user) && get_param(params, "pass", pass) && check_login(user, pass)) return true;
  return check_authorization();
}

bool http_connection::check_authorization() {
  std::string header = current_header();
  std::string authorization = get_authorization(header);
  if (authorization.empty()) return false;
  if (has_basic_auth(authorization)) {
    std::string user, password;
    if (!parse_basic_auth(authorization, user, password)) return false;
    user_ = user;
    password_ = password;
    return check_login(user, password);
  }
  digest_credentials credentials = parse_digest_credentials(authorization);
  user_ = credentials.username;
  password_ = credentials.response;
  digest_result result =
      check_digest_response(request_method(header), request_target(header), credentials, context_.nonces);
  stale_nonce_ = result == digest_result::stale;
  return result == digest_result::passed;
}

void http_connection::send_unauthorized() {
  std::string reply = unauthorized_reply(context_.nonces.issue(), stale_nonce_);
  stale_nonce_ = false;
  context_.server.send_pieces(id_, reply.data(), reply.size());
}

void http_connection::send_reply(const http_reply& reply) {
  std::string header = ok_header(reply.second.size(), reply.first);
  context_.server.send_pieces(id_, header.data(), header.size(), reply.second.data(), reply.second.size());
}

void http_connection::send_file(const std::string& path) {
  send_static_file(context_.server, id_, context_.web_root, path);
}

void http_connection::send_progress_dot(bool final) {
  int32_t before = reply_counter_;
  context_.server.send_pieces(id_, ".", 1);
  ++reply_counter_;
  int32_t rest = upload_reply_bytes - 1 - before;
  if (!final || rest <= 0) return;
  std::string dots(static_cast<size_t>(rest), '.');
  context_.server.send_pieces(id_, dots.data(), dots.size());
  reply_counter_ += rest;
}

std::string http_connection::take_request() {
  size_t used = uint64_t{header_length_} + content_length_;
  if (request_taken_ || used > received_.size()) return std::string();
  std::string rest = received_.substr(used);
  std::string request = std::move(received_);
  request.resize(used);
  received_ = std::move(rest);
  request_taken_ = true;
  return request;
}

bool http_connection::reset_request() {
  bool had_header = header_length_ != 0;
  size_t used = request_taken_ ? 0 : uint64_t{header_length_} + content_length_;
  request_taken_ = false;
  received_.erase(0, used < received_.size() ? used : received_.size());
  if (received_.capacity() > http_kept_buffer_bytes) std::string(received_).swap(received_);
  release_body();
  header_login_ = false;
  body_free_ = false;
  params_.clear();
  header_length_ = 0;
  content_length_ = 0;
  reply_counter_ = 0;
  content_type_.clear();
  boundary_.clear();
  session_id_.clear();
  method_.clear();
  path_.clear();
  uploading_ = false;
  chunks_.reset();
  continue_sent_ = false;
  return received_.empty() || !had_header;
}

void http_connection::close_now() {
  closing_ = true;
  std::string().swap(received_);
  chunks_.reset();
  release_body();
  context_.server.close(id_);
}

// The rest of the request cannot be told from a next one: the reply says
// close, the connection ends right after it, and what still arrives is dropped.
void http_connection::refuse_and_close(const std::string& reply) {
  std::string closing = close_reply_head(reply);
  context_.server.send_pieces(id_, closing.data(), closing.size());
  end_reading();
}

namespace {

// The fields of a header block with that (lower-case) name: how many, and
// their values joined by ", ".
size_t fields_named(const std::string& header, const std::string& name, std::string& values) {
  size_t count = 0;
  size_t end = header.find("\r\n\r\n");
  for (size_t line = header.find("\r\n"); line < end; line = header.find("\r\n", line + 2)) {
    size_t at = line + 2;
    size_t line_end = header.find("\r\n", at);
    size_t colon = header.find(':', at);
    if (colon >= line_end || ascii_lower(header.substr(at, colon - at)) != name) continue;
    values += (count++ ? ", " : "") + trim_blanks(header.substr(colon + 1, line_end - colon - 1));
  }
  return count;
}

// The header of a decoded chunked body: Transfer-Encoding gives way to its length.
std::string sized_header(const std::string& header, size_t length) {
  return with_header_field(header, "transfer-encoding", "Content-Length: " + std::to_string(length));
}

}  // namespace

// On a new request's header: a body in the one transfer coding read here is
// decoded as it arrives; any other framing is refused before the body. False
// when refused.
bool http_connection::judge_framing() {
  std::string header = current_header();
  if (!header_framing_sound(header)) {
    printf("http(%u) request header framed in doubt, 400\n", id_);
    refuse_and_close(bad_request_reply);
    return false;
  }
  std::string codings, lengths;
  if (fields_named(header, "transfer-encoding", codings) == 0) return true;
  const char* refusal = nullptr;
  if (fields_named(header, "content-length", lengths) != 0 || !has_http_version(header, "HTTP/1.1"))
    refusal = bad_request_reply;  // framed two ways, or by HTTP/1.0 that has no transfer codings
  else if (ascii_lower(codings) != "chunked")
    refusal = not_implemented_reply;
  else if (get_content_type(header, content_type_, boundary_) && is_upload())
    refusal = length_required_reply;  // an upload's size is judged on its header
  if (refusal) {
    printf("http(%u) request body framing refused, %.3s\n", id_, refusal + 9);
    refuse_and_close(refusal);
    return false;
  }
  chunks_ = std::make_unique<chunked_body>(header_length_);
  return true;
}

// Once the whole chunked body has arrived, the request becomes a sized one:
// its header with the decoded length, the decoded body, then whatever came
// after the message. False while it arrives, or when refused.
bool http_connection::take_chunked_body() {
  chunked_body::state state = chunks_->read(received_, context_.limits.max_body_bytes);
  if (state == chunked_body::state::arriving) return false;
  if (state != chunked_body::state::complete) {
    bool bad = state == chunked_body::state::bad;
    printf("http(%u) chunked request body %s\n", id_, bad ? "malformed, 400" : "over its limit, 413");
    refuse_and_close(bad ? bad_request_reply : too_large_reply);
    return false;
  }
  const std::string& body = chunks_->data();
  std::string request = sized_header(current_header(), body.size());
  uint32_t header_length = static_cast<uint32_t>(request.size());
  request.reserve(request.size() + body.size() + received_.size() - chunks_->end());
  request += body;
  request.append(received_, chunks_->end(), std::string::npos);
  received_ = std::move(request);
  header_length_ = header_length;
  content_length_ = static_cast<uint32_t>(body.size());
  chunks_.reset();
  return true;
}

// RFC 9110, 10.1.1: an HTTP/1.1 client that asked waits for this before it
// sends the body of a request that will be read.
void http_connection::send_continue() {
  if (continue_sent_) return;
  std::string header = current_header();
  std::string expectation;
  if (!has_http_version(header, "HTTP/1.1") || !get_http_header(header, "Expect", expectation) ||
      ascii_lower(trim_blanks(expectation)) != "100-continue")
    return;
  continue_sent_ = true;
  context_.server.send_pieces(id_, continue_reply, sizeof continue_reply - 1);
}
