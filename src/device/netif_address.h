// Address helpers of the network services.
#pragma once

#include "core/utilities.h"  // format_mac

#include <cstdint>
#include <string>

// SIOCGIFHWADDR of the interface; 1, or 0 with a message.
int get_if_mac(uint8_t mac[6], const char* ifname);
// get_if_mac then format_mac; 0 when the interface cannot be queried.
int get_mac_text(const char* ifname, std::string& text);
// Dotted "a.b.c.d" to the host-order value a<<24 | b<<16 | c<<8 | d; parts that
// do not parse count as 0, and so do all parts after them.
uint32_t parse_ipv4(const std::string& text);
// Host-order value to dotted "a.b.c.d".
std::string format_ipv4(uint32_t value);

struct in_addr;

// SIOCGIFADDR, SIOCGIFNETMASK, SIOCGIFBRDADDR of the interface, in network byte
// order; 1, or 0 (the mask and broadcast queries with a message).
int get_if_address(in_addr& address, const char* ifname);
int get_if_netmask(in_addr& mask, const char* ifname);
int get_if_broadcast(in_addr& address, const char* ifname);
// The gateway field of the first "/proc/net/route" line naming the interface;
// 1 when the file could be read (gateway unchanged without a match), else 0.
int get_route_gateway(uint32_t& gateway, const char* ifname);
// The ethtool link state (1 up, 0 down or unknown), printed.
int get_link_status(const char* ifname);
// "%d.%d.%d.%d" with the lowest byte of the value first.
std::string format_ipv4_low_first(uint32_t value);
// "a.b.c.1" of the network-order address a.b.c.d.
std::string derive_gateway(uint32_t network_order_address);
// derive_gateway of the interface's address, "0.0.0.0" when it has none.
std::string guess_gateway(const char* ifname);
// Numeric IPv4 text of a host name; "" when the lookup fails.
std::string resolve_host(const char* name);
// POSIX zone text "ABC<-time_zone>\n" of the `time_zone` setting (8 gives "ABC-8\n").
std::string format_tz();
std::string format_tz(int time_zone);
