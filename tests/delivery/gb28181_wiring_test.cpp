// The output manager's GB28181 sessions against a recording stand-in of the
// library: the order of the calls per group, which frames reach a session and
// with which time stamps, and that a group restart never lets a push reach a
// stopped handle. The library itself is tested against SIPp end to end.
#include "delivery/muxer_manager.h"

#include "delivery/fanout_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace fanout_test;

namespace {

// The recording library: every call as one line of text.
struct fake_library {
  std::mutex lock;
  std::vector<std::string> calls;
  std::set<int> stopped;
  int next_handle = 7;
  int new_result = 0;  // 0: hand out next_handle; otherwise this value
  int start_result = 0;
  std::atomic<int> late_pushes{0};  // pushes to a handle already stopped
  std::atomic<int> video_pushes{0};

  void add(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(call);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(lock);
    return std::move(calls);
  }
  void push(const char* what, int handle, int length, unsigned pts, unsigned second) {
    std::lock_guard<std::mutex> hold(lock);
    if (stopped.count(handle) != 0) ++late_pushes;
    if (std::string(what) == "video") ++video_pushes;
    calls.push_back(std::string(what) + " " + std::to_string(handle) + " " + std::to_string(length) + " " +
                    std::to_string(pts) + " " + std::to_string(second));
  }
};
fake_library* g_fake = nullptr;

const gb28181_calls recording_calls = {
    [] {
      std::lock_guard<std::mutex> hold(g_fake->lock);
      int handle = g_fake->new_result != 0 ? g_fake->new_result : g_fake->next_handle++;
      g_fake->calls.push_back("new");
      return handle;
    },
    [](int h, const char* ip, const char* port, const char* server, const char* id, const char* pwd) {
      g_fake->add("start " + std::to_string(h) + " " + ip + " " + port + " " + server + " " + id + " " + pwd);
      return g_fake->start_result;
    },
    [](int h, int s) {
      g_fake->add("registertime " + std::to_string(h) + " " + std::to_string(s));
      return s;
    },
    [](int h, int s) {
      g_fake->add("heartbeattime " + std::to_string(h) + " " + std::to_string(s));
      return s;
    },
    [](int h, const unsigned char*, int n, unsigned pts, unsigned second) {
      g_fake->push("video", h, n, pts, second);
      return 0;
    },
    [](int h, const unsigned char*, int n, unsigned pts, unsigned second) {
      g_fake->push("audio", h, n, pts, second);
      return 0;
    },
    [](int h) {
      std::lock_guard<std::mutex> hold(g_fake->lock);
      g_fake->stopped.insert(h);
      g_fake->calls.push_back("stop " + std::to_string(h));
      return 0;
    },
    [](int h) {
      g_fake->add("delete " + std::to_string(h));
      return 0;
    },
};

// Installs the recording library for one test; declared before the settings
// guard, so that the guard's final stop_all is recorded too.
class fake_installed {
 public:
  fake_installed() {
    g_fake = &fake;
    set_gb28181_calls(&recording_calls);
  }
  ~fake_installed() {
    muxer_manager::instance().stop_all();
    set_gb28181_calls(nullptr);
    g_fake = nullptr;
  }
  fake_library fake;
};

void enable_gb28181(int group, int stream_id) {
  group_config& grp = config.group[group];
  grp.gb28181_enable = 1;
  grp.gb28181_server_addr = "192.0.2.1";
  grp.gb28181_server_port = 5061;
  grp.gb28181_server_id = "34020000002000000001";
  grp.gb28181_user_id = "34020000001320000001";
  grp.gb28181_user_pwd = "12345678";
  grp.gb28181_alive_time = 3600;
  grp.gb28181_heartbeat_time = 30;
  grp.gb28181_stream_id = stream_id;
  grp.rtsp_g711 = grp.rtsp_g711_8k = 1;
}

const std::string start_line = "start 7 192.0.2.1 5061 34020000002000000001 34020000001320000001 12345678";
using lines = std::vector<std::string>;

}  // namespace

