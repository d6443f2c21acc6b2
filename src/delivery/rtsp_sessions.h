// What connects the RTSP connections to the media: the play registry (which
// connection plays which stream, over which transport, to which ports), the SDP
// cache that DESCRIBE answers are built from, and the fan-out that sends every
// RTP packet a stream's RTP outputs produce to each playing session.
//
// The fan-out gathers the packets of one frame (up to the RTP marker bit) on the
// calling thread and hands the whole frame to its sender thread, which gives an
// interleaved viewer the frame in one queued record (one write on its
// connection) and a UDP viewer the frame in one sendmmsg. While a stream's video
// flows, its audio frames for interleaved viewers wait (a bounded time) for the
// next video frame and go out with it in one gathered write, in the order they
// came. The delivery thread never touches a socket, so no viewer can stall it.
#pragma once

#include "core/held_audio.h"
#include "core/kord_buffer.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

constexpr int rtsp_stream_count = 16;
constexpr int rtsp_track_video = 1;
constexpr int rtsp_track_audio = 0;

// One playing connection of a stream.
struct rtsp_play_session {
  uint32_t connection_id = 0;
  int32_t video = -1;       // client RTP port (UDP) or interleaved channel (TCP) of track1; -1 none
  int32_t video_rtcp = -1;  // client RTCP port (UDP) of track1
  int32_t audio = -1;       // the same for track2; -1 when no audio track was set up
  int32_t audio_rtcp = -1;
  uint32_t client_address = 0;  // IPv4, host byte order
  int32_t udp = 0;              // 1 RTP over UDP, 0 interleaved on the TCP connection
};
using rtsp_play_map = std::map<uint32_t, rtsp_play_session>;

// The registry. A stream index outside 0..15 is taken as 0.
// A connection that already plays the stream keeps its first record.
void rtsp_play_add(int stream, const rtsp_play_session& session);
void rtsp_play_remove(int stream, uint32_t connection_id);
void rtsp_play_remove_all(uint32_t connection_id);
rtsp_play_map rtsp_play_snapshot(int stream);
// The same snapshot without copying: an immutable map replaced on every change.
std::shared_ptr<const rtsp_play_map> rtsp_play_view(int stream);
size_t rtsp_play_count(int stream);

// An RTCP packet by its packet type (192..195, 200..210).
bool rtsp_is_rtcp(const uint8_t* data, size_t length);
// One packet of a stream's RTP output (track 1 video or TS, 0 audio) for every
// session that plays the stream. Called by the RTP outputs' write callbacks.
void rtsp_send_packet(int stream, int track, const uint8_t* data, int length);

// SDP cache: per stream the media lines of its open RTP video, audio and TS outputs.
struct rtsp_sdp_cache {
  std::recursive_mutex lock;
  std::string video[rtsp_stream_count];
  std::string audio[rtsp_stream_count];
  std::string ts[rtsp_stream_count];
};
rtsp_sdp_cache& get_stream_sdp();
// The m=, a=rtpmap: and a=fmtp: lines of an SDP text, each ended by CR LF.
std::string split_sdp_media(const std::string& text);
// Stores the SDP an RTP output produced when it opened (video flag: type 4, TS
// flag: type 6); an empty text, given when the output closes, drops its lines.
// A text without media lines keeps the previous ones.
void set_stream_sdp(int stream, int video, int ts, const char* text, int length);
// The DESCRIBE body of a stream: track1 video (or TS), track2 audio. `media`,
// when given, tells whether an RTP output of the stream has given its media
// lines; it is read with the texts, so it always agrees with the body.
std::string make_rtsp_sdp(int stream, bool* media = nullptr);
// Whether the settings open an RTP output of the stream, so that its media
// lines are still to come: the stream's encoder runs, RTSP is on, and with TS
// over RTSP the TS output that feeds the RTP one is on too.
bool rtsp_media_expected(int stream);

// Fixed limits of the fan-out (not settings); tests and the benchmark change them.
struct rtsp_fanout_limits {
  size_t queue_bytes = 32u << 20;      // frames waiting for a sender thread
  size_t frame_packets = 1024;         // a longer batch is sent without waiting for its end
  size_t frame_bytes = 2u << 20;
  int senders = 0;                     // sender threads, each serving a share of the sessions; 0: one per CPU, at most 2
  bool udp_segmentation = true;        // UDP generic segmentation offload where the kernel has it
  // Longest wait of an audio frame for the video frame it is written with; 0: no waiting.
  std::chrono::milliseconds audio_hold = held_audio_limit;
};

// Counters of the fan-out, read by tests and the benchmark.
struct rtsp_fanout_stats {
  uint64_t frames = 0;          // frames handed to the senders
  uint64_t frames_dropped = 0;  // frames the senders fell too far behind to send
  uint64_t tcp_frames = 0;      // whole-frame records queued on connections
  uint64_t tcp_writes = 0;      // batches of such records (one gathered write each)
  uint64_t tcp_refused = 0;     // frames a connection's full queue refused
  uint64_t udp_calls = 0;       // sendmmsg calls
  uint64_t udp_packets = 0;     // datagrams handed to the kernel
  uint64_t udp_dropped = 0;     // datagrams the kernel refused
};

class tcp_service;

// One frame's packets back to back, shared by every sender.
struct rtsp_frame {
  struct packet {
    uint32_t offset;
    uint32_t length;
    bool rtcp;
  };
  int stream = 0;
  int track = rtsp_track_video;
  std::vector<uint8_t> bytes;
  std::vector<packet> packets;
  std::shared_ptr<const rtsp_play_map> sessions;
};

class rtsp_fanout {
 public:
  // The sockets are the server's video RTP, video RTCP, audio RTP and audio RTCP
  // sockets (-1 for none); the service carries the interleaved viewers.
  rtsp_fanout(tcp_service& service, const int udp_sockets[4], const rtsp_fanout_limits& limits = {});
  ~rtsp_fanout();
  rtsp_fanout(const rtsp_fanout&) = delete;
  rtsp_fanout& operator=(const rtsp_fanout&) = delete;

  // One RTP or RTCP packet; returns at once.
  void send_packet(int stream, int track, bool rtcp, const uint8_t* data, uint32_t length);
  rtsp_fanout_stats stats() const;
  // Waits until the senders have sent everything queued (tests, benchmark).
  bool wait_idle(std::chrono::milliseconds limit) const;

 private:
  struct assembly;
  struct counters;
  class sender;

  void flush(int stream, int track, assembly& pending);

  tcp_service& service_;
  const rtsp_fanout_limits limits_;
  std::unique_ptr<assembly[]> pending_;  // per stream and track
  std::unique_ptr<counters> counters_;
  std::vector<std::unique_ptr<sender>> senders_;
};
