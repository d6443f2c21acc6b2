/*
 * Tests the push-target helpers against local sockets. parse_push_target splits an RTMP or RTSP
 * URL into host and port. probe_tcp_target tries a TCP connection to that server.
 * probe_push_target first rejects a missing URL and checks the 4G link settings, then probes. The
 * probes use a local silent_server and a closed local port, so the only name lookup is one under
 * the reserved .invalid domain, which must fail.
 */
#include "device/push_target.h"

#include "core/config.h"
#include "delivery/media_fixture.h"

#include <gtest/gtest.h>

#include <string>

using namespace output_test;

// Each row is a URL and the expected outcome. The scheme match ignores case, as the RTSP row
// shows. User info is skipped up to the last '@' (the u:p@ss@ row), and an IPv6 host loses its
// brackets. A missing port becomes 554 for rtsp and 1935 for the rtmp family. A port of 0 or above
// 65535, an empty host, another scheme or an empty string is rejected.
TEST(push_target, parse_finds_the_server_of_rtmp_and_rtsp_urls) {
  struct parse_case {
    const char* url;
    bool found;
    const char* host;
    int port;
  };
  const parse_case cases[] = {
      {"rtmp://user:pw@media.example:1936/live/key", true, "media.example", 1936},
      {"rtsp://cam.example/stream", true, "cam.example", 554},
      {"RTSP://cam.example:8554", true, "cam.example", 8554},
      {"rtmps://media.example/app", true, "media.example", 1935},
      {"rtmpt://media.example/app", true, "media.example", 1935},
      {"rtmp://u:p@ss@media.example/app", true, "media.example", 1935},
      {"rtmp://[::1]:1940/app", true, "::1", 1940},
      {"rtmp://127.0.0.1/lives1", true, "127.0.0.1", 1935},
      {"http://media.example/live", false, "", 0},
      {"rtmp:///live", false, "", 0},
      {"rtmp://media.example:0/live", false, "", 0},
      {"rtmp://media.example:70000/live", false, "", 0},
      {"", false, "", 0},
  };
  // ASSERT stops the test at the first wrong found flag, because host and port are only compared
  // for rows that should parse.
  for (const parse_case& c : cases) {
    std::string host;
    int port = 0;
    ASSERT_EQ(parse_push_target(c.url, host, port), c.found) << c.url;
    if (!c.found) continue;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
  }
}

// The listening URL points at silent_server's port and the refusing one at a port nothing listens
// on. An srt URL fails even on the listening port because that scheme does not parse. An
// unresolvable host also fails.
TEST(push_target, probe_succeeds_only_when_the_server_accepts_a_connection) {
  silent_server server;
  std::string listening = "rtmp://u:p@127.0.0.1:" + std::to_string(server.port()) + "/live/x";
  std::string refusing = "rtsp://127.0.0.1:" + std::to_string(closed_local_port()) + "/x";
  EXPECT_TRUE(probe_tcp_target(listening));
  EXPECT_FALSE(probe_tcp_target(refusing));
  EXPECT_FALSE(probe_tcp_target("srt://127.0.0.1:" + std::to_string(server.port())));
  EXPECT_FALSE(probe_tcp_target("rtmp://no-such-host.invalid/live"));
}

// A null or empty URL fails before any connection is tried. Then, with the 4G device marked
// present and enabled, a link query that reports no link makes the probe fail even though the
// local server is listening.
TEST(push_target, probe_is_false_at_once_without_a_url_or_without_the_4g_link) {
  silent_server server;
  std::string listening = "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/x";
  EXPECT_FALSE(probe_push_target(nullptr));
  EXPECT_FALSE(probe_push_target(""));
  setting_scope<uint32_t> present(config.g4_dev_exist, 1);
  setting_scope<uint32_t> enabled(config.g4_enable, 1);
  set_modem_link_query([] { return false; });
  EXPECT_FALSE(probe_push_target(listening.c_str()));
  // The modem link query is process-wide, so it is cleared here to keep later tests from seeing
  // the stub.
  set_modem_link_query(nullptr);
}
