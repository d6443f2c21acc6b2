/*
 * Runs ping_status checks against commands answered by the sandbox script. The fixture restores
 * config, and each row sets the manager's default gateway as it needs. A check runs in the
 * background after start(). It reports one status through the callback and through status(), which
 * is -1 before any result and after stop(). Tests wait with wait_idle before reading the result,
 * and the journal counts the pings sent.
 */
#include <gtest/gtest.h>

#include "device/network.h"
#include "device/ping_status.h"
#include "network_fixture.h"

#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using PingStatus = network_settings;

namespace {

// Polls busy() every 5 ms, for at most 20 s, so a stuck check fails the test instead of hanging
// it.
void wait_idle(const ping_status& check) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (check.busy() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

}  // namespace

TEST_F(PingStatus, ScriptedAnswersGiveEachStatus) {
  struct row {
    const char* name;
    std::vector<std::string> script;
    bool gateway;
    int status;
    size_t pings;
  } rows[] = {
      {"a web host", {"1\tping www.baidu.com\t", "1\tping www.qq.com\t"}, true, 1, 3},
      {"a DNS server", {"0\tping 61.139.2.69\t", "1\tping\t"}, true, 2, 9},
      {"the gateway", {"0\tping 192.0.2.1 \t", "1\tping\t"}, true, 3, 11},
      {"nothing", {"1\tping\t"}, true, 4, 11},
      {"nothing, no default route", {"0\tping 192.0.2.1 \t", "1\tping\t"}, false, 4, 10},
  };
  for (const auto& r : rows) {
    netif_manager::instance().reset();
    // With no default gateway the gateway ping is skipped, so that row sends one ping fewer (10
    // instead of 11).
    if (r.gateway) netif_manager::instance().set_default_gateway("192.0.2.1");
    sandbox::script(r.script);
    sandbox::clear_journal();
    std::vector<int> reported;
    // Zero pauses keep every row fast, and the callback records each status it receives.
    ping_status check(0ms, 0ms, [&reported](int status) {
      reported.push_back(status);
      return status;
    });
    EXPECT_EQ(check.status(), -1);
    EXPECT_TRUE(check.start());
    wait_idle(check);
    EXPECT_EQ(check.status(), r.status) << r.name;
    // Each check reports exactly one status.
    EXPECT_EQ(reported, std::vector<int>{r.status}) << r.name;
    EXPECT_EQ(sandbox::journal().size(), r.pings) << r.name;
  }
  // The journal holds the last row's pings. Each ping is sent with the -4 -c 2 -W 2 options.
  EXPECT_EQ(sandbox::journal().front(), "ping www.baidu.com -4 -c 2 -W 2");
  EXPECT_EQ(sandbox::journal()[6], "ping 8.8.8.8 -4 -c 2 -W 2");
}

// start() refuses while a check is running and leaves running_checks at 1. Once the check
// finishes, a new start succeeds.
TEST_F(PingStatus, SecondStartWhileOneRunsStartsNothing) {
  sandbox::script({"1\tping\t"});
  ping_status check(150ms, 150ms);  // about 1.5 s for a check that reaches nothing
  EXPECT_TRUE(check.start());
  EXPECT_FALSE(check.start());
  EXPECT_EQ(check.running_checks(), 1);
  wait_idle(check);
  EXPECT_EQ(check.status(), 4);
  EXPECT_TRUE(check.start());  // the finished one is joined first
  EXPECT_EQ(check.running_checks(), 1);
}  // the destructor ends the running check

// stop() has to cut the 10 s pause short, finishing within 2 s. It also keeps any later start()
// from running.
TEST_F(PingStatus, StopEndsARunningCheckAtOnceAndStartsNoOther) {
  sandbox::script({"1\tping\t"});
  ping_status check(10s, 10s, [](int status) { return status; });  // a long pause after each failure
  EXPECT_TRUE(check.start());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sandbox::journal().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(sandbox::journal().empty()) << "no ping started";
  auto begun = std::chrono::steady_clock::now();
  check.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_FALSE(check.busy());
  EXPECT_EQ(check.status(), -1);  // an ended check reports nothing
  EXPECT_FALSE(check.start());
}
