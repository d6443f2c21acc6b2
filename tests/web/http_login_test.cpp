/*
 * Tests the web server's login rules: which paths skip the form login, which stream paths a TS
 * password locks, HTTP digest checking against issued nonces and their counts, the 401 challenge
 * text and which names a stream URI may take. Results depend on the global config, so the fixture
 * resets it around each test and tests change fields such as the password or a stream URI in
 * place.
 */
#include "core/config.h"
#include "web/http_login.h"
#include "web/web_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

class http_login : public testing::Test {
 protected:
  void SetUp() override { set_config_defaults(); }
  void TearDown() override { set_config_defaults(); }
};

// Computes a client's answer by the HTTP Digest formula with qop=auth, realm zelk and client nonce
// c0ffee, so a test can vary one input to see which one the server checks.
std::string answer(const std::string& password, const std::string& user, const std::string& nonce,
                   const std::string& nc, const std::string& uri, const std::string& method = "GET") {
  std::string ha1 = md5_hex(user + ":zelk:" + password);
  std::string ha2 = md5_hex(method + ":" + uri);
  return md5_hex(ha1 + ":" + nonce + ":" + nc + ":c0ffee:auth:" + ha2);
}

digest_credentials credentials(const std::string& user, const std::string& nonce, const std::string& nc,
                               const std::string& uri, const std::string& response) {
  // The parameters put nc before uri while the struct takes uri before nc.
  return digest_credentials{user, nonce, uri, nc, "c0ffee", "auth", response};
}

TEST_F(http_login, free_paths_follow_suffix_onvif_edge_and_stream_rules) {
  // Gives one stream an FLV URI so the rows can tell an exact match from /live/cam2.
  config.group[3].stream[1].http_flv_uri = "/live/cam";
  struct row {
    const char* path;
    const char* agent;
    bool by_form;
    bool stream_uri;
  } rows[] = {
      {"/index.html", "", true, false},
      {"/a/b.js", "", true, false},
      {"/x.jsx", "", false, false},
      {"/get_sys", "", false, false},
      {"/onvif/device_service", "", true, false},
      {"/onvif/../get_sys", "", false, false},
      {"/", "Mozilla Edge/18", true, false},
      {"/", "curl", false, false},
      {"/0.ts", "", true, true},
      {"/live/cam", "", false, true},
      {"/live/cam2", "", false, false},
      {"/7.pte", "", false, true},
  };
  for (const row& r : rows) {
    // The user agent travels in the request because the root path is free only for some browsers,
    // as the Edge and curl rows show.
    std::string request = "GET " + std::string(r.path) + " HTTP/1.1\r\nUser-Agent: " + r.agent + "\r\n\r\n";
    EXPECT_EQ(path_free_by_form(r.path, request), r.by_form) << r.path << " " << r.agent;
    EXPECT_EQ(path_is_stream_uri(r.path), r.stream_uri) << r.path;
  }
}

TEST_F(http_login, ts_password_locks_only_ts_and_hls_uris) {
  EXPECT_FALSE(path_is_locked_stream("/0.ts"));
  config.httpts_password_enable = 1;
  EXPECT_TRUE(path_is_locked_stream("/0.ts"));
  EXPECT_TRUE(path_is_locked_stream("/15.m3u8"));
  EXPECT_FALSE(path_is_locked_stream("/0.flv"));
  // Segment names such as /0_12.ts stay unlocked, unlike the playlist and the whole-stream TS
  // path.
  EXPECT_FALSE(path_is_locked_stream("/0_12.ts"));
}

