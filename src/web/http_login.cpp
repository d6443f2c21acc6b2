/*
 * Decides which request paths pass without a login and runs the HTTP Digest exchange for the rest.
 * The path tests look at file suffixes, the "/onvif/" part and the configured stream URIs of the
 * 16 stream slots (8 groups of 2). digest_nonces hands out random hex nonces from issue() and
 * keeps them in a map keyed by nonce, plus a deque in issue order that drives expiry; use() lets
 * each nonce count through once. check_digest_response rebuilds the expected MD5 answer from the
 * fixed user, the realm and the current html_password, and consumes a nonce count only after the
 * answer matches. unauthorized_reply builds the 401 that carries a fresh nonce.
 */
#include "web/http_login.h"

#include "core/config.h"

#include <sys/random.h>

#include <cstdio>
#include <random>

namespace {

const char* const login_user = "vomut";
const char* const login_realm = "zelk";

// A path that ends in any of these suffixes is free; the first match ends the search.
const char* const free_suffixes[] = {".ts",  ".xml", ".htm", ".html", ".swf", ".jpg",
                                     ".png", ".gif", ".css", ".js",   ".ico"};

template <typename Visit>
bool any_stream(Visit visit) {
  // Visits the groups in order and each group's two streams, stopping at the first visit that
  // returns true.
  for (int g = 0; g < 8; ++g)
    for (int s = 0; s < 2; ++s)
      if (visit(config.group[g].stream[s])) return true;
  return false;
}

std::string random_hex(size_t bytes) {
  unsigned char raw[32];
  // Capped at 32 bytes, so the text is at most 64 hex digits; issue asks for 16 bytes and gets 32
  // digits.
  if (bytes > sizeof raw) bytes = sizeof raw;
  size_t got = 0;
  // getrandom may fill fewer bytes than asked, so it is called again for the rest; a return of
  // zero or less ends the loop and random_device fills what is left.
  while (got < bytes) {
    ssize_t n = getrandom(raw + got, bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < bytes) {  // no kernel entropy call: the library's device
    std::random_device device;
    for (size_t i = got; i < bytes; ++i) raw[i] = static_cast<unsigned char>(device());
  }
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes; ++i) {
    // High nibble first, then low: the byte 0xa7 becomes "a7".
    text += digits[raw[i] >> 4];
    text += digits[raw[i] & 15];
  }
  return text;
}

// Equal texts give true; the time does not depend on where they differ.
bool same_text(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // The OR of all byte XORs stays zero only when every byte matches, and the loop always runs the
  // full length.
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

bool path_free_by_form(const std::string& path, const std::string& request) {
  for (const char* suffix : free_suffixes)
    if (ends_with(path, suffix)) return true;
  if (path_contains(path, "/onvif/")) return true;
  // The start page is free only when is_edge_browser accepts the raw request.
  return path == "/" && is_edge_browser(request);
}

bool path_is_stream_uri(const std::string& path) {
  // A stream URI set to "/" never makes the start page count as a stream.
  if (path == "/") return false;
  return any_stream([&](const stream_config& st) {
    return st.http_ts_uri == path || st.http_jpg_uri == path || st.http_mjpg_uri == path || st.http_hls_uri == path ||
           st.http_flv_uri == path || st.http_private_uri == path;
  });
}

bool path_is_locked_stream(const std::string& path) {
  // With the switch off no path is locked, and only TS and HLS URIs are ever locked; JPEG, MJPEG,
  // FLV and private ones are not.
  if (config.httpts_password_enable == 0) return false;
  return any_stream([&](const stream_config& st) { return st.http_ts_uri == path || st.http_hls_uri == path; });
}

std::string request_target(const std::string& request) {
  // The target lies between the first and second space of the first line: "GET /a?b=1
  // HTTP/1.1\r\n" gives "/a?b=1". Without "\r\n" the line end is npos and the limits no longer
  // apply.
  size_t line_end = request.find("\r\n");
  size_t first = request.find(' ');
  if (first == std::string::npos || first >= line_end) return std::string();
  size_t second = request.find(' ', first + 1);
  if (second == std::string::npos || second > line_end) return std::string();
  return request.substr(first + 1, second - first - 1);
}

// A capacity of 0 is raised to 1 so the newest nonce always has room.
digest_nonces::digest_nonces(std::chrono::seconds lifetime, size_t capacity)
    : lifetime_(lifetime), capacity_(capacity ? capacity : 1) {}

void digest_nonces::drop_expired(std::chrono::steady_clock::time_point now) {
  // The front of order_ is the oldest; entries go while the oldest has lived out its lifetime or
  // there are more than capacity_. issue adds to the back first, so with capacity 512 the 513th
  // issue drops the oldest.
  while (!order_.empty() && (now - order_.front().first >= lifetime_ || order_.size() > capacity_)) {
    nonces_.erase(order_.front().second);
    order_.pop_front();
  }
}

std::string digest_nonces::issue() {
  auto now = std::chrono::steady_clock::now();
  std::string nonce = random_hex(16);
  // A new nonce starts with no used counts.
  nonces_[nonce] = entry{now, {}};
  order_.emplace_back(now, nonce);
  drop_expired(now);
  return nonce;
}

digest_nonces::verdict digest_nonces::use(const std::string& nonce, const std::string& nc) {
  // Counts kept per nonce: a client that used this many asks for a new nonce.
  constexpr size_t counts_per_nonce = 4096;
  // Expiry runs first, so a nonce past its lifetime gives unknown rather than being accepted.
  drop_expired(std::chrono::steady_clock::now());
  auto found = nonces_.find(nonce);
  if (found == nonces_.end()) return verdict::unknown;
  std::set<std::string>& counts = found->second.counts;
  // An empty count, a full set or a count already seen gives stale; a count is recorded only when
  // accepted, so "00000001" passes once and is stale the second time.
  if (nc.empty() || counts.size() >= counts_per_nonce || !counts.insert(nc).second) return verdict::stale;
  return verdict::accepted;
}

digest_credentials parse_digest_credentials(const std::string& authorization) {
  digest_credentials c;
  // parse_digest_auth fills six fields; the nonce is read on its own through digest_param.
  parse_digest_auth(authorization, c.username, c.uri, c.nc, c.cnonce, c.qop, c.response);
  c.nonce = digest_param(authorization, "nonce");
  return c;
}

digest_result check_digest_response(const std::string& method, const std::string& target, const digest_credentials& c,
                                    digest_nonces& nonces) {
  // Only qop "auth" is taken, and a missing field fails before any hashing.
  if (c.response.empty() || c.nonce.empty() || c.qop != "auth" || c.cnonce.empty()) return digest_result::failed;
  // The header's uri must equal the request target exactly, so an answer computed for one path
  // fails on another.
  if (c.username != login_user || c.uri != target) return digest_result::failed;
  std::string ha1 = md5_hex(std::string(login_user) + ":" + login_realm + ":" + config.html_password.str());
  // Every method other than POST is hashed as GET.
  std::string ha2 = md5_hex((method == "POST" ? "POST:" : "GET:") + c.uri);
  // Expected answer: MD5 of HA1, nonce, nc, cnonce, qop and HA2 joined by colons.
  std::string expected = md5_hex(ha1 + ":" + c.nonce + ":" + c.nc + ":" + c.cnonce + ":" + c.qop + ":" + ha2);
  printf("digest user:%s uri:%s\n", c.username.c_str(), redact_target(c.uri).c_str());
  // The answer is checked before the nonce, so a wrong answer never uses up a count.
  if (!same_text(expected, c.response)) return digest_result::failed;
  // Right password: an old or reused nonce only asks the client to try again.
  return nonces.use(c.nonce, c.nc) == digest_nonces::verdict::accepted ? digest_result::passed : digest_result::stale;
}

std::string unauthorized_reply(const std::string& nonce, bool stale) {
  // ", stale=TRUE" is added only when asked; the empty body with keep-alive lets the client retry
  // on the same connection.
  return std::string("HTTP/1.1 401 UNAUTHORIZED\r\nServer: enc\r\nWWW-Authenticate: Digest qop=\"auth\", realm=\"") +
         login_realm + "\", nonce=\"" + nonce + "\"" + (stale ? ", stale=TRUE" : "") +
         "\r\nContent-Type: text/html\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
}
