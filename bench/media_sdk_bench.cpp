// CPU cost of the media SDK stand-in: per encoded stream at 1080p30, 720p30
// and 360p30 (test card, H.264 and H.265), for the no-signal picture, and for
// the program's default run (eight groups, sixteen streams, group 0 live).
// First, how fast one thread renders the test card and encodes it at 1080p,
// unpaced: above 30 fps a 1080p30 stream keeps up on one core.
#include "platform/media_sdk/hi_mpi.h"
#include "platform/media_sdk/media_sim.h"
#include "platform/media_sdk/test_card.h"
#include "platform/media_sdk/venc_engine.h"
#include "platform/media_sdk_rig.h"

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Process CPU, all threads, the drain thread included.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Monotonic wall time for the rates.
double wall_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One encoder: its group, stream 0 or 1 within the group, and its settings.
struct stream_spec {
  int group, stream;
  rig::encoder_spec encoder;
};

struct scenario {
  const char* name;
  std::vector<stream_spec> streams;
  bool no_signal;  // every group shows the no-signal picture
  // True leaves the inputs as media_sim::reset leaves them instead of setting all eight groups.
  bool default_inputs = false;
};

// Drains every channel as the program's pump would, counting frames.
void drain(const std::vector<int>& chns, std::atomic<bool>& running, std::atomic<uint64_t>& frames) {
  // The fd set is rebuilt on each pass; the 100 ms select timeout bounds how long a stop takes to
  // be seen.
  while (running) {
    fd_set set;
    FD_ZERO(&set);
    int top = 0;
    for (int c : chns) {
      int fd = HI_MPI_VENC_GetFd(c);
      FD_SET(fd, &set);
      top = std::max(top, fd);
    }
    timeval tv{0, 100000};
    if (select(top + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
    for (int c : chns) {
      rig::frame f;
      // Each readable channel gets one get_frame call, and a true result counts a frame.
      if (FD_ISSET(HI_MPI_VENC_GetFd(c), &set) && rig::get_frame(c, f, 0)) ++frames;
    }
  }
}

void run(const scenario& s, double seconds) {
  media_sim::reset();
  if (!s.default_inputs) {
    // All eight groups get a 1080p30 input, with or without signal.
    for (int g = 0; g < 8; ++g) media_sim::set_input(g, {!s.no_signal, 1920, 1080, 30, false});
  }
  rig::start_system();
  std::vector<int> chns;
  std::vector<uint32_t> blocks;
  for (int g = 0; g < 8; ++g) {
    bool used = false;
    for (const auto& st : s.streams) used = used || st.group == g;
    // Groups with no stream in the scenario are not started.
    if (!used) continue;
    rig::start_group(g, 1920, 1080);
    // Groups without signal get the user picture before their encoders start.
    if (!media_sim::get_input(g).signal) blocks.push_back(rig::set_user_picture(g, 60, 110, 140));
    for (const auto& st : s.streams) {
      if (st.group != g) continue;
      if (rig::start_encoder(g, st.stream, st.encoder) != 0) std::fprintf(stderr, "cannot start %s\n", s.name);
      // Channel number is 2 * group + stream, so each group owns two channels.
      chns.push_back(2 * g + st.stream);
    }
  }
  std::atomic<bool> running{true};
  std::atomic<uint64_t> frames{0};
  std::thread consumer(drain, std::cref(chns), std::ref(running), std::ref(frames));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // encoders open
  // Measuring starts after the warm-up, so encoder start-up is left out.
  double cpu0 = cpu_seconds(), wall0 = wall_seconds();
  uint64_t frames0 = frames;
  std::this_thread::sleep_for(std::chrono::milliseconds(int(seconds * 1000)));
  double cpu = cpu_seconds() - cpu0, wall = wall_seconds() - wall0;
  uint64_t got = frames - frames0;
  running = false;
  consumer.join();
  media_sim::reset();
  // Process CPU over wall time: 0.5 s over 5 s is 10 % of a core; the per-stream share divides it
  // by the stream count.
  double share = 100.0 * cpu / wall;
  std::printf("%-34s %2zu streams  %6.1f fps/stream  CPU %6.1f %% of a core total, %6.2f %% per stream\n", s.name,
              chns.size(), got / wall / chns.size(), share, share / chns.size());
  std::fflush(stdout);
}

// Renders and encodes frames back to back on this thread.
void encode_speed(const char* name, uint32_t type, uint32_t rc_mode, uint32_t profile, int frames) {
  sdk_sim::encoder_settings s;
  s.type = type;
  s.width = 1920;
  s.height = 1080;
  s.fps = 30;
  s.gop = 30;
  s.rc_mode = rc_mode;
  s.bitrate = 4000;
  s.profile = profile;
  auto encoder = sdk_sim::video_encoder::open(s);
  if (!encoder) {
    std::fprintf(stderr, "cannot open %s\n", name);
    return;
  }
  sdk_sim::picture_maker maker;
  sdk_sim::picture_request request;
  request.width = s.width;
  request.height = s.height;
  sdk_sim::yuv_image picture;
  sdk_sim::encoded_frame out;
  double render = 0, bytes = 0, wall0 = wall_seconds(), cpu0 = cpu_seconds();
  for (int i = 0; i < frames; ++i) {
    // Render time is summed apart, giving the card-alone rate frames / render.
    double t = cpu_seconds();
    request.frame_index = uint64_t(i);
    maker.render(request, picture);
    render += cpu_seconds() - t;
    if (encoder->encode(picture, 0, out)) bytes += double(out.data.size());
  }
  double wall = wall_seconds() - wall0, cpu = cpu_seconds() - cpu0;
  // Bit rate over media time at 30 fps: 150 frames are 5 s, so 2.5 MB gives 4000 kbit/s.
  std::printf("%-36s %6.1f fps unpaced (card alone %6.1f fps), CPU %5.1f %% of a core, %6.0f kbit/s\n", name,
              frames / wall, frames / render, 100.0 * cpu / wall, bytes * 8 / (frames / 30.0) / 1000);
  std::fflush(stdout);
}

rig::encoder_spec enc(uint32_t type, uint32_t w, uint32_t h, uint32_t kbps) {
  rig::encoder_spec e;
  e.type = type;
  e.width = w;
  e.height = h;
  e.kbps = kbps;
  // CBR for the given codec; any type other than H.264 or H.265 gets MJPEG CBR.
  e.rc_mode = type == payload_h264 ? venc_rc_h264_cbr : type == payload_h265 ? venc_rc_h265_cbr : venc_rc_mjpeg_cbr;
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  // The unpaced tests encode as many frames as the paced runs last at 30 fps.
  int frames = int(seconds * 30);
  encode_speed("H.264 1080p CBR High, one thread", payload_h264, venc_rc_h264_cbr, 2, frames);
  encode_speed("H.264 1080p CBR Main, one thread", payload_h264, venc_rc_h264_cbr, 1, frames);
  encode_speed("H.264 1080p CBR Baseline, one thread", payload_h264, venc_rc_h264_cbr, 0, frames);
  encode_speed("H.264 1080p VBR High, one thread", payload_h264, venc_rc_h264_avbr, 2, frames);
  encode_speed("H.265 1080p CBR, one thread", payload_h265, venc_rc_h265_cbr, 0, frames);
  // The third member of each entry is no_signal.
  const std::vector<scenario> scenarios = {
      {"H.264 1080p30 test card", {{0, 0, enc(payload_h264, 1920, 1080, 4000)}}, false},
      {"H.264 720p30 test card", {{0, 0, enc(payload_h264, 1280, 720, 2000)}}, false},
      {"H.264 360p30 test card", {{0, 0, enc(payload_h264, 640, 360, 800)}}, false},
      {"H.265 1080p30 test card", {{0, 0, enc(payload_h265, 1920, 1080, 4000)}}, false},
      {"H.265 720p30 test card", {{0, 0, enc(payload_h265, 1280, 720, 2000)}}, false},
      {"H.265 360p30 test card", {{0, 0, enc(payload_h265, 640, 360, 800)}}, false},
      {"MJPEG 720p30 test card", {{0, 0, enc(payload_mjpeg, 1280, 720, 8000)}}, false},
      {"H.264 1080p30 no-signal picture", {{0, 0, enc(payload_h264, 1920, 1080, 4000)}}, true},
      {"H.265 1080p30 no-signal picture", {{0, 0, enc(payload_h265, 1920, 1080, 4000)}}, true},
      {"MJPEG 1080p30 no-signal picture", {{0, 0, enc(payload_mjpeg, 1920, 1080, 8000)}}, true},
  };
  for (const auto& s : scenarios) run(s, seconds);
  // The program's defaults: 1080p main and 720p sub stream per group, H.264,
  // group 0 with a signal, the others showing the no-signal picture.
  scenario defaults{"default run (8 groups, 16 streams)", {}, false, true};
  // Sixteen streams: a 1080p main and a 720p sub stream in each of the eight groups.
  for (int g = 0; g < 8; ++g) {
    defaults.streams.push_back({g, 0, enc(payload_h264, 1920, 1080, 4000)});
    defaults.streams.push_back({g, 1, enc(payload_h264, 1280, 720, 2000)});
  }
  run(defaults, seconds);
  return 0;
}
