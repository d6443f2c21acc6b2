// Address helpers of the network services.
#pragma once

#include <cstdint>
#include <string>

// "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X" of six bytes.
std::string format_mac(const uint8_t mac[6]);
// SIOCGIFHWADDR of the interface; 1, or 0 with a message.
int get_if_mac(uint8_t mac[6], const char* ifname);
// get_if_mac then format_mac; 0 when the interface cannot be queried.
int get_mac_text(const char* ifname, std::string& text);
