// HTTP digest authentication (RFC 2617) as a SIP client answers a 401.
#pragma once

#include <string>

struct digest_challenge {
  std::string realm;
  std::string nonce;
  std::string opaque;
  std::string algorithm;
  bool qop_auth = false;  // the server offered qop "auth"
};

// MD5 as 32 lower-case hexadecimal digits.
std::string digest_md5_hex(const std::string& text);

// Fills the challenge from a WWW-Authenticate value ("Digest realm=..., ...");
// false when it is not a digest challenge with a nonce.
bool parse_digest_challenge(const std::string& header, digest_challenge& challenge);

// The Authorization value answering the challenge for one request.
std::string digest_authorization(const digest_challenge& challenge, const std::string& user,
                                 const std::string& password, const std::string& method, const std::string& uri,
                                 unsigned nonce_count, const std::string& cnonce);
