// Who may see what: the paths served without a login, the Digest challenge and
// its check, with nonces of our own that expire and refuse a replayed count.
#pragma once

#include "core/request_helpers.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>

// True when a path is served without a login by its form alone: a public file
// suffix, an ONVIF path without "../", or the start page asked for by Edge.
bool path_free_by_form(const std::string& path, const std::string& request);
// True when the path is one of the six stream URI settings of any stream (not "/").
bool path_is_stream_uri(const std::string& path);
// True when httpts_password_enable puts the path (a TS or HLS URI) behind the login.
bool path_is_locked_stream(const std::string& path);

// The request target (path and query) of the request line, "" when there is none.
std::string request_target(const std::string& request);

// Random nonces handed out in 401 replies. A nonce is good for `lifetime` and
// each nonce count may be used once, so a captured header cannot be replayed.
// Used only on the web server's dispatcher thread.
class digest_nonces {
 public:
  explicit digest_nonces(std::chrono::seconds lifetime = std::chrono::seconds(600), size_t capacity = 512);

  std::string issue();
  enum class verdict { accepted, stale, unknown };
  // Records the count as used when the nonce is live and the count new.
  verdict use(const std::string& nonce, const std::string& nc);
  size_t size() const { return nonces_.size(); }

 private:
  struct entry {
    std::chrono::steady_clock::time_point issued;
    std::set<std::string> counts;
  };
  void drop_expired(std::chrono::steady_clock::time_point now);

  const std::chrono::seconds lifetime_;
  const size_t capacity_;
  std::map<std::string, entry> nonces_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_;  // oldest first
};

// The fields of a Digest Authorization value that the check needs.
struct digest_credentials {
  std::string username, nonce, uri, nc, cnonce, qop, response;
};
digest_credentials parse_digest_credentials(const std::string& authorization);

enum class digest_result { passed, failed, stale };
// The Digest answer checked against the fixed user and the current
// html_password (HA1 computed afresh, so a changed password counts at once).
// The header's user name and uri must match the request (method, target);
// the nonce must be ours, live, and its count not used before.
digest_result check_digest_response(const std::string& method, const std::string& target,
                                    const digest_credentials& credentials, digest_nonces& nonces);

// The 401 reply with a fresh nonce; stale tells the client to retry with it silently.
std::string unauthorized_reply(const std::string& nonce, bool stale);
