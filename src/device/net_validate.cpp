/*
 * Syntax checks for IPv4 addresses, MAC addresses, host names and NTP servers. Each check only
 * inspects the text and returns a bool.
 */
#include "device/net_validate.h"

#include <arpa/inet.h>

#include <cctype>

bool is_valid_ipv4(const std::string& text) {
  in_addr address{};
  // The length test rejects long text before inet_pton runs; INET_ADDRSTRLEN is 16, so at most 15
  // characters pass.
  return text.size() < INET_ADDRSTRLEN && inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool is_valid_mac(const std::string& text) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Positions 2, 5, 8, 11 and 14 must be ':' and every other position a hex digit, in either
    // case.
    if (i % 3 == 2 ? c != ':' : !std::isxdigit(c)) return false;
  }
  return true;
}

namespace {

bool is_label(const std::string& label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char ch : label) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

bool is_valid_hostname(const std::string& text) {
  if (text.empty() || text.size() > 127) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    // A leading, trailing or doubled dot yields an empty label, which is_label refuses, so "a."
    // and "a..b" fail.
    if (!is_label(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start))) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

bool is_valid_ntp_server(const std::string& text) { return is_valid_ipv4(text) || is_valid_hostname(text); }
