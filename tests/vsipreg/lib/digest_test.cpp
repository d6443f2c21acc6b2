/*
 * Checks the SIP digest helpers. parse_digest_challenge reads a challenge value into a
 * digest_challenge. digest_authorization builds the Authorization value from it plus user,
 * password, method, URI, nonce count and cnonce.
 */
#include "sip_digest.h"

#include <gtest/gtest.h>

namespace {

TEST(sip_digest, answers_the_rfc_2617_example) {
  digest_challenge challenge;
  ASSERT_TRUE(parse_digest_challenge(
      "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
      challenge));
  // Nonce count 1 appears as eight hex digits, nc=00000001, and qop=auth is picked from the
  // offered auth,auth-int.
  EXPECT_EQ(digest_authorization(challenge, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", 1, "0a4f113b"),
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
            "uri=\"/dir/index.html\", response=\"6629fae49393a05397450978507c4ef1\", algorithm=MD5, "
            "cnonce=\"0a4f113b\", qop=auth, nc=00000001, opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
}

TEST(sip_digest, challenges_are_read_or_refused) {
  // Accepted: a lowercase scheme and unquoted values, with qop_auth set only when auth itself is
  // offered. Refused: another scheme, a missing nonce, or a CR inside a value.
  struct row {
    const char* header;
    bool digest;
    const char* nonce;
    bool qop_auth;
  } rows[] = {
      {"Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"", true, "n1", true},
      {"digest nonce=n2,realm=r", true, "n2", false},
      {"Digest realm=\"r\", nonce=\"n3\", qop=\"auth-int\"", true, "n3", false},
      {"Basic realm=\"r\"", false, "", false},
      {"Digest realm=\"r\"", false, "", false},
      {"Digest nonce=\"a\rb\"", false, "", false},
  };
  for (const auto& r : rows) {
    digest_challenge challenge;
    EXPECT_EQ(parse_digest_challenge(r.header, challenge), r.digest) << r.header;
    if (!r.digest) continue;
    EXPECT_EQ(challenge.nonce, r.nonce) << r.header;
    EXPECT_EQ(challenge.qop_auth, r.qop_auth) << r.header;
  }
}

TEST(sip_digest, without_qop_the_response_has_no_cnonce) {
  digest_challenge challenge;
  ASSERT_TRUE(parse_digest_challenge("Digest realm=\"r\", nonce=\"n\"", challenge));
  std::string value = digest_authorization(challenge, "u", "p", "REGISTER", "sip:192.0.2.1:5060", 1, "c");
  // Without qop the response is MD5 of HA1:nonce:HA2, where HA1 is MD5 of user:realm:password and
  // HA2 is MD5 of method:uri.
  std::string expected = digest_md5_hex(digest_md5_hex("u:r:p") + ":n:" + digest_md5_hex("REGISTER:sip:192.0.2.1:5060"));
  EXPECT_NE(value.find("response=\"" + expected + "\""), std::string::npos) << value;
  EXPECT_EQ(value.find("cnonce"), std::string::npos) << value;
}

}  // namespace
