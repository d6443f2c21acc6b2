// Drives one libvsipreg handle as encoderd does, for the end-to-end test:
// start it toward a platform, then push an H.264 elementary stream and G.711
// A-law audio in real time, and stop and delete it at the end.
//
//   vsipreg_push --platform IP --port PORT --platform-id ID --device-id ID
//                --password PW --video FILE.h264 --audio FILE.alaw --seconds N
//                [--register-period S] [--keepalive-period S] [--go-file PATH]
#include "vsipreg.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Sets the stream timing: 40 ms per video frame is 25 frames a second. Each audio chunk is 160
// one-byte G.711 samples, which is 20 ms at 8 kHz. Both timestamp steps are on a 90 kHz clock, so
// 3600 ticks is 40 ms and 1800 ticks is 20 ms.
constexpr milliseconds video_interval {40};
constexpr milliseconds audio_interval {20};
constexpr size_t audio_frame_bytes = 160;
constexpr unsigned video_ticks = 3600;  // 90 kHz ticks per frame
constexpr unsigned audio_ticks = 1800;

// Set only by the signal handlers. It is polled by the push loop and by wait_for_file, so either
// signal ends the run at the next check.
std::atomic<bool> stopping {false};

// A path that cannot be opened gives an empty vector. main then reports that as missing input
// instead of failing here.
std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Finds the next 00 00 01 start code at or after from. It moves back one byte to take in a leading
// zero of a four-byte code, but never to before from. It returns data.size() when none is found.
// For 00 00 00 01 searched from 0, the match is at 1 and the result is 0.
size_t next_start_code(const std::vector<unsigned char>& data, size_t from) {
  for (size_t i = from; i + 3 <= data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i > from && data[i - 1] == 0 ? i - 1 : i;
  }
  return data.size();
}

// Access units of a stream with one slice per picture: the units up to and
// including each picture's slice.
std::vector<std::vector<unsigned char>> access_units(const std::vector<unsigned char>& data) {
  std::vector<std::vector<unsigned char>> units;
  // Any bytes before the first start code are dropped from every unit.
  size_t unit_start = next_start_code(data, 0);
  for (size_t at = unit_start; at < data.size();) {
    // Moves past all the start code's zero bytes and its 01 byte to reach the NAL header byte.
    size_t header = at;
    while (header < data.size() && data[header] == 0) ++header;
    ++header;
    size_t next = next_start_code(data, header);
    // The low five bits of the header are the NAL unit type. Types 1 and 5 are non-IDR and IDR
    // slices.
    int type = header < data.size() ? data[header] & 0x1F : 0;
    // A unit closes only at a slice, so parameter sets and other NAL units before it go into the
    // same unit. NAL units after the last slice are never emitted.
    if (type == 1 || type == 5) {
      units.emplace_back(data.begin() + static_cast<long>(unit_start), data.begin() + static_cast<long>(next));
      unit_start = next;
    }
    at = next;
  }
  return units;
}

std::map<std::string, std::string> options(int argc, char** argv) {
  std::map<std::string, std::string> found;
  // Reads arguments as key and value pairs. An unpaired last argument is ignored, and a repeated
  // key keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) found[argv[i]] = argv[i + 1];
  return found;
}

// Polls every 50 ms for up to 400 tries, about 20 s. It returns false on timeout or when a stop
// signal arrives.
bool wait_for_file(const std::string& path) {
  struct stat st {};
  for (int i = 0; i < 400 && !stopping; ++i) {
    if (stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Looking up a missing key with operator[] inserts an empty string. That is why the two period
  // options are tested with count before use.
  auto option = options(argc, argv);
  auto video = access_units(read_file(option["--video"]));
  auto audio = read_file(option["--audio"]);
  // At least one whole 160-byte chunk is needed, or the modulus at the audio offset would be zero.
  if (video.empty() || audio.size() < audio_frame_bytes) {
    fprintf(stderr, "no video access units or audio in the given files\n");
    return 2;
  }
  signal(SIGTERM, [](int) { stopping = true; });
  signal(SIGINT, [](int) { stopping = true; });
  int handle = GB28181_new();
  printf("handle %d\n", handle);
  // With --go-file, the handle exists but is not started until that file appears. A timeout exits
  // with 2.
  if (!option["--go-file"].empty() && !wait_for_file(option["--go-file"])) return 2;
  if (GB28181_start(handle, option["--platform"].c_str(), option["--port"].c_str(), option["--platform-id"].c_str(),
                    option["--device-id"].c_str(), option["--password"].c_str()) != 0) {
    printf("GB28181_start failed\n");
    return 1;
  }
  // Both periods default to 10 s when their option is absent.
  GB28181_registertime(handle, atoi(option.count("--register-period") ? option["--register-period"].c_str() : "10"));
  GB28181_heartbeattime(handle, atoi(option.count("--keepalive-period") ? option["--keepalive-period"].c_str() : "10"));

  auto start = clock_type::now();
  // A missing --seconds gives atoi("") = 0, so the push loop never runs.
  auto end = start + std::chrono::seconds(atoi(option["--seconds"].c_str()));
  unsigned long frames = 0, chunks = 0;
  while (!stopping && clock_type::now() < end) {
    // Each stream's due time is computed from start, not from the last push, so late wakeups do
    // not add up into drift.
    auto next_video = start + video_interval * frames;
    auto next_audio = start + audio_interval * chunks;
    std::this_thread::sleep_until(std::min(next_video, next_audio));
    // Ties go to video. At 40 ms both are due, so frame 1 is pushed before audio chunk 2.
    if (next_video <= next_audio) {
      // Access units repeat from the first once the file runs out.
      const auto& unit = video[frames % video.size()];
      unsigned pts = static_cast<unsigned>(frames * video_ticks);
      GB28181_pushvideo(handle, unit.data(), static_cast<int>(unit.size()), pts, pts);
      ++frames;
    } else {
      // The offset wraps within whole chunks only. With 1000 audio bytes, 960 are used and chunk 6
      // starts again at offset 0.
      size_t offset = (chunks * audio_frame_bytes) % (audio.size() - audio.size() % audio_frame_bytes);
      unsigned pts = static_cast<unsigned>(chunks * audio_ticks);
      GB28181_pushaudio(handle, audio.data() + offset, static_cast<int>(audio_frame_bytes), pts, pts);
      ++chunks;
    }
  }
  // Registration state is printed before and after stop, so the test can compare the two.
  printf("pushed %lu video frames and %lu audio frames; registered %d\n", frames, chunks, GB28181_getstate(handle));
  printf("stop %d\n", GB28181_stop(handle));
  printf("registered after stop %d\n", GB28181_getstate(handle));
  printf("delete %d\n", GB28181_delete(handle));
  fflush(stdout);
  return 0;
}
