// The SIP agent against a scripted platform on the loopback: registration
// with digest, keepalives, Catalog, calls, and the requests it must answer.
#include "fake_platform.h"
#include "gb_texts.h"
#include "sip_digest.h"
#include "tiny_sip.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

const char platform_id[] = "34020000002000000001";
const char device_id[] = "34020000001320000001";
const char password[] = "12345678";
// A digest challenge with qop auth and an opaque value; %s takes the nonce.
const char challenge[] = "WWW-Authenticate: Digest realm=\"3402000000\", nonce=\"%s\", qop=\"auth\", opaque=\"op1\"\r\n";

// Fills the nonce into the challenge header, CRLF included.
std::string challenge_with(const std::string& nonce) {
  char text[256];
  snprintf(text, sizeof text, challenge, nonce.c_str());
  return text;
}

// A parameter of the request's Authorization header, unquoted.
std::string auth_param(const sip_text& request, const std::string& name) {
  // The name must follow a space or a comma, so "nonce" is not found inside "cnonce"; at then
  // skips that separator, the name and the '='. A quoted value ends at the next quote, an unquoted
  // one at the next comma or the end, and an absent parameter gives an empty string.
  std::string value = request.header("Authorization");
  size_t at = value.find(" " + name + "=");
  if (at == std::string::npos) at = value.find("," + name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  if (value[at] == '"') return value.substr(at + 1, value.find('"', at + 1) - at - 1);
  return value.substr(at, value.find(',', at) - at);
}

struct call_log : tiny_sip_handler {
  std::mutex lock;
  std::vector<std::string> events;
  // Sets the local video port, 40000, that the agent then offers in its SDP answer, and records
  // the caller and its media address.
  void on_call(sip_session& call) override {
    call.local_video_port = 40000;
    std::lock_guard<std::mutex> hold(lock);
    events.push_back("call " + call.from_user + " " + tiny_sip::u32_to_ip_str(call.remote_ip) + ":" +
                     std::to_string(call.remote_video_port));
  }
  void on_callclose(sip_session& call) override {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back("close " + call.from_user);
  }
  int on_message(const char*, const char*) override { return 0; }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> hold(lock);
    return events;
  }
  // The events once there are that many of them (they come on the agent's thread).
  std::vector<std::string> seen(size_t count) {
    for (int i = 0; i < 200 && seen().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return seen();
  }
};

bool is_register(const sip_text& m) { return m.method() == "REGISTER"; }
// A keepalive is a MESSAGE whose body carries the Keepalive command.
bool is_keepalive(const sip_text& m) {
  return m.method() == "MESSAGE" && m.body().find("<CmdType>Keepalive</CmdType>") != std::string::npos;
}

// An SDP offer from the platform's address to receive PS on payload type 96 at the given video
// port.
std::string offer(int video_port) {
  return "v=0\r\no=" + std::string(platform_id) +
         " 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " + std::to_string(video_port) +
         " RTP/AVP 96 98\r\na=recvonly\r\na=rtpmap:96 PS/90000\r\ny=0100000001\r\n";
}

class tiny_sip_test : public ::testing::Test {
 protected:
  // Each test gets a fresh agent with the call log as its handler before anything starts it.
  void SetUp() override {
    agent = std::make_unique<tiny_sip>();
    ASSERT_TRUE(agent->ready());
    agent->set_sip_handler(&calls);
  }

  // Points the agent at the fake platform's loopback port; 0 means it started.
  int start(const char* pwd = password) {
    return agent->logon("127.0.0.1", std::to_string(platform.port()).c_str(), platform_id, device_id, pwd);
  }

  // Starts the agent and takes it through the 401 challenge to 200.
  void register_device(sip_text& first, sip_text& second) {
    // The first REGISTER is challenged with nonce n1; the second, which must carry the digest, is
    // accepted with 200.
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(platform.next(is_register, first));
    platform.send(fake_platform::response(first, 401, challenge_with("n1")));
    ASSERT_TRUE(platform.next(is_register, second));
    platform.send(fake_platform::response(second, 200));
  }

  std::string invite(const std::string& call_id, const std::string& body, fake_platform& from) {
    // Content-Type is added only when there is a body.
    return from.request("INVITE", device_id, call_id, 1, body.empty() ? "" : "Content-Type: application/sdp\r\n",
                        body);
  }

  fake_platform platform;
  call_log calls;
  std::unique_ptr<tiny_sip> agent;
};

TEST_F(tiny_sip_test, registers_with_digest_after_a_401) {
  sip_text first, second;
  register_device(first, second);
  // The first REGISTER goes out without credentials.
  EXPECT_TRUE(first.header("Authorization").empty());
  EXPECT_EQ(first.header("Expires"), "300");
  EXPECT_EQ(first.start_line(), "REGISTER sip:127.0.0.1:" + std::to_string(platform.port()) + " SIP/2.0");
  // The authorised REGISTER continues the same Call-ID and From tag with the next CSeq.
  EXPECT_EQ(second.header("Call-ID"), first.header("Call-ID"));
  EXPECT_EQ(second.header("From"), first.header("From"));
  EXPECT_EQ(second.cseq(), first.cseq() + 1);
  auto auth = [&](const char* name) { return auth_param(second, name); };
  std::string uri = "sip:127.0.0.1:" + std::to_string(platform.port());
  EXPECT_EQ(auth("username"), device_id);
  EXPECT_EQ(auth("realm"), "3402000000");
  EXPECT_EQ(auth("nonce"), "n1");
  EXPECT_EQ(auth("uri"), uri);
  EXPECT_EQ(auth("qop"), "auth");
  EXPECT_EQ(auth("nc"), "00000001");
  EXPECT_EQ(auth("opaque"), "op1");
  ASSERT_FALSE(auth("cnonce").empty());
  // With qop auth the response is the MD5 of HA1:nonce:nc:cnonce:qop:HA2, where HA1 hashes user,
  // realm and password, and HA2 the method and request URI.
  std::string ha1 = digest_md5_hex(std::string(device_id) + ":3402000000:" + password);
  std::string ha2 = digest_md5_hex("REGISTER:" + uri);
  EXPECT_EQ(auth("response"), digest_md5_hex(ha1 + ":n1:00000001:" + auth("cnonce") + ":auth:" + ha2));
  // State 1 means registered.
  EXPECT_EQ(agent->getstate(), 1);

  // A refresh keeps the registration and answers the same nonce with the next count.
  agent->registertime(1);
  sip_text refresh;
  ASSERT_TRUE(platform.next(is_register, refresh, 4000));
  EXPECT_EQ(refresh.header("Call-ID"), first.header("Call-ID"));
  EXPECT_EQ(refresh.header("From"), first.header("From"));
  EXPECT_EQ(refresh.cseq(), second.cseq() + 1);
  EXPECT_EQ(refresh.header("Expires"), "2");
  // The same nonce is reused, so the nonce count rises to 00000002.
  EXPECT_EQ(auth_param(refresh, "nc"), "00000002");
  platform.send(fake_platform::response(refresh, 200));
}

TEST_F(tiny_sip_test, a_refused_password_is_not_retried_at_network_speed) {
  // The same nonce again means the password is wrong; a new one is answered once per send.
  for (const char* second_nonce : {"n1", "n2"}) {
    fake_platform peer;
    tiny_sip device;
    // A separate agent and peer per loop keep these runs apart from the fixture's agent.
    ASSERT_EQ(device.logon("127.0.0.1", std::to_string(peer.port()).c_str(), platform_id, device_id, "bad"), 0);
    sip_text first, second;
    ASSERT_TRUE(peer.next(is_register, first));
    peer.send(fake_platform::response(first, 401, challenge_with("n1")));
    ASSERT_TRUE(peer.next(is_register, second));
    EXPECT_FALSE(second.header("Authorization").empty());
    // Answering the authorised REGISTER with nonce n1 again or with a new n2: in both cases no
    // further REGISTER may come within 1.5 s.
    peer.send(fake_platform::response(second, 401, challenge_with(second_nonce)));
    EXPECT_TRUE(peer.quiet(is_register, 1500)) << second_nonce;
    EXPECT_EQ(device.getstate(), 1) << "still within twice the period of the start";
  }
}

TEST_F(tiny_sip_test, keepalives_carry_rising_sn) {
  // The heartbeat period is set before logon so the keepalives come once a second.
  agent->heartbeattime(1);
  sip_text first, second;
  register_device(first, second);
  std::string uri = "MESSAGE sip:" + std::string(platform_id) + "@127.0.0.1:" + std::to_string(platform.port()) +
                    " SIP/2.0";
  // SN starts at 1 and rises by one per keepalive; each must come within 3 s and is answered 200.
  for (int sn = 1; sn <= 3; ++sn) {
    sip_text keepalive;
    ASSERT_TRUE(platform.next(is_keepalive, keepalive, 3000));
    EXPECT_EQ(keepalive.start_line(), uri);
    EXPECT_EQ(keepalive.header("Content-Type"), "Application/MANSCDP+xml");
    EXPECT_EQ(keepalive.body(), gb_text::keepalive_body(sn, device_id));
    platform.send(fake_platform::response(keepalive, 200));
  }
}

TEST_F(tiny_sip_test, every_query_message_is_answered_and_catalog_gets_its_response) {
  sip_text first, second;
  register_device(first, second);
  struct row {
    const char* body;
    int status;
    bool catalog;
  } rows[] = {
      {"<?xml version=\"1.0\"?><Query><CmdType>Catalog</CmdType><SN>17</SN><DeviceID>X</DeviceID></Query>", 200,
       true},
      {"<?xml version=\"1.0\"?><Query><CmdType>DeviceInfo</CmdType><SN>18</SN></Query>", 200, false},
      {"<Query><CmdType>Catalog</CmdType></Query>", 400, false},
      {"<Query><CmdType>Catalog</CmdType><SN>9999999999999999999999</SN></Query>", 400, false},
      {"", 400, false},
  };
  // A Catalog query with SN gets 200 and then a Catalog MESSAGE from the agent; DeviceInfo gets
  // 200 and nothing more; a Catalog without SN, one whose SN is too large for a number, and an
  // empty body get 400.
  int n = 0;
  for (const auto& r : rows) {
    std::string call_id = "query" + std::to_string(++n);
    std::string extra = *r.body ? "Content-Type: Application/MANSCDP+xml\r\n" : "";
    platform.send(platform.request("MESSAGE", "U1", call_id, 1, extra, r.body));
    sip_text answer;
    // Responses have a nonzero status, and the Call-ID skips answers meant for other rows.
    ASSERT_TRUE(platform.next(
        [&](const sip_text& m) { return m.status() != 0 && m.header("Call-ID") == call_id; }, answer));
    EXPECT_EQ(answer.status(), r.status) << r.body;
    auto is_catalog = [](const sip_text& m) { return m.body().find("<CmdType>Catalog</CmdType>") != std::string::npos; };
    if (!r.catalog) {
      // No Catalog body may follow within 300 ms after a refused or non-Catalog query.
      EXPECT_TRUE(platform.quiet(is_catalog, 300)) << r.body;
      continue;
    }
    sip_text response;
    ASSERT_TRUE(platform.next(is_catalog, response));
    // The Catalog response is a new MESSAGE to the platform's id at its address, and its body is
    // built from the query's SN 17 and the U1 the query was sent with.
    EXPECT_EQ(response.start_line(), "MESSAGE sip:34020000002000000001@127.0.0.1:" + std::to_string(platform.port()) +
                                         " SIP/2.0");
    EXPECT_EQ(response.body(), gb_text::catalog_body("17", "U1"));
    // Answering it 200 ends its transaction before the next row.
    platform.send(fake_platform::response(response, 200));
  }
}

TEST_F(tiny_sip_test, an_invite_is_answered_with_the_sdp_and_the_2xx_repeats_until_the_ack) {
  sip_text first, second;
  register_device(first, second);
  platform.send(invite("call1", offer(30000), platform));
  sip_text ringing, ok, again;
  // 180 comes first, then the 200 with the SDP answer built around the port on_call set.
  ASSERT_TRUE(platform.next([](const sip_text& m) { return m.status() == 180; }, ringing));
  ASSERT_TRUE(platform.next([](const sip_text& m) { return m.status() == 200 && m.cseq_method() == "INVITE"; }, ok));
  EXPECT_EQ(ok.header("Content-Type"), "application/sdp");
  EXPECT_EQ(ok.body(), gb_text::sdp_answer("127.0.0.1", 40000));
  EXPECT_NE(ok.header("Contact").find(device_id), std::string::npos);
  // The 180 and the 200 carry the same To header and tag, so both belong to one dialog.
  EXPECT_EQ(ok.header("To"), ringing.header("To")) << "one dialog tag";
  // on_call saw the platform's id and the address and port from the offer.
  EXPECT_EQ(calls.seen(1), (std::vector<std::string> {"call 34020000002000000001 127.0.0.1:30000"}));
  ASSERT_TRUE(platform.next([](const sip_text& m) { return m.status() == 200 && m.cseq_method() == "INVITE"; }, again,
                            1500))
      << "the 2xx is sent again while no ACK came";

  // The ACK reuses the INVITE's CSeq number 1.
  platform.send(platform.request("ACK", device_id, "call1", 1));
  EXPECT_TRUE(platform.quiet([](const sip_text& m) { return m.status() != 0; }, 2000))
      << "no answer to the ACK, and no more 2xx";

  // A BYE with CSeq 2 is answered 200, and on_callclose fires.
  platform.send(platform.request("BYE", device_id, "call1", 2));
  sip_text bye_ok;
  ASSERT_TRUE(platform.next_response("BYE", bye_ok));
  EXPECT_EQ(bye_ok.status(), 200);
  EXPECT_EQ(calls.seen(2).back(), "close 34020000002000000001");
}

TEST_F(tiny_sip_test, invites_that_cannot_be_served_are_refused) {
  sip_text first, second;
  register_device(first, second);
  fake_platform stranger("127.0.0.2");
  stranger.device_ip = "127.0.0.1";
  stranger.device_port = platform.device_port;
  struct row {
    const char* name;
    fake_platform* from;
    std::string body;
    int status;
  } rows[] = {
      {"another host than the platform", &stranger, offer(30000), 403},
      {"no SDP", &platform, "", 488},
      {"address 0.0.0.0", &platform,
       "v=0\r\no=x 0 0 IN IP4 0.0.0.0\r\ns=Play\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\nm=video 30000 RTP/AVP 96\r\n", 488},
      {"no video port", &platform,
       "v=0\r\no=x 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n", 488},
  };
  int n = 0;
  for (const auto& r : rows) {
    std::string call_id = "refused" + std::to_string(++n);
    r.from->send(invite(call_id, r.body, *r.from));
    sip_text answer;
    ASSERT_TRUE(r.from->next([&](const sip_text& m) { return m.status() >= 200 && m.header("Call-ID") == call_id; },
                             answer))
        << r.name;
    EXPECT_EQ(answer.status(), r.status) << r.name;
    // Each refusal is ACKed to end its transaction.
    r.from->send(r.from->request("ACK", device_id, call_id, 1));
  }
  // No refused INVITE reached on_call.
  EXPECT_TRUE(calls.seen().empty());
}

TEST_F(tiny_sip_test, every_other_request_gets_an_answer) {
  sip_text first, second;
  register_device(first, second);
  // OPTIONS, NOTIFY, INFO and a SUBSCRIBE with a body get 200; a SUBSCRIBE without one gets 400,
  // REGISTER and REFER 405, and BYE and CANCEL for a call that does not exist 481.
  struct row {
    const char* method;
    const char* body;
    int status;
  } rows[] = {
      {"OPTIONS", "", 200},   {"NOTIFY", "", 200},    {"INFO", "", 200},   {"SUBSCRIBE", "<Query/>", 200},
      {"SUBSCRIBE", "", 400}, {"REGISTER", "", 405},  {"REFER", "", 405},  {"BYE", "", 481},
      {"CANCEL", "", 481},
  };
  int n = 0;
  for (const auto& r : rows) {
    std::string call_id = "other" + std::to_string(++n);
    std::string extra = *r.body ? "Content-Type: Application/MANSCDP+xml\r\n" : "";
    platform.send(platform.request(r.method, device_id, call_id, 1, extra, r.body));
    sip_text answer;
    ASSERT_TRUE(platform.next([&](const sip_text& m) { return m.status() != 0 && m.header("Call-ID") == call_id; },
                              answer))
        << r.method;
    EXPECT_EQ(answer.status(), r.status) << r.method << " " << r.body;
    if (std::string(r.method) == "OPTIONS") {
      // The answer to OPTIONS lists INVITE in its Allow header.
      EXPECT_NE(answer.header("Allow").find("INVITE"), std::string::npos);
    }
  }
}

TEST_F(tiny_sip_test, logout_unregisters_after_the_event_thread_has_stopped) {
  // Short periods make any refresh or keepalive sent after the logout show up within the wait
  // below.
  agent->heartbeattime(1);
  agent->registertime(1);
  sip_text first, second;
  register_device(first, second);
  EXPECT_EQ(agent->logout(), 0);
  sip_text unregister;
  // The un-REGISTER has Expires 0, the registration's Call-ID and credentials.
  ASSERT_TRUE(platform.next([](const sip_text& m) { return m.method() == "REGISTER" && m.header("Expires") == "0"; },
                            unregister));
  EXPECT_EQ(unregister.header("Call-ID"), first.header("Call-ID"));
  EXPECT_FALSE(unregister.header("Authorization").empty());
  platform.send(fake_platform::response(unregister, 200));
  // Retransmissions of earlier requests may still come; nothing new may.
  std::set<std::string> earlier;
  // Call-IDs seen so far; later messages with them count as retransmissions.
  for (const auto& m : platform.received) earlier.insert(m.header("Call-ID"));
  sip_text late;
  EXPECT_FALSE(platform.next(
      [&](const sip_text& m) {
        // A REGISTER with a higher CSeq than the un-REGISTER is a refresh, and anything with a
        // method and an unseen Call-ID is a new request; responses have no method and are ignored.
        bool refresh = m.method() == "REGISTER" && m.cseq() > unregister.cseq();
        return !m.method().empty() && (refresh || !earlier.count(m.header("Call-ID")));
      },
      late, 2500))
      << "no refresh or keepalive after the un-REGISTER, but " << late.raw;
  // State 0 after the logout.
  EXPECT_EQ(agent->getstate(), 0);
  EXPECT_EQ(agent->logout(), 0) << "a second stop un-registers again";
}

TEST_F(tiny_sip_test, logon_checks_its_texts_and_a_never_started_agent_does_not_log_out) {
  // An agent that was never started has nothing to unregister and gives -1.
  EXPECT_EQ(agent->logout(), -1);
  std::string port = std::to_string(platform.port());
  struct row {
    const char *ip, *port, *idproxy, *id, *pwd;
  } rows[] = {
      {"example.org", port.c_str(), platform_id, device_id, password},
      {"127.0.0.1", "0", platform_id, device_id, password},
      {"127.0.0.1", "5060x", platform_id, device_id, password},
      {"127.0.0.1", port.c_str(), "", device_id, password},
      {"127.0.0.1", port.c_str(), platform_id, "a@b", password},
      {"127.0.0.1", port.c_str(), platform_id, device_id, nullptr},
      {nullptr, port.c_str(), platform_id, device_id, password},
  };
  // A host name instead of an address, port 0, a port with trailing letters, an empty platform id,
  // an id with '@', a null password or a null address each make logon fail with -1.
  for (const auto& r : rows) EXPECT_EQ(agent->logon(r.ip, r.port, r.idproxy, r.id, r.pwd), -1);
  // None of these rows sent anything to the platform.
  EXPECT_TRUE(platform.quiet([](const sip_text&) { return true; }, 300));
  // A REGISTER the socket refuses to send (broadcast is not allowed on it) fails the start.
  EXPECT_EQ(agent->logon("255.255.255.255", "5060", platform_id, device_id, password), -1);
  // The fixture's own start still succeeds after these failures, and a second start while running
  // is refused.
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(agent->getstate(), 1) << "the start counts as a success";
  EXPECT_EQ(start(), -1) << "already running";
}

}  // namespace
