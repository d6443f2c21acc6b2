// encoderd: brings the appliance up once, then rebuilds the media pipeline in a
// restart loop until SIGTERM or SIGINT, which end the pass and stop every
// output and server before the process exits 0; a second signal ends it at once.
#include "app/layer_wiring.h"
#include "app/pipeline_pass.h"
#include "app/timer_monitor.h"
#include "core/config.h"
#include "core/thread_registry.h"
#include "core/utilities.h"
#include "delivery/disk_writer.h"
#include "delivery/rtsp_manager.h"
#include "device/modem.h"
#include "device/network.h"
#include "device/ping_status.h"
#include "device/push_target.h"
#include "device/reboot.h"
#include "device/time_service.h"
#include "device/tty.h"
#include "device/usb_monitor.h"
#include "device/wifi.h"
#include "media/g711.h"
#include "media/it66021_monitor.h"
#include "media/stream_pump.h"
#include "platform/platform.h"
#include "web/broadcast.h"
#include "web/onvif/discover.h"
#include "web/web_manager.h"

#if ENCODERD_HOST
#include "delivery/output_slot.h"
#include "platform/media_sdk/media_sim.h"
#include "vlc/vlc_muxer.h"
#endif

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <bitset>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

// Test hook of the PC build: ENCODERD_VLC_MUXER=<stream list> (stream indexes
// separated by commas) puts the TS multiplexer core in those streams' TS output
// slots, so the whole TS road runs on it.
std::bitset<16> g_vlc_streams;

std::unique_ptr<i_muxer> vlc_muxer_for(const muxer_config& config) {
  if (config.stream_id < 0 || config.stream_id >= 16 || !g_vlc_streams.test(config.stream_id)) return nullptr;
  return vlc_muxer_new();
}

void install_vlc_muxer_switch() {
  const char* wanted = std::getenv("ENCODERD_VLC_MUXER");
  if (!wanted) return;
  for (const char* p = wanted; *p;) {
    char* end = nullptr;
    long index = std::strtol(p, &end, 10);
    if (end == p) {
      ++p;
      continue;
    }
    if (index >= 0 && index < 16) g_vlc_streams.set(static_cast<size_t>(index));
    p = end;
  }
  if (g_vlc_streams.none()) return;
  printf("TS outputs of streams %s on the TS multiplexer core\n", wanted);
  set_ts_muxer_factory(&vlc_muxer_for);
}

// The stand-in's inputs are driven from outside through this socket, which
// lands at sandbox_root() + "/.platform/media.sock" (the stand-in maps the path).
void start_media_control() {
  media_sim::start_control_socket("/.platform/media.sock");
  install_stream_dump();
  install_vlc_muxer_switch();
}
#endif

// ---- stop on SIGTERM and SIGINT

std::atomic<bool> g_stopping{false};
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int signal_number) {
  if (g_stopping.exchange(true)) _exit(128 + signal_number);
  char byte = static_cast<char>(signal_number);
  if (write(g_stop_pipe[1], &byte, 1) < 0) {
    // Nothing to do in a handler; the flag alone still ends the loop at its next pass.
  }
}

// Waits for the first signal, then keeps asking the pass to end until the main
// thread has left it (a request made while a pass is being built would be lost).
class stop_watcher {
 public:
  ~stop_watcher() {
    if (thread_.joinable()) thread_.detach();  // start-up failed: no signal will come
  }
  bool start() {
    if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) return false;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    thread_ = std::thread([this] { run(); });
    return true;
  }
  // The main thread has left the restart loop.
  void passes_over() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      over_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    char byte;
    while (read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    printf("stopping on signal %d\n", byte);
    // While frames still flow, so that a recording ends after its last whole frame.
    stop_recorder_cleanly();
    std::unique_lock<std::mutex> hold(lock_);
    while (!over_) {
      RestartStreams();
      wake_.wait_for(hold, std::chrono::milliseconds(100));
    }
  }

  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool over_ = false;
};

// Each connection costs descriptors: allow what the hard limit allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > 65536 ? 65536 : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The outputs and files were closed by the last pass; the servers and threads end here.
void shut_down() {
  stop_timer_monitor();
  stop_ping_check();  // the timer started it: a ping in progress is ended
  stop_web_manager();
  stop_rtsp_manager();
  it66021_monitor::instance().stop();
  stop_usb_monitor();
  stop_recorder_cleanly();
  stop_disk();
  stop_route_check();
  tty_close_all();
  end_discover();
  stop_broadcast();
#if ENCODERD_HOST
  media_sim::stop_control_socket();
#endif
}

bool start_up() {
  set_thread_name("main");
  load_config();
  apply_time_zone();
  init_system_time();
  set_start_time();
  start_disk();
  set_reboot_preparation([] { stop_recorder_cleanly(); });
  tty_init();
  it66021_monitor::instance().start();
  // Receivers report the inputs they are locked on as the monitor subscribes.
  // The first pass builds every group from those settings: no group restart
  // is left over for it.
  if (!it66021_monitor::instance().wait_caught_up(std::chrono::seconds(2))) puts("input reports not read at start");
  for (int g = 0; g < 8; ++g) TakeGroupRestart(g);
  start_usb_monitor(recorder_hotplug_receiver());
  init_network();
  g711_init();
  start_ntp();
  start_wifi();
  if (start_web_manager() != 0) return false;
  start_rtsp_manager();
  start_remserial();
  start_discover();
  add_network_apply_receiver(&stop_discover);  // new addresses: discovery reopens its socket
  start_broadcast();
  start_timer_monitor();
  set_modem_link_query(&modem_is_connected);
  modem_start();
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
  stop_watcher watcher;
  if (!watcher.start()) {
    fprintf(stderr, "encoderd: no stop pipe\n");
    return 1;
  }
  raise_descriptor_limit();
  connect_layers();
#if ENCODERD_HOST
  start_media_control();
#endif
  if (!start_up()) return -1;
  while (!g_stopping) run_pipeline_pass();
  watcher.passes_over();
  shut_down();
  puts("stopped");
  return 0;
}
