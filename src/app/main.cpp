// encoderd: brings the appliance up once, then rebuilds the media pipeline in an
// endless restart loop. The process never ends on its own.
#include "app/layer_wiring.h"
#include "app/pipeline_pass.h"
#include "app/timer_monitor.h"
#include "core/config.h"
#include "core/thread_registry.h"
#include "core/utilities.h"
#include "delivery/rtsp_manager.h"
#include "device/network.h"
#include "device/time_service.h"
#include "media/g711.h"
#include "media/it66021_monitor.h"
#include "media/stream_pump.h"
#include "platform/platform.h"
#include "web/web_manager.h"

#if ENCODERD_HOST
#include "platform/media_sdk/media_sim.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

#if ENCODERD_HOST
// Test hook of the PC build: ENCODERD_DUMP_STREAM=<stream index>:<path> appends
// that stream's delivered video, from its first key frame on, as an elementary
// stream to the file (a system path, so it lands in the sandbox).
void install_stream_dump() {
  const char* wanted = std::getenv("ENCODERD_DUMP_STREAM");
  if (!wanted) return;
  std::string text = wanted;
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return;
  int index = std::atoi(text.substr(0, colon).c_str());
  std::shared_ptr<FILE> file(platform::fopen_path(text.substr(colon + 1), "ab"), [](FILE* f) {
    if (f) fclose(f);
  });
  if (!file) return;
  auto keyed = std::make_shared<bool>(false);
  set_frame_delivery(
      [index, file, keyed](int channel, uint32_t, const uint8_t* data, uint32_t size, uint32_t kind, uint64_t) {
        if (channel != index || kind == frame_kind_parameters) return;
        if (kind == frame_kind_key || kind == frame_kind_jpeg) *keyed = true;
        if (!*keyed) return;
        fwrite(data, 1, size, file.get());
        fflush(file.get());
      },
      nullptr);
}

// The stand-in's inputs are driven from outside through this socket, which
// lands at sandbox_root() + "/.platform/media.sock" (the stand-in maps the path).
void start_media_control() {
  media_sim::start_control_socket("/.platform/media.sock");
  install_stream_dump();
}
#endif

bool start_up() {
  set_thread_name("main");
  load_config();
  apply_time_zone();
  init_system_time();
  set_start_time();
  // start_disk and tty_init go here.
  it66021_monitor::instance().start();
  // start_usb_monitor goes here.
  init_network();
  g711_init();
  start_ntp();
  // start_wifi goes here.
  if (start_web_manager() != 0) return false;
  start_rtsp_manager();
  // start_remserial, start_discover and start_broadcast go here.
  start_timer_monitor();
  // modem_start goes here.
  return true;
}

}  // namespace

int main() {
  std::string error;
  if (!platform::init(error)) {
    fprintf(stderr, "encoderd: %s\n", error.c_str());
    return 1;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  connect_layers();
#if ENCODERD_HOST
  start_media_control();
#endif
  if (!start_up()) return -1;
  for (;;) run_pipeline_pass();
}