TEST(gb28181_wiring, GroupSessionIsCreatedStartedAndTimedThenStoppedBeforeDeleted) {
  struct case_t {
    const char* name;
    bool enable;
    int new_result, start_result;
    lines at_start, at_stop;
    bool started;
  } cases[] = {
      {"started", true, 0, 0, {"new", start_line, "registertime 7 3600", "heartbeattime 7 30"},
       {"stop 7", "delete 7"}, true},
      {"start refused: kept unstarted, deleted at stop", true, 0, -1, {"new", start_line}, {"stop 7", "delete 7"},
       false},
      {"no handle", true, -1, 0, {"new"}, {}, false},
      {"disabled", false, 0, 0, {}, {}, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    fake_installed installed;
    settings_guard guard;
    enable_gb28181(3, 0);
    config.group[3].gb28181_enable = c.enable ? 1 : 0;
    installed.fake.new_result = c.new_result;
    installed.fake.start_result = c.start_result;
    muxer_manager& m = muxer_manager::instance();
    m.start_group(3);
    EXPECT_EQ(installed.fake.take(), c.at_start);
    EXPECT_EQ(m.gb28181_record(3).started, c.started);
    m.stop_group(3);
    EXPECT_EQ(installed.fake.take(), c.at_stop);
    EXPECT_EQ(m.gb28181_record(3).handle, -1);
  }
}

TEST(gb28181_wiring, SecondSetUpWithoutStopEndsTheFirstSession) {
  fake_installed installed;
  settings_guard guard;
  enable_gb28181(0, 0);
  enable_gb28181(5, 1);
  muxer_manager& m = muxer_manager::instance();
  m.start_all();
  EXPECT_EQ(m.gb28181_record(0).handle, 7);
  EXPECT_EQ(m.gb28181_record(5).handle, 8);
  installed.fake.take();
  m.start_group(5);
  lines restarted = installed.fake.take();
  ASSERT_EQ(restarted.size(), 6u);
  EXPECT_EQ(lines(restarted.end() - 2, restarted.end()), (lines{"stop 8", "delete 8"}));
  m.stop_all();
  EXPECT_EQ(installed.fake.take(), (lines{"stop 7", "delete 7", "stop 9", "delete 9"}));
}

TEST(gb28181_wiring, MediaReachesOnlyAStartedSessionFromItsStreamOn90kHzTicks) {
  const uint8_t data[160] = {0, 0, 0, 1, 0x65};
  struct case_t {
    const char* name;
    int stream_id, start_result;
    uint32_t rtsp_g711, rtsp_g711_8k, enable_at_delivery;
    lines pushed;
  } cases[] = {
      {"stream 0 and audio", 0, 0, 1, 1, 1, {"video 7 100 90000 90000", "audio 7 160 180000 180000"}},
      {"stream 1 chosen", 1, 0, 1, 1, 1, {"video 7 90 90000 90000", "audio 7 160 180000 180000"}},
      {"audio needs rtsp_g711", 0, 0, 0, 1, 1, {"video 7 100 90000 90000"}},
      {"audio needs rtsp_g711_8k", 0, 0, 1, 0, 1, {"video 7 100 90000 90000"}},
      {"start refused", 0, -1, 1, 1, 1, {}},
      {"switched off since the set-up", 0, 0, 1, 1, 0, {}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    fake_installed installed;
    settings_guard guard;
    enable_gb28181(1, c.stream_id);
    installed.fake.start_result = c.start_result;
    muxer_manager::instance().start_group(1);
    installed.fake.take();
    config.group[1].rtsp_g711 = c.rtsp_g711;
    config.group[1].rtsp_g711_8k = c.rtsp_g711_8k;
    config.group[1].gb28181_enable = c.enable_at_delivery;
    on_video_frame(2, 96, data, 100, 1, 1'000'000);
    on_video_frame(3, 96, data, 90, 1, 1'000'000);
    on_g711_frame(1, data, 160, 2'000'500, 8000);  // sub-millisecond part dropped
    EXPECT_EQ(installed.fake.take(), c.pushed);
  }
}

TEST(gb28181_wiring, GroupRestartNeverLetsAPushReachAStoppedHandle) {
  fake_installed installed;
  settings_guard guard;
  enable_gb28181(2, 0);
  muxer_manager& m = muxer_manager::instance();
  m.start_group(2);
  std::atomic<bool> pushing{false};
  std::atomic<bool> done{false};
  std::thread restarts([&] {
    while (!pushing) std::this_thread::yield();
    for (int n = 0; n < 100; ++n) {
      m.stop_group(2);
      m.start_group(2);
    }
    done = true;
  });
  const uint8_t data[8] = {0, 0, 0, 1, 0x41};
  uint64_t t = 0;
  // Pushes race the restarts, and go on until one reached a session that was up.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done || (installed.fake.video_pushes == 0 && std::chrono::steady_clock::now() < deadline)) {
    on_video_frame(4, 96, data, sizeof data, 0, t += 40'000);
    on_g711_frame(2, data, sizeof data, t, 8000);
    pushing = true;
  }
  restarts.join();
  EXPECT_EQ(installed.fake.late_pushes.load(), 0);
  EXPECT_GT(installed.fake.video_pushes.load(), 0);
}
