// encoderd: brings the appliance up once, then rebuilds the media pipeline in an
// endless restart loop. The process never ends on its own.
#include "core/channel_rings.h"
#include "core/config.h"
#include "core/thread_registry.h"
#include "core/utilities.h"
#include "platform/platform.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// 1 while the video encoder of a stream index runs in the current pass.
uint32_t stream_started[16];

// Nothing to drain yet: a pass waits here until a full restart ends it.
void run_empty_pipeline() {
  static std::mutex lock;
  static std::condition_variable never;
  std::unique_lock<std::mutex> hold(lock);
  never.wait(hold, [] { return false; });
}

void start_up() {
  set_thread_name("main");
  load_config();
  set_start_time();
}

void run_pass() {
  normalize_config();
  reset_channel_rings();
  std::memset(stream_started, 0, sizeof stream_started);
  run_empty_pipeline();
}

}  // namespace

int main() {
  std::string error;
  if (!platform::init(error)) {
    fprintf(stderr, "encoderd: %s\n", error.c_str());
    return 1;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  start_up();
  for (;;) run_pass();
}
