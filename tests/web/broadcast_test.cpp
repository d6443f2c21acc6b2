/*
 * Tests the LAN device-search service: the fixed-size search record's byte layout, the rules for
 * accepting a new address, and the reply rate limit. It also tests set_address, which must match
 * the device's own identity, save the config and only then call the reboot hook. The
 * address_setting fixture resets config defaults before and after each test and counts reboots
 * through the options hook instead of rebooting. The last test starts the real service on a
 * loopback port and checks which datagrams draw replies.
 */
#include "web/broadcast.h"

#include "core/config.h"
#include "device/netif_address.h"
#include "platform/platform.h"
#include "sandbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Reads a 32-bit little-endian word, the byte order the record uses.
uint32_t word_at(const uint8_t* data, size_t offset) {
  return uint32_t(data[offset]) | uint32_t(data[offset + 1]) << 8 | uint32_t(data[offset + 2]) << 16 |
         uint32_t(data[offset + 3]) << 24;
}

TEST(device_search, record_packing_puts_fields_at_their_offsets) {
  device_search_record r;
  r.command = 101;
  r.device_id = 0x1234;
  r.reply_tag = 301;
  r.ip = parse_ipv4("192.0.2.10");
  r.netmask = parse_ipv4("255.255.255.0");
  r.gateway = parse_ipv4("192.0.2.1");
  r.new_ip = 7;
  r.new_netmask = 8;
  r.new_gateway = 9;
  r.http_port = 8080;
  r.rtsp_port = 554;
  const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xfe};
  std::memcpy(r.mac, mac, 6);
  uint8_t out[device_search_record_size];
  // Filling the buffer with 0xee first proves that pack writes the zero padding rather than
  // leaving it untouched.
  std::memset(out, 0xee, sizeof out);
  pack_search_record(r, out);
  struct row {
    size_t offset;
    uint32_t value;
  } rows[] = {{0, 101},       {4, 0x1234},     {8, 301},     {12, 0xc000020a}, {16, 0xffffff00}, {20, 0xc0000201},
              {24, 7},        {28, 8},         {32, 9},      {36, 8080},       {40, 554}};
  for (const row& w : rows) EXPECT_EQ(word_at(out, w.offset), w.value) << w.offset;
  EXPECT_EQ(out[12], 0x0a);  // little-endian: the last octet first
  EXPECT_EQ(std::memcmp(out + 44, mac, 6), 0);
  // After the MAC at 44..49, every remaining byte must be zero.
  for (size_t i = 50; i < device_search_record_size; ++i) ASSERT_EQ(out[i], 0) << i;

  device_search_record back;
  ASSERT_TRUE(unpack_search_record(out, sizeof out, back));
  EXPECT_EQ(back.rtsp_port, 554u);
  EXPECT_EQ(std::memcmp(back.mac, mac, 6), 0);
  // unpack accepts only the exact record length. Empty input and lengths one short or one long are
  // refused.
  for (size_t length : {0, 183, 185}) EXPECT_FALSE(unpack_search_record(out, length, back)) << length;
}

TEST(device_search, address_sanity_table) {
  struct row {
    const char *ip, *mask, *gw;
    bool sane;
  } rows[] = {
      {"192.0.2.20", "255.255.255.0", "192.0.2.1", true},
      {"10.1.2.3", "255.0.0.0", "0.0.0.0", true},
      {"192.0.2.21", "255.255.255.252", "192.0.2.22", true},
      {"0.0.0.0", "255.255.255.0", "0.0.0.0", false},
      {"255.255.255.255", "255.255.255.0", "0.0.0.0", false},
      {"127.0.0.5", "255.0.0.0", "0.0.0.0", false},
      {"224.0.0.5", "255.255.255.0", "0.0.0.0", false},
      {"240.1.1.1", "255.255.255.0", "0.0.0.0", false},
      {"192.0.2.20", "255.0.255.0", "0.0.0.0", false},
      {"192.0.2.20", "255.255.255.254", "0.0.0.0", false},
      {"192.0.2.20", "254.0.0.0", "0.0.0.0", false},
      {"192.0.2.0", "255.255.255.0", "0.0.0.0", false},
      {"192.0.2.255", "255.255.255.0", "0.0.0.0", false},
      {"192.0.2.20", "255.255.255.0", "192.0.3.1", false},
      {"192.0.2.20", "255.255.255.0", "192.0.2.20", false},
      {"192.0.2.20", "255.255.255.0", "192.0.2.255", false},
  };
  for (const row& r : rows) {
    std::string reason;
    EXPECT_EQ(address_settings_sane(parse_ipv4(r.ip), parse_ipv4(r.mask), parse_ipv4(r.gw), reason), r.sane)
        << r.ip << " " << r.mask << " " << r.gw;
    EXPECT_EQ(reason.empty(), r.sane);
  }
}

TEST(device_search, at_most_ten_replies_a_second) {
  reply_rate_limit limit;
  auto t0 = std::chrono::steady_clock::now();
  int allowed = 0;
  // Fifty tries 10 ms apart span 490 ms, and only ten get through. A try at 1001 ms is allowed
  // again.
  for (int i = 0; i < 50; ++i) allowed += limit.allow(t0 + std::chrono::milliseconds(i * 10)) ? 1 : 0;
  EXPECT_EQ(allowed, 10);
  EXPECT_TRUE(limit.allow(t0 + std::chrono::milliseconds(1001)));
}

