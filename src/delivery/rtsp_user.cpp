/*
 * Parses the RTSP requests of one connection and answers them: feed takes the bytes a connection
 * receives, consume cuts them into requests while skipping the client's interleaved packets, and
 * dispatch_request hands each request to its method handler. The handlers build per-connection
 * state in order: an accepted DESCRIBE chooses stream_, each SETUP records the transport and the
 * ports or channels of one track, and PLAY copies that state into the play registry, which
 * TEARDOWN removes it from. Replies go out through the tcp_service by connection id. Once a
 * request is refused as oversized, all further input is ignored.
 */
#include "delivery/rtsp_user.h"

#include "core/config.h"
#include "core/request_helpers.h"
#include "core/tcp_service.h"
#include "delivery/rtsp_sessions.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

// The end of a request head; its length of 4 also gives where a body starts.
const std::string blank_line = "\r\n\r\n";

// Header names compare without regard to case; the value starts after the
// colon and any blanks.
std::string header_value(const std::vector<std::string>& lines, const char* name) {
  // The colon is part of the key, so "CSeq" does not match a "CSeqX:" header. The search starts at
  // index 1 to pass over the request line, and the first matching line wins.
  std::string key = std::string(name) + ":";
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.size() < key.size()) continue;
    bool same = true;
    for (size_t k = 0; k < key.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(line[k])) == std::tolower(static_cast<unsigned char>(key[k]));
    if (!same) continue;
    size_t start = line.find_first_not_of(" \t", key.size());
    // A header with nothing after the colon gives an empty value, the same as an absent header.
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return std::string();
}

std::string cseq(const std::vector<std::string>& lines) {
  std::string value = header_value(lines, "CSeq");
  // Every reply carries a CSeq, so a request without one is answered with "0".
  return value.empty() ? "0" : value;
}

std::string session(const std::vector<std::string>& lines) {
  std::string value = header_value(lines, "Session");
  if (!value.empty()) return value;
  // Without a Session header, a new 31-bit number comes from a per-thread generator that is seeded
  // once, so threads share no generator state.
  thread_local std::mt19937 random{std::random_device{}()};
  return std::to_string(random() & 0x7FFFFFFF);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find("\r\n", start);
    // Stops at the first empty line as well as at the end of the text, so only the request line
    // and headers are returned, never a body.
    if (end == std::string::npos || end == start) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The request line's second token (the URL); empty without a blank.
std::string request_url(const std::string& line) {
  size_t first = line.find(' ');
  if (first == std::string::npos) return std::string();
  size_t second = line.find(' ', first + 1);
  return line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

std::string url_path(const std::string& url) {
  size_t slashes = url.find("//");
  size_t from = slashes == std::string::npos ? 0 : slashes + 2;
  size_t path = url.find('/', from);
  if (path != std::string::npos) return url.substr(path);
  return slashes == std::string::npos ? url : "/";
}

// The first stream whose rtsp_uri is the path; -1 for none.
int stream_for_path(const std::string& path) {
  // Eight groups of two streams give indexes 0..15 (group 3, stream 1 is index 7), the range the
  // play registry keeps.
  for (int g = 0; g < 8; ++g) {
    for (int s = 0; s < 2; ++s) {
      if (config.group[g].stream[s].rtsp_uri == path) return g * 2 + s;
    }
  }
  return -1;
}

// A decimal number at `at`; -1 when there is none, a value above `limit` when too large.
int32_t read_number(const std::string& text, size_t at, size_t* end, int32_t limit) {
  int64_t value = -1;
  size_t i = at;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // A value of -1 marks that no digit has been seen yet; the first digit starts the value from
    // 0.
    value = (value < 0 ? 0 : value) * 10 + (text[i] - '0');
    // Clamping at limit + 1 keeps a long run of digits from overflowing while still failing any
    // range check against limit: "700000" with limit 65535 ends as 65536.
    if (value > limit) value = static_cast<int64_t>(limit) + 1;
  }
  if (end) *end = i;
  return static_cast<int32_t>(value);
}

// "name=a-b" out of a Transport value; b missing is -1.
void read_pair(const std::string& text, size_t at, int32_t limit, int32_t& a, int32_t& b) {
  size_t end = at;
  a = read_number(text, at, &end, limit);
  b = -1;
  // "5000-5001" gives 5000 and 5001; "5000" leaves b at -1, and so does a missing first number.
  if (a >= 0 && end < text.size() && text[end] == '-') b = read_number(text, end + 1, nullptr, limit);
}

// The whole prefix must be present, so text shorter than it fails.
bool starts_with_nocase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i) {
    if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// A method name fit for the log: printable and short.
std::string printable(const std::string& text) {
  std::string out;
  // The method comes from the client, so only its first 32 characters reach the log, with
  // unprintable ones shown as '?'.
  for (char c : text.substr(0, 32)) out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  return out;
}

}  // namespace

