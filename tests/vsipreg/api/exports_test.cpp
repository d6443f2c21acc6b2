// The exported interface through the shared library itself: its names, its
// handles, and the binding of its sends to the program's simple_udp::send.
#include "fake_platform.h"
#include "recording_udp.h"
#include "udp_receiver.h"
#include "vsipreg.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Twenty-digit SIP user IDs: one for the platform and one for this device.
const char platform_id[] = "34020000002000000001";
const char device_id[] = "34020000001320000001";

TEST(vsipreg_exports, dlopen_finds_every_exported_name) {
  // RTLD_NOW resolves every symbol at load, so a missing dependency fails here with dlerror's
  // text.
  void* library = dlopen(VSIPREG_LIBRARY, RTLD_NOW);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : {"GB28181_new", "GB28181_start", "GB28181_registertime", "GB28181_heartbeattime",
                           "GB28181_pushvideo", "GB28181_pushaudio", "GB28181_stop", "GB28181_delete",
                           "GB28181_getstate", "GB28181_version", "g_manager_sps", "GB28181_Catalog",
                           "GB28181_Keepalive", "sipc_user_agent"}) {
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  }
  // An internal helper's name must not be reachable through dlsym.
  EXPECT_EQ(dlsym(library, "log_info"), nullptr) << "internals stay inside";
  // sipc_user_agent is a data symbol. dlsym returns the address of the const char* variable, which
  // is dereferenced to reach the string.
  EXPECT_STREQ(*static_cast<const char**>(dlsym(library, "sipc_user_agent")), "Tralvexon");
  dlclose(library);
}

TEST(vsipreg_exports, handles_are_counted_and_checked) {
  int first = GB28181_new();
  ASSERT_GT(first, 0);
  EXPECT_EQ(GB28181_delete(first), 0);
  // A second delete of the same handle is refused with -1.
  EXPECT_EQ(GB28181_delete(first), -1);
  int second = GB28181_new();
  // Handles come from a counter: the next new after deleting first yields first + 1, not first
  // again.
  EXPECT_EQ(second, first + 1) << "handles are never reused";
  uint8_t byte = 0;
  struct row {
    const char* call;
    int result;
  } rows[] = {
      {"start", GB28181_start(first, "127.0.0.1", "5060", platform_id, device_id, "pw")},
      {"registertime", GB28181_registertime(first, 10)},
      {"heartbeattime", GB28181_heartbeattime(first, 10)},
      {"pushvideo", GB28181_pushvideo(first, &byte, 1, 0, 0)},
      {"pushaudio", GB28181_pushaudio(first, &byte, 1, 0, 0)},
      {"stop", GB28181_stop(first)},
      {"getstate", GB28181_getstate(first)},
      {"stop never started", GB28181_stop(second)},
      {"push without data", GB28181_pushvideo(second, nullptr, 10, 0, 0)},
      {"push of no bytes", GB28181_pushaudio(second, &byte, 0, 0, 0)},
  };
  for (const auto& r : rows) EXPECT_EQ(r.result, -1) << r.call;
  // On a live handle the period setters return the value given, accepting zero, negative and
  // one-day values alike.
  for (int period : {0, -5, 10, 86400}) {
    EXPECT_EQ(GB28181_registertime(second, period), period);
    EXPECT_EQ(GB28181_heartbeattime(second, period), period);
  }
  EXPECT_EQ(GB28181_pushvideo(second, &byte, 1, 0, 0), 0) << "no session: nothing to do";
  // Six bytes: the five characters of v:1.0 plus the terminating NUL.
  char version[6];
  EXPECT_EQ(GB28181_version(version), 0);
  EXPECT_STREQ(version, "v:1.0");
  EXPECT_EQ(GB28181_delete(second), 0);
}

// Registers a handle with the platform and opens a call toward the media socket.
void open_call(int handle, fake_platform& platform, int media_port) {
  ASSERT_EQ(GB28181_start(handle, "127.0.0.1", std::to_string(platform.port()).c_str(), platform_id, device_id, "pw"),
            0);
  sip_text reg, ok;
  ASSERT_TRUE(platform.next_request("REGISTER", reg));
  // The fake platform learns the device's address from this REGISTER, which is what send then
  // targets. The 200 lets the device proceed.
  platform.send(fake_platform::response(reg, 200));
  std::string sdp = "v=0\r\no=" + std::string(platform_id) +
                    " 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " +
                    std::to_string(media_port) + " RTP/AVP 96\r\na=rtpmap:96 PS/90000\r\na=recvonly\r\n";
  platform.send(platform.request("INVITE", device_id, "media1", 1, "Content-Type: application/sdp\r\n", sdp));
  // Waits for the device's 200 to the INVITE, auto-answering any other requests on the way.
  ASSERT_TRUE(platform.next([](const sip_text& m) { return m.status() == 200 && m.cseq_method() == "INVITE"; }, ok));
  platform.send(platform.request("ACK", device_id, "media1", 1));
}

TEST(vsipreg_exports, the_library_sends_media_through_the_programs_simple_udp) {
  fake_platform platform;
  udp_receiver media;
  int handle = GB28181_new();
  open_call(handle, platform, media.port);
  EXPECT_EQ(GB28181_getstate(handle), 1);
  // Clears the log so only the two pushes below are counted.
  clear_recorded_sends();
  const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  const uint8_t frame[160] = {};
  EXPECT_EQ(GB28181_pushvideo(handle, unit, sizeof unit, 3600, 3600), 0);
  EXPECT_EQ(GB28181_pushaudio(handle, frame, sizeof frame, 3600, 3600), 0);
  auto sends = recorded_sends();
  ASSERT_EQ(sends.size(), 2u) << "both pushes went through the program's definition";
  for (const auto& send : sends) {
    EXPECT_EQ(send.ip, 0x7F000001u);
    EXPECT_EQ(send.port, media.port);
    EXPECT_EQ(send.data.substr(0, 2), "\x80\x60");
  }
  EXPECT_EQ(media.drain().size(), 2u);

  platform.send(platform.request("BYE", device_id, "media1", 2));
  sip_text bye_ok;
  ASSERT_TRUE(platform.next_response("BYE", bye_ok));
  // The close runs on the handle's own thread.
  bool stopped = false;
  // Up to 100 attempts 20 ms apart, about two seconds. A push that records no send means the call
  // is closed.
  for (int i = 0; i < 100 && !stopped; ++i) {
    clear_recorded_sends();
    GB28181_pushvideo(handle, unit, sizeof unit, 7200, 7200);
    stopped = recorded_sends().empty();
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(stopped) << "no media after the BYE";

  EXPECT_EQ(GB28181_stop(handle), 0);
  EXPECT_EQ(GB28181_getstate(handle), 0);
  sip_text unregister;
  // The unregistration is recognised as the message carrying Expires: 0.
  EXPECT_TRUE(platform.next([](const sip_text& m) { return m.header("Expires") == "0"; }, unregister));
  EXPECT_EQ(GB28181_delete(handle), 0);
}

}  // namespace
