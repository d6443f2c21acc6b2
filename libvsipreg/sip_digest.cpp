/*
 * Answers HTTP digest challenges for a SIP client. parse_digest_challenge splits a
 * WWW-Authenticate value into name/value pairs and keeps realm, nonce, opaque, algorithm and
 * whether qop offers "auth". digest_authorization then hashes user, realm and password (HA1) and
 * method and URI (HA2) with digest_md5_hex, and builds the Authorization value, adding nonce count
 * and cnonce only in the qop=auth form.
 */
#include "sip_digest.h"

#include <osipparser2/osip_md5.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <map>
#include <vector>

namespace {

// name=value pairs separated by commas; values may be quoted.
std::map<std::string, std::string> parameters(const std::string& text) {
  std::map<std::string, std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (isspace(static_cast<unsigned char>(text[at])) || text[at] == ',')) ++at;
    size_t equals = text.find('=', at);
    // Text with no further '=' ends the scan; a trailing bare token is dropped.
    if (equals == std::string::npos) break;
    std::string name = text.substr(at, equals - at);
    while (!name.empty() && isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    // Names are lower-cased so "Realm" and "realm" match; values keep their case.
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    at = equals + 1;
    while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) ++at;
    std::string value;
    if (at < text.size() && text[at] == '"') {
      size_t close = text.find('"', at + 1);
      // An unterminated quote stops parsing; pairs already read are kept.
      if (close == std::string::npos) break;
      value = text.substr(at + 1, close - at - 1);
      at = close + 1;
    } else {
      size_t comma = text.find(',', at);
      value = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      while (!value.empty() && isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
      // Leaves at on the comma, which the next pass skips.
      at = comma == std::string::npos ? text.size() : comma;
    }
    // A repeated name keeps its last value.
    found[name] = value;
  }
  return found;
}

bool offers_auth(const std::string& qop_list) {
  size_t at = 0;
  // Using <= lets an empty list or a trailing comma be checked as one last empty option. For
  // "auth-int, auth" the second option trims to "auth" and matches; "auth-int" alone does not.
  while (at <= qop_list.size()) {
    size_t comma = qop_list.find(',', at);
    std::string option = qop_list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t first = option.find_first_not_of(" \t");
    size_t last = option.find_last_not_of(" \t");
    if (first != std::string::npos && option.substr(first, last - first + 1) == "auth") return true;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return false;
}

}  // namespace

std::string digest_md5_hex(const std::string& text) {
  osip_MD5_CTX context;
  osip_MD5Init(&context);
  std::vector<unsigned char> bytes(text.begin(), text.end());
  osip_MD5Update(&context, bytes.data(), static_cast<unsigned>(bytes.size()));
  unsigned char digest[16];
  osip_MD5Final(digest, &context);
  char hex[33];
  // Each call writes two digits plus a terminator; the string is built from the first 32
  // characters only.
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 32);
}

bool parse_digest_challenge(const std::string& header, digest_challenge& challenge) {
  size_t first = header.find_first_not_of(" \t");
  // "Digest" is matched case-insensitively at the first non-blank character.
  if (first == std::string::npos || strncasecmp(header.c_str() + first, "Digest", 6) != 0) return false;
  auto values = parameters(header.substr(first + 6));
  // Reset so fields from an earlier challenge cannot survive into this one.
  challenge = digest_challenge();
  challenge.realm = values["realm"];
  challenge.nonce = values["nonce"];
  challenge.opaque = values["opaque"];
  challenge.algorithm = values["algorithm"];
  challenge.qop_auth = offers_auth(values["qop"]);
  // The values go back into our own header: no control characters.
  for (const std::string* text : {&challenge.realm, &challenge.nonce, &challenge.opaque}) {
    for (char c : *text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
  }
  // A challenge without a nonce cannot be answered.
  return !challenge.nonce.empty();
}

std::string digest_authorization(const digest_challenge& challenge, const std::string& user,
                                 const std::string& password, const std::string& method, const std::string& uri,
                                 unsigned nonce_count, const std::string& cnonce) {
  std::string ha1 = digest_md5_hex(user + ":" + challenge.realm + ":" + password);
  std::string ha2 = digest_md5_hex(method + ":" + uri);
  char nc[9];
  // Eight hexadecimal digits, e.g. count 1 gives "00000001".
  snprintf(nc, sizeof nc, "%08x", nonce_count);
  // With qop auth the response hashes HA1:nonce:nc:cnonce:auth:HA2; without it, only
  // HA1:nonce:HA2.
  std::string response = challenge.qop_auth
                             ? digest_md5_hex(ha1 + ":" + challenge.nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                             : digest_md5_hex(ha1 + ":" + challenge.nonce + ":" + ha2);
  std::string value = "Digest username=\"" + user + "\", realm=\"" + challenge.realm + "\", nonce=\"" +
                      challenge.nonce + "\", uri=\"" + uri + "\", response=\"" + response + "\", algorithm=MD5";
  // nc goes unquoted, as the digest format writes it.
  if (challenge.qop_auth) value += ", cnonce=\"" + cnonce + "\", qop=auth, nc=" + nc;
  if (!challenge.opaque.empty()) value += ", opaque=\"" + challenge.opaque + "\"";
  return value;
}
