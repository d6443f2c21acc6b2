// WS-Discovery: which datagrams draw an answer, the ProbeMatches text, and the
// live thread answering over UDP with its copies, its cap and its rebind.
#include "web/onvif/discover.h"

#include "core/config.h"
#include "web/onvif/xml_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A Probe as the npm onvif client writes it (default namespace, urn:uuid id).
std::string npm_probe(const std::string& id, const std::string& types = "<Types>dn:NetworkVideoTransmitter</Types>",
                      const std::string& scopes = "<Scopes />") {
  // Builds a Probe with default namespaces. Types and Scopes are spliced in as given, so a case
  // can drop them or replace them.
  return "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><Header>"
         "<wsa:MessageID xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">" +
         id +
         "</wsa:MessageID><wsa:To xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">"
         "urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
         "<wsa:Action xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">"
         "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action></Header><Body>"
         "<Probe xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\">" +
         types + scopes + "</Probe></Body></Envelope>";
}

// wsdd's messages: a Probe for wsdp:Device, and a Hello.
std::string wsd_message(const char* action, const std::string& body) {
  // Builds a prefixed-namespace message with a fixed MessageID and the given Action suffix and
  // body.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
         "xmlns:wsdp=\"http://schemas.xmlsoap.org/ws/2006/02/devprof\"><soap:Header>"
         "<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To><wsa:Action>"
         "http://schemas.xmlsoap.org/ws/2005/04/discovery/" +
         std::string(action) + "</wsa:Action><wsa:MessageID>urn:uuid:0b0c</wsa:MessageID></soap:Header><soap:Body>" +
         body + "</soap:Body></soap:Envelope>";
}

