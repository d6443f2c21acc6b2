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