rtsp_user::rtsp_user(tcp_service* service, uint32_t connection_id, int32_t server_base_port, uint32_t idle_ms)
    : service_(service), connection_id_(connection_id), server_base_port_(server_base_port), idle_ms_(idle_ms) {}

void rtsp_user::feed(const kord::shared_buffer& record) {
  // The peer address comes from the record's header word; PLAY needs it for UDP viewers.
  feed(record.data(), record.size(), record.header[tcp_word::peer_address]);
}

void rtsp_user::feed(const uint8_t* data, size_t length, uint32_t peer) {
  // After a refusal, every later read is dropped.
  if (closing_ || !data) return;
  consume(data, length, peer);
  if (closing_ || !service_) return;
  // A playing viewer is never closed for its silence.
  request_timer::phase phase = playing_ ? request_timer::streaming
                               : receive_.empty() && skip_ == 0 ? request_timer::idle
                                                                : request_timer::head;
  // The timer phase is streaming while playing, idle when nothing is buffered or left to skip, and
  // head while a request or interleaved packet has only partly arrived.
  timer_.update(*service_, connection_id_, phase, idle_ms_);
}

void rtsp_user::consume(const uint8_t* data, size_t length, uint32_t peer) {
  // Bytes still owed by an interleaved packet cut short in an earlier read are dropped before
  // anything is buffered.
  size_t skipped = std::min(skip_, length);
  skip_ -= skipped;
  receive_.append(reinterpret_cast<const char*>(data) + skipped, length - skipped);
  for (;;) {
    size_t lead = receive_.find_first_not_of("\r\n");  // stray line ends between requests
    // When only line ends are buffered, they are dropped and nothing is left waiting.
    if (lead == std::string::npos) {
      receive_.clear();
      return;
    }
    receive_.erase(0, lead);
    if (receive_[0] == '$') {
      // An interleaved packet of the client (a receiver report): skipped by its length.
      if (receive_.size() < 4) return;
      // An interleaved packet is '$', a channel byte and a big-endian 16-bit length:
      // "$\x01\x00\x1c" makes 4 + 28 = 32 bytes.
      size_t n = 4 + (static_cast<uint8_t>(receive_[2]) << 8 | static_cast<uint8_t>(receive_[3]));
      if (receive_.size() < n) {
        // A packet longer than what has arrived is never buffered: its buffered part is discarded,
        // and the rest is counted in skip_ for the next reads.
        skip_ = n - receive_.size();
        receive_.clear();
        return;
      }
      receive_.erase(0, n);
      continue;
    }
    size_t end = receive_.find(blank_line);
    if (end == std::string::npos) {
      // Without a complete head, the buffer may grow only to rtsp_request_limit.
      if (receive_.size() > rtsp_request_limit) refuse_oversized();
      return;
    }
    size_t head = end + blank_line.size();
    // body stays 0 unless the head's Content-Length sets it.
    uint32_t body = 0;
    get_content_length(receive_.substr(0, head), body);
    // Head and body count together against the limit, so a large Content-Length is refused at once
    // instead of being waited for.
    if (body > rtsp_request_limit || head + body > rtsp_request_limit) return refuse_oversized();
    // Waits for the whole body so that its bytes are not taken as the start of the next request.
    if (receive_.size() < head + body) return;
    std::string request = receive_.substr(0, head);
    receive_.erase(0, head + body);  // a body is read and not used
    dispatch_request(request, peer);
    if (closing_) return;
  }
}

