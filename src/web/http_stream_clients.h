// The HTTP stream paths of the sixteen streams: request handlers that send a
// streaming reply header and enter the connection in the stream's client table,
// and the feeds that the delivery road calls on the main thread for every TS
// chunk, private packet, MJPEG picture, FLV tag and HLS segment. A feed sends
// once per piece to the whole table (one shared record), or a frame's pieces as
// one batch per client; slow clients only fill their own bounded send queues.
// An FLV video tag goes to each client in one batch with the audio tags before
// it, and a TS video frame's chunks with those of the audio writes before it:
// while video flows such audio waits for the video, at most held_audio_limit.
#pragma once

#include "core/held_audio.h"
#include "core/kord_buffer.h"
#include "core/tcp_service.h"
#include "web/hls_store.h"
#include "web/http_service.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

constexpr int http_stream_count = 16;

// Pieces of the FLV road: the stream header (file header and first tags), a
// video key-frame tag, another video tag, an audio or script tag.
namespace flv_kind {
constexpr int other_video = 0;
constexpr int key_frame = 1;
constexpr int audio_or_other = 2;
constexpr int stream_header = 3;
}  // namespace flv_kind

enum class stream_client_kind { ts, private_stream, mjpeg, flv };

class http_stream {
 public:
  // audio_hold: the longest an FLV audio tag or a TS audio write's chunks wait
  // for the next video frame.
  explicit http_stream(tcp_service& server, std::chrono::milliseconds audio_hold = held_audio_limit);
  ~http_stream();
  http_stream(const http_stream&) = delete;
  http_stream& operator=(const http_stream&) = delete;

  // Enters the six stream routes of every stream (URIs as configured now) and
  // the ".ts" segment route; existing paths keep their first handler.
  void register_routes(http_service& routes);
  // Enters the stream routes again at the paths configured now, dropping those
  // entered before (dispatcher thread: the route tables have no lock).
  void refresh_routes(http_service& routes);

  // Request handlers (the web server's dispatcher thread).
  bool request_ts(int stream, uint32_t id, http_reply& reply);
  bool request_private(int stream, uint32_t id, http_reply& reply);
  bool request_mjpg(int stream, uint32_t id, http_reply& reply);
  bool request_jpg(int stream, uint32_t id, http_reply& reply);
  bool request_flv(int stream, uint32_t id, http_reply& reply);
  bool request_hls(int stream, uint32_t id, http_reply& reply);
  bool request_hls_segment(const std::string& path, uint32_t id, http_reply& reply);

  // Feeds (the delivery thread). The data is copied before they return.
  void ts_send(int stream, const uint8_t* data, size_t length);
  void private_send(int stream, const uint8_t* packet, size_t length);
  void mjpeg_distribute(int stream, const uint8_t* picture, size_t length);
  void flv_push(int stream, const uint8_t* bytes, size_t length, int kind);
  void hls_add_segment(int stream, const kord::shared_buffer& segment);
  // Chunks of ts_send between these two go to each client as one batch (one
  // gathered write); without them every chunk goes out on its own. Those of an
  // audio write (video false) wait for the next video frame's while video flows.
  void ts_frame_begin(int stream, bool video);
  void ts_frame_end(int stream);

  // A closed connection leaves every table of every stream.
  void remove_client(uint32_t id);
  // Whether the connection is in a table of any stream.
  bool has_client(uint32_t id) const;

  size_t client_count(stream_client_kind kind, int stream) const;
  hls_store& hls(int stream) { return hls_[valid(stream) ? stream : 0]; }

  static bool valid(int stream) { return stream >= 0 && stream < http_stream_count; }

 private:
  struct client_set {
    mutable std::mutex lock;
    std::set<uint32_t> ids;
  };
  struct flv_table {
    mutable std::mutex lock;
    std::unordered_map<uint32_t, uint32_t> waiting;  // id to 1 waiting for a key frame, 0 receiving
  };
  // The order a stream's pieces go out in, its audio held for the next video
  // frame: taken under the lock, sent before it is let go. A stream's FLV tags
  // go this way as they come.
  struct held_road {
    explicit held_road(std::chrono::milliseconds limit) : held(limit) {}
    std::mutex lock;
    held_audio<kord::shared_buffer> held;
    std::vector<kord::shared_buffer> out;  // reused
  };
  using flv_road = held_road;
  // A stream's TS chunks: those of the write in progress, and those of audio
  // writes held for the next video frame.
  struct ts_road : held_road {
    using held_road::held_road;
    int depth = 0;
    bool video = false;  // the write in progress is a video frame's
    std::vector<kord::shared_buffer> chunks;
  };
  struct snapshot {
    mutable std::mutex lock;
    kord::shared_buffer picture;
    bool present = false;
  };

  static std::set<uint32_t> copy_ids(const client_set& set);
  static void add_id(client_set& set, uint32_t id);
  void send_with_header(uint32_t id, const std::string& header, const kord::shared_buffer& body);
  void send_to(const client_set& set, const uint8_t* data, size_t length);
  void ts_send_now(int stream, ts_road& road);
  void ts_write_done(int stream, ts_road& road);
  void ts_send_batch(int stream, const std::vector<kord::shared_buffer>& chunks);
  std::set<uint32_t> flv_collect(int stream, uint32_t flag, bool release);
  void flv_send(int stream, const std::vector<kord::shared_buffer>& tags);
  void hold_wake_at(std::chrono::steady_clock::time_point due);
  void hold_release_loop();
  void enter_stream_routes(http_service& routes);

  tcp_service& server_;
  client_set ts_[http_stream_count];
  client_set private_[http_stream_count];
  client_set mjpeg_[http_stream_count];
  flv_table flv_[http_stream_count];
  mutable std::mutex flv_headers_lock_;
  std::map<int, kord::shared_buffer> flv_headers_;
  hls_store hls_[http_stream_count];
  snapshot jpg_[http_stream_count];
  std::vector<std::string> entered_paths_;  // the exact routes this table owns
  std::unique_ptr<ts_road> ts_roads_[http_stream_count];
  std::unique_ptr<flv_road> flv_roads_[http_stream_count];

  // Releases held FLV and TS audio that waited its longest.
  std::mutex hold_timer_lock_;
  std::condition_variable hold_timer_wake_;
  std::chrono::steady_clock::time_point hold_timer_due_ = std::chrono::steady_clock::time_point::max();
  bool hold_timer_running_ = true;
  std::thread hold_timer_;  // started in the constructor body, once every member exists
};
