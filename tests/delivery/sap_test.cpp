/*
 * Tests the SAP announcer. It covers the SDP text and packet built for each multicast stream, the
 * origin address taken from the settings or from a DHCP lease file, the serial that a rebuild
 * steps, and that the process-wide announcer is not created before a refresh or while SAP is off.
 * The fixture enables multicast on exactly two streams and saves and restores every setting it
 * touches, including removing the sandboxed lease file. A loopback receiver collects what an
 * announcer sends, and sdp and packet build the expected bytes.
 */
#include "delivery/sap.h"

#include "core/config.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The settings the announcer reads, put back afterwards. Two streams
// multicast: group 0 stream 0 and group 3 stream 1.
class sap_test : public testing::Test {
 protected:
  void SetUp() override {
    // All eight groups are copied before any change, so TearDown can restore them whole.
    for (int g = 0; g < 8; ++g) groups_[g] = config.group[g];
    for (int g = 0; g < 8; ++g)
      for (int s = 0; s < 2; ++s) config.group[g].stream[s].multicast_enable = 0;
    stream_config& a = config.group[0].stream[0];
    a.multicast_enable = 1, a.multicast_ip = "238.0.0.1", a.multicast_port = 1234;
    stream_config& b = config.group[3].stream[1];
    b.multicast_enable = 1, b.multicast_ip = "239.1.2.3", b.multicast_port = 5000;
    config.rtp_multicast = 0;
    config.ip = "192.0.2.10";
    config.dhcp_enable = 0;
  }
  void TearDown() override {
    for (int g = 0; g < 8; ++g) config.group[g] = groups_[g];
    config.rtp_multicast = rtp_multicast_;
    config.ip = ip_;
    config.dhcp_enable = dhcp_enable_;
    config.sap_enable = sap_enable_;
    sandbox::remove("/tmp/eth0_dhcp_ip");
  }

 private:
  group_config groups_[8];
  // These defaults run when the fixture is constructed, before SetUp changes the fields.
  uint32_t rtp_multicast_ = config.rtp_multicast;
  std::string ip_ = config.ip.str();
  uint32_t dhcp_enable_ = config.dhcp_enable;
  uint32_t sap_enable_ = config.sap_enable;
};

// The id goes into the o= line, multicast is followed by /255 on the c= line, and the category
// lines carry the fixture's address with dots turned into underscores. The media lines come last.
std::string sdp(uint32_t id, const std::string& session, const std::string& multicast, const std::string& media) {
  return "v=0\r\no=Encoder " + std::to_string(id) + " 1 IN IP4 encoder\r\ns=" + session +
         "\r\nu=http://encoder/\r\nc=IN IP4 " + multicast +
         "/255\r\nt=0 0\r\na=tool:Encoder 1.56\r\na=type:broadcast\r\na=charset:UTF-8\r\n"
         "a=cat:192_0_2_10\r\na=x-plgroup:192_0_2_10\r\n" +
         media;
}

