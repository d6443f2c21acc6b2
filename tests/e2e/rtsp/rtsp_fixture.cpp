// The media side of the RTSP end-to-end test until the whole daemon delivers:
// the real RTSP server (start_rtsp_manager: ports 554 and rtsp_port) fed with
// real encoded media through the RTP outputs, in one process.
//
//   rtsp_fixture [--codec h264|h265|mjpeg] [--ts] [--password PASS] [--seconds S]
//                [--viewers N [--linger S]] [--serve S]
//
// --viewers N: waits until N sessions play stream 0 ("/0"), plays the clip once
// at its own pace and prints "delivered video=V audio=A" (A: the audio frames
// that left the RTP output); then waits up to --linger seconds for the viewers
// to leave and closes every connection.
// --serve S: plays the clip over and over for S seconds whoever watches.
// Prints "ready" once it listens. SIGTERM or SIGINT ends it cleanly (status 0):
// the server and its threads are stopped before it returns.
#include "app/layer_wiring.h"
#include "core/config.h"
#include "delivery/ffmpeg_muxer.h"
#include "delivery/rtsp_manager.h"
#include "delivery/rtsp_sessions.h"
#include "e2e/rtsp/rtsp_feed.h"
#include "platform/platform.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct options {
  int payload = muxer_code::h264;
  bool ts = false;
  std::string password;
  int seconds = 3;
  int viewers = 0;
  int linger = 0;
  int serve = 0;
};

bool parse(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--ts") {
      o.ts = true;
      continue;
    }
    if (!value) return false;
    ++i;
    if (a == "--codec")
      o.payload = std::string(value) == "h265" ? muxer_code::h265 : std::string(value) == "mjpeg" ? muxer_code::mjpeg
                                                                                                   : muxer_code::h264;
    else if (a == "--password")
      o.password = value;
    else if (a == "--seconds")
      o.seconds = std::atoi(value);
    else if (a == "--viewers")
      o.viewers = std::atoi(value);
    else if (a == "--linger")
      o.linger = std::atoi(value);
    else if (a == "--serve")
      o.serve = std::atoi(value);
    else
      return false;
  }
  return o.seconds > 0;
}

void configure(const options& o) {
  for (int g = 0; g < 8; ++g)
    for (int s = 0; s < 2; ++s) config.group[g].stream[s].rtsp_uri = "/" + std::to_string(g * 2 + s);
  config.rtsp_port = 8554;
  config.ts_over_rtsp = o.ts ? 1 : 0;
  config.httpts_password_enable = o.password.empty() ? 0 : 1;
  config.html_password = o.password;
  config.net_packet_drop_threshold = 5000;
  config.rtsp_udp_sock_buf_size = 20971520;
}

std::atomic<bool> g_stop{false};

void on_stop_signal(int) { g_stop = true; }

bool wait_viewers(int count) {
  for (int i = 0; i < 600 && !g_stop; ++i) {
    if (rtsp_play_count(0) >= static_cast<size_t>(count)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Plays as the options ask; the process status.
int run(const options& o, const rtsp_feed::clip& media, rtsp_manager& server) {
  rtsp_feed::feeder feed(0, media, true, o.ts);
  feed.open(media);
  printf("ready\n");
  auto go_on = [] { return !g_stop.load(); };
  if (o.viewers > 0) {
    if (!wait_viewers(o.viewers)) {
      printf("viewers missing: %zu of %d\n", rtsp_play_count(0), o.viewers);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last PLAY answer is read
    feed.play(media, 0, go_on);
    server.fanout()->wait_idle(std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    printf("delivered video=%d audio=%d\n", media.video_frames, media.audio_frames - 1);
    for (int i = 0; i < o.linger * 10 && rtsp_play_count(0) > 0 && go_on(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.serve);
  auto serving = [&] { return go_on() && std::chrono::steady_clock::now() < end; };
  uint64_t span = static_cast<uint64_t>(o.seconds) * 1000000;
  for (uint64_t offset = 0; serving(); offset += span) feed.play(media, offset, serving);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  if (!parse(argc, argv, o)) {
    fprintf(stderr, "usage: rtsp_fixture [--codec h264|h265|mjpeg] [--ts] [--password P] [--seconds S] "
                    "[--viewers N | --serve S]\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string error;
  if (!platform::init(error)) {
    fprintf(stderr, "rtsp_fixture: %s\n", error.c_str());
    return 1;
  }
  connect_layers();
  configure(o);
  rtsp_feed::clip media = rtsp_feed::make_clip(o.payload, 640, 360, 25, 1000000, o.seconds, true);
  if (media.video_frames == 0) {
    fprintf(stderr, "rtsp_fixture: no encoder for the codec\n");
    return 1;
  }
  struct sigaction stop{};
  stop.sa_handler = on_stop_signal;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  set_muxer_sdp_sink([](int stream, int video, int ts, const std::string& sdp) {
    set_stream_sdp(stream, video, ts, sdp.data(), static_cast<int>(sdp.size()));
  });
  // Owned here, so that it and its threads end before the program does.
  rtsp_manager server;
  if (server.start(554, static_cast<int32_t>(config.rtsp_port)) != 0) {
    fprintf(stderr, "rtsp_fixture: cannot listen\n");
    return 1;
  }
  rtsp_manager::set_current(&server);
  int status = run(o, media, server);
  server.service().close_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  set_muxer_sdp_sink(nullptr);
  return status;
}
