// Checks for settings and outside texts that become command arguments: every
// network command refuses a value that fails here (the UI handlers use them too).
#pragma once

#include <string>

// Dotted IPv4 address "a.b.c.d" as inet_pton accepts it.
bool is_valid_ipv4(const std::string& text);
// Six pairs of hex digits separated by ':'.
bool is_valid_mac(const std::string& text);
// At most 127 characters of dot-separated labels of 1 to 63 letters, digits,
// '-' and '_', no label starting or ending with '-' (RFC 1123, plus the '_' of
// the default "Encoder_<id>").
bool is_valid_hostname(const std::string& text);
// An NTP server: a host name or a dotted IPv4 address by the rules above.
bool is_valid_ntp_server(const std::string& text);