// read_probe must return true only for a Probe whose types and scopes all fit the device. On true
// it writes the request's MessageID into got. Scope matching ignores case in the authority, but
// each scope must match whole path segments and use the default MatchBy. Other actions, bodies, or
// a bad MessageID are refused.
TEST(discover, answers_only_probes_for_what_the_device_is) {
  const std::string id = "urn:uuid:6f1c8a52-0000-4000-8000-000000000001";
  const struct {
    const char* what;
    std::string datagram;
    bool answer;
  } cases[] = {
      {"npm onvif Probe", npm_probe(id), true},
      {"no Types", npm_probe(id, ""), true},
      {"ONVIF Device", npm_probe(id, "<Types xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">tds:Device</Types>"),
       true},
      {"undeclared prefix of NetworkVideoTransmitter", npm_probe(id, "<Types>x:NetworkVideoTransmitter</Types>"), true},
      {"a matching scope", npm_probe(id, "", "<Scopes>onvif://WWW.onvif.org/type onvif://www.onvif.org/name/Vantorix/</Scopes>"),
       true},
      {"a scope of another device", npm_probe(id, "", "<Scopes>onvif://www.onvif.org/name/Other</Scopes>"), false},
      {"a scope only partly ours", npm_probe(id, "", "<Scopes>onvif://www.onvif.org/type/video</Scopes>"), false},
      {"another MatchBy",
       npm_probe(id, "", "<Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0\">"
                         "onvif://www.onvif.org/type</Scopes>"),
       false},
      {"a type we are not too", npm_probe(id, "<Types>dn:NetworkVideoTransmitter dn:Other</Types>"), false},
      {"wsdd Probe for wsdp:Device", wsd_message("Probe", "<wsd:Probe><wsd:Types>wsdp:Device</wsd:Types></wsd:Probe>"),
       false},
      {"Hello", wsd_message("Hello", "<wsd:Hello><wsd:EndpointReference/></wsd:Hello>"), false},
      {"Bye", wsd_message("Bye", "<wsd:Bye><wsd:EndpointReference/></wsd:Bye>"), false},
      {"Resolve", wsd_message("Resolve", "<wsd:Resolve/>"), false},
      {"Probe action on a ProbeMatches body",
       wsd_message("Probe", "<wsd:ProbeMatches/>"), false},
      {"a MessageID of 257 characters", npm_probe("urn:uuid:" + std::string(248, 'a')), false},
      {"bytes that are no UTF-8 in the MessageID", npm_probe("urn:uuid:6f1c\xFF\xFE-0001"), false},
      {"a control character in the MessageID", npm_probe("urn:uuid:6f1c\x02-0001"), false},
      {"text with uuid:", "<a>uuid:1234</a>", false},
      {"not XML", "uuid:1234</", false},
  };
  for (const auto& c : cases) {
    std::string got;
    EXPECT_EQ(read_probe(c.datagram, got), c.answer) << c.what;
    if (c.answer) {
      EXPECT_EQ(got, id) << c.what;
    }
  }
  std::string got;
  // 9 + 247 = 256 characters, one less than the refused 257-character MessageID.
  EXPECT_TRUE(read_probe(npm_probe("urn:uuid:" + std::string(247, 'a')), got));
}

TEST(discover, probe_matches_text_and_endpoint_from_mac) {
  std::string endpoint = discovery_endpoint("00:1A:2B:3C:4D:5E", false);
  // The MAC is lowercased into the endpoint address. The boolean picks a different fourth group
  // (b8ea or b89a), and the live test expects b89a on the Wi-Fi replies.
  EXPECT_EQ(endpoint, "urn:uuid:99e68065-39b6-cd88-b8ea-001a:2b:3c:4d:5e");
  EXPECT_EQ(discovery_endpoint("00:1A:2B:3C:4D:5E", true), "urn:uuid:99e68065-39b6-cd88-b89a-001a:2b:3c:4d:5e");
  // The RelatesTo value is XML-escaped, so a < in the request's MessageID comes back as &lt;.
  EXPECT_EQ(
      probe_matches_message("urn:uuid:fresh", "urn:uuid:a<b", endpoint, "192.0.2.10"),
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><SOAP-ENV:Envelope xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\" "
      "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
      "xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
      "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\"><SOAP-ENV:Header>"
      "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action>"
      "<wsa:MessageID>urn:uuid:fresh</wsa:MessageID><wsa:RelatesTo>urn:uuid:a&lt;b</wsa:RelatesTo>"
      "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To></SOAP-ENV:Header>"
      "<SOAP-ENV:Body><wsdd:ProbeMatches><wsdd:ProbeMatch><wsa:EndpointReference>"
      "<wsa:Address>urn:uuid:99e68065-39b6-cd88-b8ea-001a:2b:3c:4d:5e</wsa:Address></wsa:EndpointReference>"
      "<wsdd:Types>tdn:NetworkVideoTransmitter</wsdd:Types><wsdd:Scopes>onvif://www.onvif.org/type/video_encoder "
      "onvif://www.onvif.org/type/audio_encoder onvif://www.onvif.org/location/city/sz "
      "onvif://www.onvif.org/hardware/Vantorix onvif://www.onvif.org/name/Vantorix</wsdd:Scopes>"
      "<wsdd:XAddrs>http://192.0.2.10/onvif/device_service</wsdd:XAddrs><wsdd:MetadataVersion>10"
      "</wsdd:MetadataVersion></wsdd:ProbeMatch></wsdd:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>");
  std::string a = new_message_id(), b = new_message_id();
  EXPECT_NE(a, b);
  // 9 prefix characters plus a 36-character UUID.
  EXPECT_EQ(a.size(), 45u);
  EXPECT_EQ(a.compare(0, 9, "urn:uuid:"), 0);
}

TEST(discover, budget_allows_twenty_sends_in_any_second) {
  send_budget budget;
  // The budget should grant 20 sends in each of two consecutive seconds when tried every 1 ms.
  auto start = std::chrono::steady_clock::time_point{} + 100s;
  int first_second = 0, second_second = 0;
  for (int i = 0; i < 1000; ++i)
    if (budget.take(start + i * 1ms)) ++first_second;
  for (int i = 1000; i < 2000; ++i)
    if (budget.take(start + i * 1ms)) ++second_second;
  EXPECT_EQ(first_second, 20);
  EXPECT_EQ(second_second, 20);
}

// A UDP socket on loopback that collects the device's answers.
class prober {
 public:
  // Binds loopback port 0, so replies sent back to the sender's port land here.
  prober() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~prober() { close(fd_); }
  void send(const std::string& text, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Datagrams arriving within the wait, or as soon as `enough` have come.
  std::vector<std::string> receive(std::chrono::milliseconds wait, size_t enough = SIZE_MAX) {
    std::vector<std::string> got;
    auto until = std::chrono::steady_clock::now() + wait;
    while (got.size() < enough) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[8192];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) got.emplace_back(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// Binds port 0 to learn a free port and then closes it. The port is free at that moment only.
int free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  close(fd);
  return ntohs(local.sin_port);
}

// Returns the text after the first open up to the next close. It gives an empty string if open is
// missing, and the rest of the text if close is missing.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  size_t at = text.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return text.substr(at, text.find(close, at) - at);
}

class discover_live : public testing::Test {
 protected:
  void SetUp() override {
    set_config_defaults();
    config.mac = "00:1A:2B:3C:4D:5E";
    port = free_udp_port();
    discover_options options;
    options.port = port;
    // Both interface names are lo, so replies for eth0 and Wi-Fi reach the loopback prober. The
    // Wi-Fi address is read from the member, so a test can change it.
    options.eth0_ifname = "lo";
    options.eth0_address = [] { return std::string("192.0.2.10"); };
    options.wifi_address = [this] { return wifi; };
    options.wifi_ifname = [] { return std::string("lo"); };
    // A short rebind pause lets the rebind test finish quickly.
    options.rebind_pause = 20ms;
    device = std::make_unique<discover>(options);
    device->start();
    device->start();  // a second start starts nothing
    ASSERT_TRUE(wait_serving());
  }
  void TearDown() override {
    device.reset();
    set_config_defaults();
  }
  // Polls serving every 5 ms for up to 5 s.
  bool wait_serving() {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!device->serving())
      if (std::chrono::steady_clock::now() > until) return false;
      else std::this_thread::sleep_for(5ms);
    return true;
  }

  int port = 0;
  std::string wifi = "198.51.100.7";
  std::unique_ptr<discover> device;
  prober peer;
};

TEST_F(discover_live, three_copies_per_interface_relating_to_the_probe) {
  // Neither the empty datagram nor the one with invalid UTF-8 may draw a reply, so the six that
  // follow all relate to the X probe.
  peer.send("", port);  // an empty datagram changes nothing
  peer.send(npm_probe("urn:uuid:\xFF\xFE"), port);  // no UTF-8: no answer
  peer.send(npm_probe("urn:uuid:X"), port);
  std::vector<std::string> got = peer.receive(5000ms, 6);
  // A further 200 ms catches any extra reply beyond the six expected.
  for (const std::string& more : peer.receive(200ms)) got.push_back(more);
  ASSERT_EQ(got.size(), 6u);
  std::vector<std::string> ids;
  for (size_t i = 0; i < got.size(); ++i) {
    xml_document reply;
    EXPECT_TRUE(reply.parse(got[i])) << reply.error();
    EXPECT_EQ(between(got[i], "<wsa:RelatesTo>", "<"), "urn:uuid:X");
    // The first three replies carry the eth0 address and endpoint, and the last three carry
    // Wi-Fi's.
    EXPECT_EQ(between(got[i], "<wsdd:XAddrs>", "<"),
              i < 3 ? "http://192.0.2.10/onvif/device_service" : "http://198.51.100.7/onvif/device_service");
    EXPECT_EQ(between(got[i], "<wsa:Address>", "<"),
              i < 3 ? "urn:uuid:99e68065-39b6-cd88-b8ea-001a:2b:3c:4d:5e"
                    : "urn:uuid:99e68065-39b6-cd88-b89a-001a:2b:3c:4d:5e");
    ids.push_back(between(got[i], "<wsa:MessageID>", "<"));
  }
  EXPECT_EQ(ids[0], ids[2]);  // copies of one reply
  EXPECT_NE(ids[0], ids[3]);  // the Wi-Fi reply is another message

  peer.send(npm_probe("urn:uuid:X"), port);
  // A second probe with an already-seen MessageID gets no reply.
  EXPECT_TRUE(peer.receive(300ms).empty()) << "the same MessageID within 10 s";

  wifi = "0.0.0.0";
  device->stop();
  ASSERT_TRUE(wait_serving());
  peer.send(npm_probe("urn:uuid:Y"), port);
  got = peer.receive(5000ms, 3);
  for (const std::string& more : peer.receive(200ms)) got.push_back(more);
  EXPECT_EQ(got.size(), 3u) << "after a rebind, without Wi-Fi";
}

TEST_F(discover_live, a_flood_of_probes_draws_at_most_the_cap) {
  auto start = std::chrono::steady_clock::now();
  // Sends 1000 distinct probes about 1 ms apart, so duplicate suppression does not reduce the
  // replies.
  for (int i = 0; i < 1000; ++i) {
    peer.send(npm_probe("urn:uuid:flood-" + std::to_string(i)), port);
    std::this_thread::sleep_until(start + i * 1ms);
  }
  std::vector<std::string> got = peer.receive(200ms);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // At least one probe's three copies must come back.
  EXPECT_GE(got.size(), 3u);
  // The cap is 20 per started second. A run of 1.3 s allows 40.
  EXPECT_LE(got.size(), 20u * (static_cast<size_t>(seconds) + 1)) << seconds << " s";
  // Every datagram counted as sent must arrive, so nothing is lost on loopback.
  EXPECT_EQ(device->datagrams_sent(), got.size());
}

}  // namespace