TEST_F(http_login, digest_checks_password_user_uri_nonce_and_count) {
  digest_nonces nonces;
  // Rows run in order against one nonce store, so counts carry over: the second row repeats count
  // 1 and is stale, and each later row uses a fresh count so its result comes from the field under
  // test, not from a replay.
  std::string nonce = nonces.issue();
  std::string good = answer("vomut", "vomut", nonce, "00000001", "/get_sys?a=1");
  struct row {
    const char* name;
    digest_credentials given;
    std::string target;
    digest_result expected;
  } rows[] = {
      {"right answer", credentials("vomut", nonce, "00000001", "/get_sys?a=1", good), "/get_sys?a=1",
       digest_result::passed},
      {"same count again is a replay", credentials("vomut", nonce, "00000001", "/get_sys?a=1", good), "/get_sys?a=1",
       digest_result::stale},
      {"next count",
       credentials("vomut", nonce, "00000002", "/get_sys?a=1",
                   answer("vomut", "vomut", nonce, "00000002", "/get_sys?a=1")),
       "/get_sys?a=1", digest_result::passed},
      {"uri of another request",
       credentials("vomut", nonce, "00000003", "/get_sys?a=1",
                   answer("vomut", "vomut", nonce, "00000003", "/get_sys?a=1")),
       "/reboot", digest_result::failed},
      {"another user name",
       credentials("admin", nonce, "00000004", "/x", answer("vomut", "vomut", nonce, "00000004", "/x")), "/x",
       digest_result::failed},
      {"wrong password",
       credentials("vomut", nonce, "00000005", "/x", answer("nope", "vomut", nonce, "00000005", "/x")), "/x",
       digest_result::failed},
      {"nonce never issued",
       credentials("vomut", "abcd", "00000001", "/x", answer("vomut", "vomut", "abcd", "00000001", "/x")), "/x",
       digest_result::stale},
      {"empty response", credentials("vomut", nonce, "00000006", "/x", ""), "/x", digest_result::failed},
  };
  // A nonce never issued counts as stale, not failed, as does a repeated count.
  for (const row& r : rows) EXPECT_EQ(check_digest_response("GET", r.target, r.given, nonces), r.expected) << r.name;
}

TEST_F(http_login, digest_follows_a_changed_password_at_once) {
  digest_nonces nonces;
  std::string nonce = nonces.issue();
  EXPECT_EQ(
      check_digest_response("GET", "/x",
                            credentials("vomut", nonce, "1", "/x", answer("vomut", "vomut", nonce, "1", "/x")), nonces),
      digest_result::passed);
  // The password is read from config at each check, so the old answer fails at once on the same
  // nonce.
  config.html_password = "n3w";
  EXPECT_EQ(
      check_digest_response("GET", "/x",
                            credentials("vomut", nonce, "2", "/x", answer("vomut", "vomut", nonce, "2", "/x")), nonces),
      digest_result::failed);
  EXPECT_EQ(check_digest_response(
                "GET", "/x", credentials("vomut", nonce, "3", "/x", answer("n3w", "vomut", nonce, "3", "/x")), nonces),
            digest_result::passed);
}

TEST_F(http_login, nonces_are_random_and_expire) {
  digest_nonces nonces(std::chrono::seconds(1), 4);
  std::string a = nonces.issue(), b = nonces.issue();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  // Four more issues past the capacity of four push out a and b, the oldest.
  for (int i = 0; i < 4; ++i) nonces.issue();
  EXPECT_EQ(nonces.size(), 4u);
  EXPECT_EQ(nonces.use(a, "1"), digest_nonces::verdict::unknown);  // pushed out by newer ones
  std::string c = nonces.issue();
  // Sleeping past the one-second lifetime turns a nonce never used into unknown.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(nonces.use(c, "1"), digest_nonces::verdict::unknown);
}

TEST_F(http_login, challenge_names_realm_nonce_and_stale) {
  std::string plain = unauthorized_reply("n0nce", false);
  EXPECT_EQ(plain.rfind("HTTP/1.1 401 UNAUTHORIZED\r\n", 0), 0u);
  EXPECT_NE(plain.find("WWW-Authenticate: Digest qop=\"auth\", realm=\"zelk\", nonce=\"n0nce\"\r\n"),
            std::string::npos);
  EXPECT_NE(plain.find("Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"), std::string::npos);
  // Passing true appends stale=TRUE after the nonce, which in the digest scheme tells the client
  // its nonce is out of date rather than its password wrong.
  EXPECT_NE(unauthorized_reply("n0nce", true).find("nonce=\"n0nce\", stale=TRUE\r\n"), std::string::npos);
}

TEST_F(http_login, stream_uris_that_would_free_a_ui_path_are_refused) {
  struct row {
    const char* uri;
    bool allowed;
  } rows[] = {
      {"/0.ts", true},
      {"/live/cam.flv", true},
      {"/debug", false},
      {"/get_sys", false},
      {"/", false},
      {"", false},
      {"live", false},
      {"/onvif/device_service", false},
      {"/a/../get_sys", false},
      {"/a b", false},
      {"/a?user=1", false},
      {"/a\\b", false},
      {"/set_output", false},
      {"/up_progress", false},
      {"/threads2", true},
  };
  // Refused are names a UI route or the ONVIF service uses, the root, empty or relative names,
  // traversal, spaces, queries and backslashes; ordinary stream names such as /0.ts pass.
  for (const row& r : rows) EXPECT_EQ(stream_uri_allowed(r.uri), r.allowed) << r.uri;
}

}  // namespace