class address_setting : public testing::Test {
 protected:
  void SetUp() override {
    set_config_defaults();
    config.ip = "192.0.2.10";
    config.netmask = "255.255.255.0";
    config.gateway = "192.0.2.1";
    config.mac = "00:1A:2B:3C:4D:5E";
    config.device_id = 77;
    options.reboot = [this] { ++reboots; };
  }
  void TearDown() override { set_config_defaults(); }
  device_search_record request(const char* ip, const char* mask, const char* gw) {
    // Starting from the device's own record makes MAC, device id and IP match the config. The
    // request's gateway field is left arbitrary on purpose.
    device_search_record r = own_search_record();
    r.command = set_address_request;
    r.gateway = 12345;  // not compared
    r.new_ip = parse_ipv4(ip);
    r.new_netmask = parse_ipv4(mask);
    r.new_gateway = parse_ipv4(gw);
    return r;
  }
  broadcast_options options;
  int reboots = 0;
};

TEST_F(address_setting, matching_sane_change_is_saved_then_rebooted) {
  broadcast service(options);
  EXPECT_TRUE(service.set_address(request("192.0.2.20", "255.255.255.0", "192.0.2.1"), "192.0.2.1:40000"));
  EXPECT_EQ(reboots, 1);
  EXPECT_EQ(config.ip.str(), "192.0.2.20");
  // The save must reach enc.ini before the reboot hook runs.
  EXPECT_NE(sandbox::read("/enc/enc.ini").find("ip:192.0.2.20\n"), std::string::npos);
}

TEST_F(address_setting, mismatched_unchanged_or_insane_requests_change_nothing) {
  broadcast service(options);
  device_search_record wrong_mac = request("192.0.2.20", "255.255.255.0", "192.0.2.1");
  wrong_mac.mac[5] ^= 1;
  device_search_record wrong_id = request("192.0.2.20", "255.255.255.0", "192.0.2.1");
  wrong_id.device_id += 1;
  device_search_record wrong_ip = request("192.0.2.20", "255.255.255.0", "192.0.2.1");
  wrong_ip.ip += 1;
  // Cases refused: wrong MAC, id or current IP; a new address equal to the current one; a loopback
  // address; and a gateway outside the new subnet.
  for (const device_search_record& r :
       {wrong_mac, wrong_id, wrong_ip, request("192.0.2.10", "255.255.255.0", "192.0.2.1"),
        request("127.0.0.1", "255.0.0.0", "0.0.0.0"), request("192.0.2.20", "255.255.255.0", "10.0.0.1")})
    EXPECT_FALSE(service.set_address(r, "peer"));
  EXPECT_EQ(reboots, 0);
  EXPECT_EQ(config.ip.str(), "192.0.2.10");
}

TEST_F(address_setting, failed_save_keeps_the_old_values_and_does_not_reboot) {
  sandbox::remove("/enc/enc.ini");
  ASSERT_EQ(mkdir(platform::map_path("/enc/enc.ini.tmp").c_str(), 0755), 0);  // the temporary file cannot be made
  broadcast service(options);
  EXPECT_FALSE(service.set_address(request("192.0.2.20", "255.255.255.0", "192.0.2.1"), "peer"));
  // The directory is removed before the checks, so a failed assertion does not leave later tests
  // unable to save.
  rmdir(platform::map_path("/enc/enc.ini.tmp").c_str());
  EXPECT_EQ(reboots, 0);
  EXPECT_EQ(config.ip.str(), "192.0.2.10");
}

TEST_F(address_setting, search_on_loopback_is_answered_twice) {
  // Port 0 binds an ephemeral port, and bound_port is polled for up to 200 × 10 ms.
  options.port = 0;
  options.reply_broadcast = INADDR_LOOPBACK;  // no LAN broadcast from a test
  broadcast service(options);
  service.start();
  for (int i = 0; i < 200 && service.bound_port() == 0; ++i) usleep(10000);
  ASSERT_NE(service.bound_port(), 0);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(service.bound_port());
  // Only the first byte is set: 100 is the low byte of the search command word, and replies carry
  // 101. Of the four lengths sent, only the full record size is expected to draw replies, and two
  // replies arrive for it.
  uint8_t search[device_search_record_size + 1] = {100};
  for (size_t length : {size_t{0}, size_t{183}, size_t{185}, device_search_record_size})
    sendto(fd, search, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  timeval wait{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  uint8_t reply[4096];
  for (int i = 0; i < 2; ++i) {
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    ASSERT_EQ(n, 184);
    EXPECT_EQ(word_at(reply, 0), 101u);
    EXPECT_EQ(word_at(reply, 4), 77u);
    EXPECT_EQ(word_at(reply, 12), 0xc000020au);
  }
  timeval brief{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
  // With a 200 ms timeout, recv returns -1 when no third reply comes.
  EXPECT_LT(recv(fd, reply, sizeof reply, 0), 0);  // nothing for the other sizes
  close(fd);
}

}  // namespace
