// Reachability of a publishing target: the RTMP publishing thread waits until a
// TCP connection to the server of its RTMP or RTSP URL can be opened.
#pragma once

#include <string>

// Host and port of an "rtmp://", "rtmps://", "rtmpt://" (port 1935 by default) or
// "rtsp://" (554) URL, without any user part. False when the URL names none.
bool parse_push_target(const std::string& url, std::string& host, int& port);

// Resolves the URL's host and opens (then closes) one TCP connection to it,
// waiting at most probe_connect_timeout_ms. No start-up or 4G gating.
constexpr int probe_connect_timeout_ms = 3000;
bool probe_tcp_target(const std::string& url);

// probe_tcp_target, but false at once for a null or empty URL, during the first
// 15 seconds after start-up, and while the 4G modem is present and enabled but
// not connected.
bool probe_push_target(const char* url);

// The 4G link state used by probe_push_target (the modem service installs it);
// without one the link counts as connected.
using modem_link_query = bool (*)();
void set_modem_link_query(modem_link_query query);