bytes packet(uint16_t hash, const std::string& text) {
  // After the 0x20 and 0 bytes, the hash is written low byte first, followed by the four bytes of
  // the origin address. The payload type string that follows is zero-terminated.
  bytes out = {0x20, 0, uint8_t(hash), uint8_t(hash >> 8), 192, 0, 2, 10};
  const std::string type = "application/sdp";
  out.insert(out.end(), type.begin(), type.end());
  out.push_back(0);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// A UDP socket on 127.0.0.1 taking the announcer's datagrams.
class local_receiver {
 public:
  local_receiver() {
    // The address is bound with port 0, so the kernel picks a free port, which getsockname then
    // reads back.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~local_receiver() { close(fd_); }
  uint16_t port() const { return port_; }
  // Every datagram that arrives within 200 ms of the last one.
  std::vector<bytes> take() {
    std::vector<bytes> out;
    pollfd p{fd_, POLLIN, 0};
    // Gathering stops once 200 ms pass with nothing arriving, so a take after a send returns that
    // send's datagrams.
    while (poll(&p, 1, 200) == 1) {
      bytes b(65536);
      ssize_t n = recv(fd_, b.data(), b.size(), 0);
      if (n < 0) break;
      b.resize(static_cast<size_t>(n));
      out.push_back(b);
    }
    return out;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace

// The first two sends both use serial 100 for stream 0. Group 3 stream 1 is stream index 7
// (3*2+1), so its serial and hash are the base plus 7, and a rebuild moves the base to 101. Group
// 0 stream 1 has multicast off, so packet(1) is empty.
TEST_F(sap_test, first_announcements_use_serial_100_and_each_rebuild_steps_it) {
  local_receiver receiver;
  sap_announcer announcer("127.0.0.1", receiver.port());
  struct round {
    bool rebuild;
    uint32_t serial;
  } rounds[] = {{false, 100}, {false, 100}, {true, 101}};
  for (const round& r : rounds) {
    if (r.rebuild) announcer.request_rebuild();
    announcer.send();
    std::vector<bytes> got = receiver.take();
    ASSERT_EQ(got.size(), 2u) << "only the two multicast streams are announced";
    EXPECT_EQ(got[0],
              packet(uint16_t(r.serial), sdp(r.serial, "GROUP_0_STREAM_0", "238.0.0.1", "m=video 1234 udp mpeg\r\n")));
    EXPECT_EQ(got[1], packet(uint16_t(r.serial + 7),
                             sdp(r.serial + 7, "GROUP_3_STREAM_1", "239.1.2.3", "m=video 5000 udp mpeg\r\n")));
    EXPECT_EQ(announcer.serial(), r.serial + 1);
  }
  EXPECT_EQ(announcer.packet(1).size(), 0u);
}

// rtp_multicast 0 gives the plain UDP MPEG line, and 1 gives payload 33 with its rtpmap. Values 2
// and 3 give no media line while the rest of the text stays. The packet wraps the same text with
// hash 200.
TEST_F(sap_test, media_line_follows_rtp_multicast) {
  struct row {
    uint32_t rtp_multicast;
    std::string media;
  } rows[] = {
      {0, "m=video 1234 udp mpeg\r\n"}, {1, "m=video 1234 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\n"}, {2, ""}, {3, ""}};
  for (const row& r : rows) {
    config.rtp_multicast = r.rtp_multicast;
    EXPECT_EQ(sap_sdp_text(0, 0, 200, "192.0.2.10"), sdp(200, "GROUP_0_STREAM_0", "238.0.0.1", r.media))
        << "rtp_multicast " << r.rtp_multicast;
    kord::shared_buffer built;
    sap_build_packet(built, 0, 0, 200, "192.0.2.10");
    EXPECT_EQ(bytes(built.data(), built.data() + built.size()),
              packet(200, sdp(200, "GROUP_0_STREAM_0", "238.0.0.1", r.media)));
  }
}

// The address is written into the description: anything but an IPv4 address
// leaves the stream unannounced.
TEST_F(sap_test, only_an_ipv4_multicast_ip_is_announced) {
  struct row {
    const char* multicast_ip;
    bool announced;
  } rows[] = {{"238.0.0.1", true},           {"239.255.255.250", true}, {"", false},        {"300.1.1.1", false},
              {"238.0.0.1 a=tool:x", false}, {"group.example", false},  {"238.0.0", false}, {"::1", false}};
  for (const row& r : rows) {
    config.group[0].stream[0].multicast_ip = r.multicast_ip;
    std::string text = sap_sdp_text(0, 0, 100, "192.0.2.10");
    EXPECT_EQ(!text.empty(), r.announced) << r.multicast_ip;
    if (r.announced) {
      EXPECT_NE(text.find(std::string("c=IN IP4 ") + r.multicast_ip + "/255\r\n"), std::string::npos);
    }
    kord::shared_buffer built;
    sap_build_packet(built, 0, 0, 100, "192.0.2.10");
    EXPECT_EQ(built.size() != 0, r.announced) << r.multicast_ip;
  }
}

// With DHCP off, the configured address is used even when a lease exists. With DHCP on, the lease
// address is used after its line ending is cut, unless the file is empty, absent or not an
// address. A configured address that does not parse gives 0.0.0.0.
TEST_F(sap_test, origin_is_the_ethernet_address_or_its_dhcp_lease) {
  struct row {
    const char* ip;
    uint32_t dhcp;
    const char* lease;  // null: no lease file
    const char* origin;
  } rows[] = {{"192.0.2.10", 0, "198.51.100.7\n", "192.0.2.10"},
              {"192.0.2.10", 1, "198.51.100.7\r\n", "198.51.100.7"},
              {"192.0.2.10", 1, "", "192.0.2.10"},
              {"192.0.2.10", 1, nullptr, "192.0.2.10"},
              {"192.0.2.10", 1, "not an address\n", "192.0.2.10"},
              {"bad", 0, nullptr, "0.0.0.0"}};
  for (const row& r : rows) {
    config.ip = r.ip;
    config.dhcp_enable = r.dhcp;
    // The lease is removed first, so a file written by the previous row never carries over.
    sandbox::remove("/tmp/eth0_dhcp_ip");
    if (r.lease) sandbox::write("/tmp/eth0_dhcp_ip", r.lease);
    EXPECT_EQ(sap_origin_address(), r.origin)
        << r.ip << " dhcp " << r.dhcp << " lease " << (r.lease ? r.lease : "none");
  }
}

// In a fresh process (the announcer is process-wide): a send before any
// refresh, and a refresh while SAP is off, create nothing and send nothing.
TEST_F(sap_test, nothing_is_created_before_a_refresh_or_while_sap_is_off) {
  // The threadsafe style runs the block in a re-executed child, so the process-wide announcer
  // starts out absent there. std::_Exit reports the result through the exit code without running
  // destructors.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        config.sap_enable = 1;
        sap_send();
        bool none = sap_announcer::existing() == nullptr;
        config.sap_enable = 0;
        sap_refresh();
        sap_send();
        none = none && sap_announcer::existing() == nullptr;
        std::_Exit(none ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