void rtsp_user::refuse_oversized() {
  printf("rtsp %u: request over %zu bytes, closing\n", connection_id_, rtsp_request_limit);
  receive_.clear();
  // Releases the buffer's memory as well as its contents.
  receive_.shrink_to_fit();
  // Set before the close, so any feed that arrives afterwards returns at once.
  closing_ = true;
  if (service_) service_->close(connection_id_);
}

void rtsp_user::dispatch_request(const std::string& request, uint32_t peer) {
  lines text = split_lines(request);
  if (text.empty()) return;
  const std::string& first = text[0];
  // The method is the text up to the first blank and is compared with case; an unknown method gets
  // no reply, only a log line.
  std::string method = first.substr(0, first.find(' '));
  if (method == "OPTIONS")
    on_options(text);
  else if (method == "DESCRIBE")
    on_describe(text, request);
  else if (method == "SETUP")
    on_setup(text);
  else if (method == "SET_PARAMETER" || method == "GET_PARAMETER")
    on_parameter(text);
  else if (method == "PLAY")
    on_play(text, peer);
  else if (method == "TEARDOWN")
    on_teardown(text);
  else
    printf("Rtsp Unknow %s\n", printable(method).c_str());
}

void rtsp_user::reply(const std::string& text) {
  // With no service, nothing is sent.
  if (service_) service_->send_pieces(connection_id_, text.data(), text.size());
}

void rtsp_user::reply_status(const char* status, const lines& request) {
  reply(std::string("RTSP/1.0 ") + status + "\r\nCSeq: " + cseq(request) + "\r\n\r\n");
}

void rtsp_user::on_options(const lines& request) {
  // The Public list names the same methods that dispatch_request handles.
  reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq(request) +
        "\r\nServer: Server Version 9.0.6\r\nPublic: OPTIONS, DESCRIBE, PLAY, SETUP, SET_PARAMETER, GET_PARAMETER, "
        "TEARDOWN\r\n\r\n");
}

// Basic credentials checked against the device login; never printed.
bool rtsp_user::accepts_login(const std::string& text) const {
  // With password checking off, every DESCRIBE is accepted.
  if (!config.httpts_password_enable) return true;
  std::string value = get_authorization(text);
  // Only the Basic scheme is accepted, with its name in any case.
  if (value.empty() || !starts_with_nocase(value, "Basic ")) return false;
  std::string user, password;
  return parse_basic_auth(value, user, password) && check_login(user, password);
}

void rtsp_user::on_describe(const lines& request, const std::string& text) {
  std::string url = request_url(request[0]);
  // A request line without a URL, or a path that no stream has, gets no reply at all.
  if (url.empty()) return;
  std::string path = url_path(url);
  // The path reaches the log only through redact_target.
  printf("rtsp:%s\n", redact_target(path).c_str());
  int stream = stream_for_path(path);
  if (stream < 0) return;
  if (!accepts_login(text)) {
    // The stream is chosen only by an accepted DESCRIBE: a refused one plays nothing.
    reply("RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq(request) + "\r\nWWW-Authenticate: Basic realm=\"zelk\"\r\n\r\n");
    return;
  }
  bool media = false;
  std::string body = make_rtsp_sdp(stream, &media);
  // A stream whose RTP output is still to open gets 503 with Retry-After 1; when no output is
  // expected, the body is sent as it is.
  if (!media && rtsp_media_expected(stream)) {
    // Until the stream's RTP output opens there is nothing to set up: the client comes back.
    reply("RTSP/1.0 503 Service Unavailable\r\nCSeq: " + cseq(request) + "\r\nRetry-After: 1\r\n\r\n");
    return;
  }
  // stream_ is set only here, after the login and media checks, so PLAY can play only a stream a
  // DESCRIBE was accepted for.
  stream_ = stream;
  std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + cseq(request) + "\r\nContent-Base: " + url +
                     "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n";
  // Head and SDP body go out as two pieces of one send.
  if (service_) service_->send_pieces(connection_id_, head.data(), head.size(), body.data(), body.size());
}

