// Name to numeric IPv4 address.
#pragma once

#include <string>

// The numeric IPv4 text of a host name (IPv4 stream-socket lookup, the first
// address that converts); "" when the lookup fails.
std::string resolve_host(const std::string& name);
