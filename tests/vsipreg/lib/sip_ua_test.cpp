// The user-agent layer under the agent: whom it takes requests from, and how a
// CANCEL ends a call that was not answered yet.
#include "fake_platform.h"
#include "sip_ua.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

// Waits up to two seconds for the UA's next event; false when none came.
bool next_event(sip_ua& ua, sip_event& event) { return ua.wait_event(event, milliseconds(2000)); }

TEST(sip_ua, takes_requests_from_the_platform_only) {
  sip_ua ua;
  ASSERT_TRUE(ua.listen());
  fake_platform platform;
  platform.device_ip = "127.0.0.1";
  platform.device_port = ua.port();
  struct row {
    const char* platform_ip;
    int status;  // the answer the UA gives by itself; 0: the request reaches its user
  } rows[] = {{"", 403}, {"127.0.0.2", 403}, {"127.0.0.1", 0}};
  int n = 0;
  for (const auto& r : rows) {
    // Requests from any address but the configured platform's, and all requests while that address
    // is empty, get 403 from the UA itself and raise no event.
    ua.set_platform(r.platform_ip, "dev");
    // A distinct Call-ID per row keeps each row's responses apart.
    std::string call_id = "options" + std::to_string(++n);
    platform.send(platform.request("OPTIONS", "dev", call_id, 1));
    sip_text answer;
    sip_event event;
    if (r.status) {
      ASSERT_TRUE(platform.next_response("OPTIONS", answer)) << r.platform_ip;
      EXPECT_EQ(answer.status(), r.status) << r.platform_ip;
      EXPECT_FALSE(ua.wait_event(event, milliseconds(100)));
      continue;
    }
    ASSERT_TRUE(next_event(ua, event));
    EXPECT_EQ(event.type, sip_event_type::message_new);
    EXPECT_EQ(event.method, "OPTIONS");
    EXPECT_EQ(ua.answer(event.tid, 200), 0);
    // After its final 200 the transaction takes no second answer.
    EXPECT_EQ(ua.answer(event.tid, 200), -1) << "one final answer";
    ASSERT_TRUE(platform.next_response("OPTIONS", answer));
    EXPECT_EQ(answer.status(), 200);
  }
}

TEST(sip_ua, a_cancel_ends_an_unanswered_invite) {
  sip_ua ua;
  ASSERT_TRUE(ua.listen());
  fake_platform platform;
  platform.device_ip = "127.0.0.1";
  platform.device_port = ua.port();
  ua.set_platform("127.0.0.1", "dev");
  std::string invite = platform.request("INVITE", "dev", "c1", 1);
  platform.send(invite);
  sip_event event;
  ASSERT_TRUE(next_event(ua, event));
  ASSERT_EQ(event.type, sip_event_type::call_invite);
  int cid = event.cid, tid = event.tid;

  // CANCEL repeats the INVITE's Via branch and CSeq number.
  std::string cancel = invite;
  // The first six characters, INVITE, become CANCEL, and only the CSeq method changes, while its
  // number, the Via branch and the Call-ID stay, so the CANCEL matches the pending INVITE.
  cancel.replace(0, 6, "CANCEL");
  cancel.replace(cancel.find("1 INVITE"), 8, "1 CANCEL");
  platform.send(cancel);
  sip_text cancel_ok, terminated;
  ASSERT_TRUE(platform.next_response("CANCEL", cancel_ok));
  EXPECT_EQ(cancel_ok.status(), 200);
  // The UA answers the CANCEL with 200, ends the INVITE transaction with 487 and then reports the
  // call closed under the same call id.
  ASSERT_TRUE(platform.next_response("INVITE", terminated));
  EXPECT_EQ(terminated.status(), 487);
  ASSERT_TRUE(next_event(ua, event));
  EXPECT_EQ(event.type, sip_event_type::call_closed);
  EXPECT_EQ(event.cid, cid);
  // The INVITE's transaction id no longer takes an answer.
  EXPECT_EQ(ua.answer(tid, 200), -1) << "too late to accept";
}

}  // namespace