void rtsp_user::on_setup(const lines& request) {
  std::string target;
  for (const char* marker : {"SETUP rtsp://", "SETUP "}) {
    for (const std::string& line : request) {
      size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      target = line.substr(at + strlen(marker));
      break;
    }
    if (!target.empty()) break;
  }
  // Only a target that names track2 and not track1 sets up audio; anything else, including no
  // track name, sets up video.
  bool audio = target.find("track2") != std::string::npos && target.find("track1") == std::string::npos;
  std::string transport = header_value(request, "Transport");
  int32_t a = -1, b = -1, kind = -1, limit_low = 0, limit_high = 0;
  size_t at;
  // interleaved= is taken before client_port= when both appear.
  if ((at = transport.find("interleaved=")) != std::string::npos) {
    read_pair(transport, at + 12, 255, a, b);
    kind = 0, limit_low = 0, limit_high = 255;
  } else if ((at = transport.find("client_port=")) != std::string::npos) {
    read_pair(transport, at + 12, 65535, a, b);
    kind = 1, limit_low = 1, limit_high = 65535;
  } else {
    return;  // no transport this server offers: no answer
  }
  // b is filled in only when a + 1 stays in range: "interleaved=4" becomes 4-5, while
  // "interleaved=255" keeps b at -1 and is refused below.
  if (b < 0 && a >= limit_low && a < limit_high) b = a + 1;  // one number names the RTP side only
  // Rejects a missing first number (-1), a clamped oversized one (limit + 1), and port 0 for UDP.
  if (a < limit_low || a > limit_high || b < limit_low || b > limit_high) {
    reply_status("461 Unsupported Transport", request);
    return;
  }
  // The last SETUP decides the transport for both tracks.
  transport_ = kind;
  (audio ? audio_ : video_) = a;
  (audio ? audio_rtcp_ : video_rtcp_) = b;
  std::string reply_text = "RTSP/1.0 200 OK\r\nCSeq: " + cseq(request) + "\r\nSession: " + session(request);
  if (kind == 0) {
    reply_text += "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(a) + "-" + std::to_string(b);
  } else {
    // Video answers server ports base and base + 1, audio base + 2 and base + 3: with base 6970,
    // audio gets 6972-6973.
    int32_t port = server_base_port_ + (audio ? 2 : 0);
    reply_text += "\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(a) + "-" + std::to_string(b) +
                  ";server_port=" + std::to_string(port) + "-" + std::to_string(port + 1);
  }
  reply(reply_text + "\r\n\r\n");
}

void rtsp_user::on_play(const lines& request, uint32_t peer) {
  // PLAY needs a transport and at least one set-up track.
  bool set_up = transport_ >= 0 && (video_ >= 0 || audio_ >= 0);
  // Nothing to play (no accepted DESCRIBE, no SETUP, or no address to send to).
  if (stream_ < 0 || !set_up || (transport_ == 1 && peer == 0)) {
    reply_status("455 Method Not Valid in This State", request);
    return;
  }
  // The 200 is sent before the session enters the registry, so no packet is produced for it
  // earlier.
  reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq(request) + "\r\nSession: " + session(request) + "\r\n\r\n");
  rtsp_play_session record;
  record.connection_id = connection_id_;
  record.video = video_;
  record.video_rtcp = video_rtcp_;
  record.audio = audio_;
  record.audio_rtcp = audio_rtcp_;
  record.client_address = peer;
  record.udp = transport_ == 1 ? 1 : 0;
  // By the registry's rule, a connection already playing the stream keeps its first record, so a
  // second PLAY does not change its ports.
  rtsp_play_add(stream_, record);
  // From here on, feed puts the idle timer in its streaming phase.
  playing_ = true;
}

void rtsp_user::on_teardown(const lines& request) {
  // Out of the registry before the reply, so no packet follows the 200.
  if (stream_ >= 0) rtsp_play_remove(stream_, connection_id_);
  // stream_ and the SETUP state are kept, so a later PLAY on this connection plays again without a
  // new DESCRIBE or SETUP.
  playing_ = false;
  reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq(request) + "\r\n\r\n");
}

void rtsp_user::on_parameter(const lines& request) {
  // Both parameter methods get the same answer: no parameter is read or set, and the reply only
  // echoes CSeq and Session.
  reply("RTSP/1.0 200 OK\r\nCSeq: " + cseq(request) + "\r\nSession: " + session(request) + "\r\n\r\n");
}
