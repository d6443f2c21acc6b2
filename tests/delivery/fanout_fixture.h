// Shared pieces of the fan-out and output manager tests: settings that put
// themselves back, a stream set up for the test clip, local UDP receivers and
// the clip fed through the delivery entry points.
// Header-only: the test build compiles the *_test.cpp files alone.
#pragma once

#include "core/config.h"
#include "delivery/frame_fanout.h"
#include "delivery/media_fixture.h"
#include "delivery/muxer_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>
#include <cstdint>
#include <vector>

namespace fanout_test {

// Every setting the delivery reads, saved on entry and put back (outputs
// stopped first) on exit; every output of every stream starts switched off.
class settings_guard {
 public:
  settings_guard() {
    for (int g = 0; g < 8; ++g) groups_[g] = config.group[g];
    for (int g = 0; g < 8; ++g)
      for (int s = 0; s < 2; ++s) switch_off(config.group[g].stream[s]);
    config.rtp_multicast = 0;
    config.ts_over_rtsp = 0;
    config.ts_once = 7;
    config.audio_only = 0;
    config.video_only = 0;
    config.debug_off_stream = 0;
  }
  ~settings_guard() {
    muxer_manager::instance().stop_all();
    set_push_probe(nullptr);
    muxer_manager::instance().set_thread_join_limit(std::chrono::milliseconds(5000));
    for (int g = 0; g < 8; ++g) config.group[g] = groups_[g];
    config.rtp_multicast = rtp_multicast_;
    config.ts_over_rtsp = ts_over_rtsp_;
    config.ts_once = ts_once_;
    config.audio_only = audio_only_;
    config.video_only = video_only_;
    config.debug_off_stream = debug_off_stream_;
    config.hls_splitter_time = hls_splitter_time_;
  }
  settings_guard(const settings_guard&) = delete;
  settings_guard& operator=(const settings_guard&) = delete;

  static void switch_off(stream_config& st) {
    st.http_ts_enable = st.http_hls_enable = st.http_flv_enable = st.rtsp_enable = 0;
    st.rtmp_enable = st.rtmp_publish_enable = st.multicast_enable = 0;
    st.srt_enable = st.srt_publish_enable = 0;
  }

 private:
  group_config groups_[8];
  uint32_t rtp_multicast_ = config.rtp_multicast;
  uint32_t ts_over_rtsp_ = config.ts_over_rtsp;
  uint32_t ts_once_ = config.ts_once;
  uint32_t audio_only_ = config.audio_only;
  uint32_t video_only_ = config.video_only;
  uint32_t debug_off_stream_ = config.debug_off_stream;
  uint32_t hls_splitter_time_ = config.hls_splitter_time;
};

// Stream `index` encodes what the clip holds: H.264 and 48 kHz AAC-LC.
inline stream_config& clip_stream(int index) {
  group_config& grp = config.group[index / 2];
  grp.aenc_codec = 0;
  grp.ai_samplerate = grp.aenc_samplerate = media_fixture::sample_rate;
  grp.aenc_bitrate = 128000;
  grp.rtsp_g711 = 0;
  stream_config& st = grp.stream[index % 2];
  st.venc_codec = 96;
  st.venc_width = media_fixture::width;
  st.venc_height = media_fixture::height;
  st.venc_framerate = media_fixture::frame_rate;
  st.venc_bitrate = 400;
  st.venc_ts_muxrate = 0;
  return st;
}

inline void setup(int index) { muxer_manager::instance().setup_stream(index / 2, index % 2); }

// A UDP socket on 127.0.0.1 whose thread collects every datagram sent to it.
class udp_receiver {
 public:
  udp_receiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    reader_ = std::thread([this] { read_until_stopped(); });
  }
  ~udp_receiver() {
    stop_ = true;
    reader_.join();
    close(fd_);
  }
  udp_receiver(const udp_receiver&) = delete;
  udp_receiver& operator=(const udp_receiver&) = delete;
  int port() const { return port_; }

  // Everything received, once nothing more arrived for `quiet`.
  std::vector<std::vector<uint8_t>> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
    size_t seen = SIZE_MAX;
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (received_.size() == seen) return std::move(received_);
        seen = received_.size();
      }
      std::this_thread::sleep_for(quiet);
    }
  }

 private:
  void read_until_stopped() {
    pollfd p{fd_, POLLIN, 0};
    std::vector<uint8_t> datagram(65536);
    while (!stop_) {
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = recv(fd_, datagram.data(), datagram.size(), 0);
      if (n < 0) continue;
      std::lock_guard<std::mutex> hold(lock_);
      received_.emplace_back(datagram.begin(), datagram.begin() + n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::vector<uint8_t>> received_;
  std::thread reader_;
};

// Points stream `index`'s multicast output at a local receiver.
inline void multicast_to(int index, const udp_receiver& receiver) {
  stream_config& st = config.group[index / 2].stream[index % 2];
  st.http_ts_enable = 1;
  st.multicast_enable = 1;
  st.multicast_ip = "127.0.0.1";
  st.multicast_port = static_cast<uint32_t>(receiver.port());
}

inline void deliver(int index, const media_fixture::frame& f, uint64_t shift = 0) {
  if (f.audio) {
    on_aac_frame(index / 2, f.data.data(), static_cast<int>(f.data.size()), f.time_stamp + shift);
  } else {
    on_video_frame(index, 96, f.data.data(), static_cast<uint32_t>(f.data.size()), static_cast<uint32_t>(f.kind),
                   f.time_stamp + shift);
  }
}

// Video frames only (the audio entry feeds both streams of a group).
inline void deliver_video(int index, const media_fixture::clip& clip, uint64_t shift = 0) {
  for (const auto& f : clip.frames)
    if (!f.audio) deliver(index, f, shift);
}

inline void deliver_clip(int index, const media_fixture::clip& clip, uint64_t shift = 0) {
  for (const auto& f : clip.frames) deliver(index, f, shift);
}

inline std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& pieces, size_t skip = 0) {
  std::vector<uint8_t> all;
  for (const auto& piece : pieces)
    if (piece.size() > skip) all.insert(all.end(), piece.begin() + static_cast<long>(skip), piece.end());
  return all;
}

}  // namespace fanout_test
