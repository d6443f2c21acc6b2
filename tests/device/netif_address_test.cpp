/*
 * Tests for the address text helpers and for reading a MAC by interface name. Some rows pin edge
 * cases of parsing and formatting: leading and trailing whitespace, short input, a part out of
 * range, overflow, and interfaces that are missing or present.
 */
#include <gtest/gtest.h>

#include "device/netif_address.h"

#include <cstdint>
#include <string>

// Every byte becomes two upper-case hex digits joined by colons. The rows cover mixed digits,
// all-ones and all-zero bytes.
TEST(NetifAddress, FormatMacIsUpperCaseHexPairs) {
  struct row {
    uint8_t mac[6];
    const char* text;
  } rows[] = {
      {{0x00, 0x08, 0x08, 0x0a, 0x1b, 0x66}, "00:08:08:0A:1B:66"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "FF:FF:FF:FF:FF:FF"},
      {{0, 0, 0, 0, 0, 0}, "00:00:00:00:00:00"},
  };
  for (const auto& r : rows) EXPECT_EQ(format_mac(r.mac), r.text);
}

TEST(NetifAddress, ParseAndFormatIpv4) {
  struct row {
    const char* text;
    uint32_t value;
    const char* formatted;  // format_ipv4 of the value
  } rows[] = {
      {"192.168.1.20", 0xC0A80114, "192.168.1.20"},
      {"0.0.0.0", 0, "0.0.0.0"},
      {"255.255.255.255", 0xFFFFFFFF, "255.255.255.255"},
      {"10.0.0.1\n", 0x0A000001, "10.0.0.1"},
      {" 8.8.4.4", 0x08080404, "8.8.4.4"},
      {"192.168", 0xC0A80000, "192.168.0.0"},
      {"192.168.x.5", 0xC0A80000, "192.168.0.0"},  // parsing stops at the first bad part
      {"", 0, "0.0.0.0"},
      {"abc", 0, "0.0.0.0"},
      {"1.2.3.256", 0x01020400, "1.2.4.0"},  // an out-of-range part carries as the sum says
      {"1.99999999999999999999.3.4", 0x00FF0304, "0.255.3.4"},  // saturates, no undefined overflow
  };
  for (const auto& r : rows) {
    // The input is printed in quotes so that a failing row with a leading space or a newline stays
    // readable.
    EXPECT_EQ(parse_ipv4(r.text), r.value) << '"' << r.text << '"';
    EXPECT_EQ(format_ipv4(r.value), r.formatted) << '"' << r.text << '"';
  }
}

// An unknown interface gives 0 from both calls. The text output is not written on failure, and
// that also holds for a name too long to be an interface name.
TEST(NetifAddress, MacOfAMissingInterfaceIsNotFound) {
  std::string text = "untouched";
  uint8_t mac[6] = {};
  EXPECT_EQ(get_if_mac(mac, "nosuchif0"), 0);
  EXPECT_EQ(get_mac_text("nosuchif0", text), 0);
  EXPECT_EQ(get_mac_text("an-interface-name-longer-than-fifteen", text), 0);
  EXPECT_EQ(text, "untouched");
}

// Loopback exists but has no hardware address, so the call gives 1 and all-zero bytes.
TEST(NetifAddress, MacOfLoopbackIsAllZero) {
  std::string text;
  ASSERT_EQ(get_mac_text("lo", text), 1);
  EXPECT_EQ(text, "00:00:00:00:00:00");
}
