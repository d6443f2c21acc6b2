// A web server on an ephemeral loopback port over the test "web" folder, with
// the settings at their defaults; tests change settings before start().
#pragma once

#include "core/config.h"
#include "web/web_manager.h"
#include "web_client.h"
#include "web_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

namespace web_test {

class web_server : public testing::Test {
 protected:
  void SetUp() override {
    set_config_defaults();
    root = make_web_root();
  }
  // The manager is destroyed first, so its server stops before the settings go back to defaults.
  void TearDown() override {
    manager.reset();
    set_config_defaults();
  }

  void start(const web_manager_options& given = web_manager_options()) {
    web_manager_options options = given;
    // The caller's web_root is always replaced with the sandbox folder built in SetUp.
    options.web_root = root;
    manager = std::make_unique<web_manager>(options);
    ASSERT_EQ(manager->start(0, 0), 0);
    web_manager::set_current(manager.get());
    // The port actually bound by listener 0 is read back for the clients.
    port = manager->server().port(0);
  }

  // A reply to one request on a fresh connection.
  std::string ask(const std::string& request) {
    client c(port);
    c.send(request);
    // read_response gives "" when no complete reply arrives within its time limit.
    return c.read_response();
  }

  // With no CRLF in the reply, npos makes this the whole reply.
  static std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

  // The nonce of a 401 reply.
  static std::string nonce_of(const std::string& reply) {
    size_t at = reply.find("nonce=\"");
    if (at == std::string::npos) return std::string();
    // 7 is the length of nonce=" and skips to the first character of the value.
    at += 7;
    return reply.substr(at, reply.find('"', at) - at);
  }

  static std::string digest_header(const std::string& nonce, const std::string& uri, const std::string& nc,
                                   const std::string& password = "vomut", const std::string& method = "GET") {
    // HA1 hashes user:realm:password and HA2 hashes method:uri; the response hashes HA1, nonce,
    // nc, the fixed cnonce, "auth" and HA2, so a different password or method yields a response
    // the server should reject.
    std::string ha1 = md5_hex("vomut:zelk:" + password);
    std::string ha2 = md5_hex(method + ":" + uri);
    std::string response = md5_hex(ha1 + ":" + nonce + ":" + nc + ":0a4f113b:auth:" + ha2);
    return "Authorization: Digest username=\"vomut\", realm=\"zelk\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", qop=auth, nc=" + nc + ", cnonce=\"0a4f113b\", response=\"" + response + "\"\r\n";
  }

  static std::string basic_header(const std::string& user_pass) {
    // The encoded text is held in a unique_ptr<char[]>, which frees it with delete[].
    std::unique_ptr<char[]> encoded(base64Encode(user_pass.data(), static_cast<unsigned>(user_pass.size())));
    return "Authorization: Basic " + std::string(encoded.get()) + "\r\n";
  }

  std::string root;
  std::unique_ptr<web_manager> manager;
  int port = 0;
};

}  // namespace web_test

// "a=1&b=2" as parameters (no URL coding in the tests).
inline param_list params_of(const std::string& query) {
  param_list params;
  std::stringstream in(query);
  std::string pair;
  while (std::getline(in, pair, '&')) {
    size_t eq = pair.find('=');
    // A pair without '=' becomes a name with an empty value: "a&b=2" gives ("a","") and ("b","2").
    params.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
  }
  return params;
}

