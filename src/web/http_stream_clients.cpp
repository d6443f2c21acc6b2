/*
 * Serves live media over HTTP: each request handler sends a reply head and then adds the
 * connection id to a per-stream client set, and the feed methods copy the ids and push data to
 * them. TS chunks and FLV tags pass through per-stream roads that hold audio until video flows,
 * and a timer thread in hold_release_loop sends held audio once it is due. The last JPEG picture
 * and the HLS playlist and segments are kept for single requests. Each client set, each road and
 * the FLV headers have their own mutex, and the timer has a separate one that hold_wake_at and the
 * loop share.
 */
#include "web/http_stream_clients.h"

#include "core/config.h"
#include "core/thread_registry.h"
#include "web/static_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Heads of endless replies have no Content-Length; they are sent with sizeof minus 1 so the
// terminating NUL stays out.
const char ts_header[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Enc\r\n\r\n";
// The boundary here must match the one mjpeg_part_header writes before each picture.
const char mjpeg_header[] =
    "HTTP/1.1 200 OK\r\nPragma: no-cache\r\nContent-Type: multipart/x-mixed-replace;boundary=mjpeg88888888\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Enc\r\nConnection: keep-alive\r\n\r\n";
const char flv_header[] =
    "HTTP/1.1 200 OK\r\nContent-Type: video/flv\r\nServer: Enc\r\nConnection: close\r\nPragma: no-cache\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\nAccess-Control-Allow-Origin: *\r\n\r\n";

std::string jpeg_header(size_t length) {
  char text[256];
  snprintf(text, sizeof text,
           "HTTP/1.1 200 OK\r\nContent-Length: %zu\r\nContent-Type: image/jpeg\r\nCache-Control: no-cache\r\n"
           "Access-Control-Allow-Origin: *\r\nServer: Enc\r\n\r\n",
           length);
  return text;
}

std::string playlist_header(size_t length) {
  char text[256];
  snprintf(text, sizeof text,
           "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %zu\r\n"
           "Content-Type: application/vnd.apple.mpegurl\r\nCache-Control: no-cache, must-revalidate\r\n"
           "Access-Control-Allow-Origin: *\r\nPramga: no-cache\r\nConnection: keep-alive\r\n\r\n",
           length);
  return text;
}

std::string segment_header(size_t length) {
  char text[256];
  snprintf(
      text, sizeof text,
      "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %zu\r\nContent-Type: application/octet-stream\r\n"
      "Access-Control-Allow-Origin: *\r\nConnection: keep-alive\r\n\r\n",
      length);
  return text;
}

std::string mjpeg_part_header(size_t length) {
  char text[512];
  snprintf(text, sizeof text, "--mjpeg88888888\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n", length);
  return text;
}

// A length above UINT32_MAX or a failed reserve gives false; a zero length reserves without
// copying.
bool copy_into(kord::shared_buffer& record, const uint8_t* data, size_t length) {
  if (length > UINT32_MAX || !record.reserve(static_cast<uint32_t>(length))) return false;
  if (length) memcpy(record.data(), data, length);
  return true;
}

// "<index>_<number>.ts" after the last '/': false when malformed.
bool parse_segment_name(const std::string& path, int& stream, uint64_t& number) {
  // For "/hls/1_42.ts" slash is 4, underscore 6 and suffix 9, so the index text is "1" and the
  // number text "42".
  size_t slash = path.rfind('/');
  size_t underscore = path.rfind('_');
  size_t suffix = path.rfind(".ts");
  if (suffix == std::string::npos || underscore == std::string::npos) return false;
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  // Rejects an underscore before the name, an empty index and an empty number.
  if (underscore < start || suffix <= underscore + 1 || underscore == start) return false;
  std::string index_text = path.substr(start, underscore - start);
  std::string number_text = path.substr(underscore + 1, suffix - underscore - 1);
  long index = strtol(index_text.c_str(), nullptr, 10);
  // Only indexes 0 to http_stream_count minus 1 are taken.
  if (index < 0 || index >= http_stream_count) return false;
  stream = static_cast<int>(index);
  number = static_cast<uint64_t>(static_cast<int64_t>(strtoll(number_text.c_str(), nullptr, 10)));
  return true;
}

}  // namespace

// Every stream gets an FLV road and a TS road with the same audio hold time.
http_stream::http_stream(tcp_service& server, std::chrono::milliseconds audio_hold) : server_(server) {
  for (int i = 0; i < http_stream_count; ++i) {
    hls_[i].set_stream_index(i);
    flv_roads_[i] = std::make_unique<flv_road>(audio_hold);
    ts_roads_[i] = std::make_unique<ts_road>(audio_hold);
  }
  // The timer thread starts last, after every road it will visit exists.
  hold_timer_ = std::thread([this] { hold_release_loop(); });
}

http_stream::~http_stream() {
  {
    // The flag is cleared under the timer lock, so the loop sees it whether it is waiting or
    // sending; join runs before any member is destroyed.
    std::lock_guard<std::mutex> hold(hold_timer_lock_);
    hold_timer_running_ = false;
  }
  hold_timer_wake_.notify_all();
  hold_timer_.join();
}

void http_stream::register_routes(http_service& routes) {
  enter_stream_routes(routes);
  // Segment names claimed by no exact route reach this substring route, since find tries exact
  // paths first.
  routes.add_substring_route(
      ".ts",
      [this](const std::string& path, param_list, http_reply& reply, const std::string&, const std::string&,
             uint64_t id, int32_t, uint32_t) { return request_hls_segment(path, static_cast<uint32_t>(id), reply); },
      route_kind::stream);
}

void http_stream::refresh_routes(http_service& routes) {
  // Only paths this object entered are removed, and only while still of stream kind; re-entering
  // from the config makes changed URIs take effect.
  for (const std::string& path : entered_paths_) routes.remove_route(path, route_kind::stream);
  entered_paths_.clear();
  enter_stream_routes(routes);
}

void http_stream::enter_stream_routes(http_service& routes) {
  using member = bool (http_stream::*)(int, uint32_t, http_reply&);
  // Wraps a member handler with its stream index into the route signature; path, parameters, user
  // and password are ignored.
  auto bind = [this](member handler, int stream) -> http_handler {
    return [this, handler, stream](const std::string&, param_list, http_reply& reply, const std::string&,
                                   const std::string&, uint64_t id, int32_t,
                                   uint32_t) { return (this->*handler)(stream, static_cast<uint32_t>(id), reply); };
  };
  auto enter = [&](const config_text& uri, member handler, int stream, bool endless) {
    std::string path = uri.str();
    // A path already taken by another route is skipped and not recorded, so a refresh never
    // removes it.
    if (routes.add_route(path, bind(handler, stream), route_kind::stream, endless)) entered_paths_.push_back(path);
  };
  for (int i = 0; i < http_stream_count; ++i) {
    // Stream i is slot i%2 of group i/2: stream 5 is group 2, slot 1.
    const stream_config& st = config.group[i / 2].stream[i % 2];
    // TS, MJPEG, FLV and private replies are endless; JPEG and HLS replies carry their own length.
    enter(st.http_ts_uri, &http_stream::request_ts, i, true);
    enter(st.http_jpg_uri, &http_stream::request_jpg, i, false);
    enter(st.http_mjpg_uri, &http_stream::request_mjpg, i, true);
    enter(st.http_hls_uri, &http_stream::request_hls, i, false);
    enter(st.http_flv_uri, &http_stream::request_flv, i, true);
    enter(st.http_private_uri, &http_stream::request_private, i, true);
  }
}

// ---- request handlers: the header is queued before the id becomes visible to a feed

std::set<uint32_t> http_stream::copy_ids(const client_set& set) {
  // A copy is returned so sending happens outside the set's lock.
  std::lock_guard<std::mutex> hold(set.lock);
  return set.ids;
}

void http_stream::add_id(client_set& set, uint32_t id) {
  std::lock_guard<std::mutex> hold(set.lock);
  set.ids.insert(id);
}

bool http_stream::request_ts(int stream, uint32_t id, http_reply& reply) {
  if (!valid(stream)) return false;
  reply = {octet_reply, ts_header};
  printf("request_ts:%d\n", stream);
  // The id joins the set only after its head is queued, so feed data never goes out before the
  // head.
  if (server_.send_pieces(id, ts_header, sizeof ts_header - 1)) add_id(ts_[stream], id);
  return true;
}

// The generic 200 header with no length and no type, then the packets.
bool http_stream::request_private(int stream, uint32_t id, http_reply& reply) {
  if (!valid(stream)) return false;
  printf("request_private:%d\n", stream);
  reply.first = octet_reply;
  std::string header = ok_header(0, "");
  if (server_.send_pieces(id, header.data(), header.size())) add_id(private_[stream], id);
  return true;
}

bool http_stream::request_mjpg(int stream, uint32_t id, http_reply& reply) {
  if (!valid(stream)) return false;
  reply = {octet_reply, mjpeg_header};
  printf("request_mjpg:%d\n", stream);
  if (server_.send_pieces(id, mjpeg_header, sizeof mjpeg_header - 1)) add_id(mjpeg_[stream], id);
  return true;
}

bool http_stream::request_flv(int stream, uint32_t id, http_reply& reply) {
  if (!valid(stream)) return false;
  reply = {octet_reply, flv_header};
  bool queued = server_.send_pieces(id, flv_header, sizeof flv_header - 1);
  printf("request_flv:%d\n", stream);
  if (!queued) return true;
  std::lock_guard<std::mutex> hold(flv_[stream].lock);
  // Flag 1 marks a joining client; flv_push turns it to 0 when the client starts at a key frame.
  flv_[stream].waiting.emplace(id, 1);
  return true;
}

// No picture yet: the request goes on to the files, as a playlist does.
bool http_stream::request_jpg(int stream, uint32_t id, http_reply& reply) {
  if (!valid(stream)) return false;
  kord::shared_buffer picture;
  {
    std::lock_guard<std::mutex> hold(jpg_[stream].lock);
    // Without a stored picture the handler declines and the request goes on to the static files.
    if (!jpg_[stream].present) return false;
    // The shared buffer is taken under the lock and sent after it is released.
    picture = jpg_[stream].picture;  // stored pictures are never written again
  }
  reply.first = octet_reply;
  send_with_header(id, jpeg_header(picture.size()), picture);
  return true;
}

bool http_stream::request_hls(int stream, uint32_t id, http_reply& reply) {
  if (!valid(stream)) return false;
  std::string playlist = hls_[stream].playlist();
  // An empty playlist declines the request as well.
  if (playlist.empty()) return false;
  reply.first = octet_reply;
  std::string header = playlist_header(playlist.size());
  server_.send_pieces(id, header.data(), header.size(), playlist.data(), playlist.size());
  return true;
}

bool http_stream::request_hls_segment(const std::string& path, uint32_t id, http_reply& reply) {
  int stream;
  uint64_t number;
  if (!parse_segment_name(path, stream, number)) return false;
  kord::shared_buffer segment;
  // A segment number that hls_ no longer holds declines the request.
  if (!hls_[stream].find(number, segment)) return false;
  reply.first = octet_reply;
  send_with_header(id, segment_header(segment.size()), segment);
  return true;
}

// Header and stored body queued together (all or none), the body shared, not copied.
void http_stream::send_with_header(uint32_t id, const std::string& header, const kord::shared_buffer& body) {
  kord::shared_buffer head;
  // When the head cannot be copied nothing is sent.
  if (!copy_into(head, reinterpret_cast<const uint8_t*>(header.data()), header.size())) return;
  server_.send_batch(id, {head, body});
}

// ---- feeds

void http_stream::send_to(const client_set& set, const uint8_t* data, size_t length) {
  std::set<uint32_t> ids = copy_ids(set);
  if (!ids.empty()) server_.send_group(ids, data, length);
}

// A write's chunks go out in batches of at most this many: a larger write goes out in parts.
constexpr size_t ts_batch_chunks = 32;

// Outside a write a chunk goes out at once, after the stream's held audio.
void http_stream::ts_send(int stream, const uint8_t* data, size_t length) {
  if (!valid(stream) || !data || !length) return;
  ts_road& road = *ts_roads_[stream];
  std::lock_guard<std::mutex> hold(road.lock);
  // No write open and no held audio: the chunk goes straight to the client set.
  if (road.depth == 0 && road.held.empty()) {
    send_to(ts_[stream], data, length);
    return;
  }
  // Nothing is skipped once something is kept: each client gets an unbroken run.
  if (road.held.empty() && road.chunks.empty() && client_count(stream_client_kind::ts, stream) == 0) return;
  kord::shared_buffer chunk;
  if (!copy_into(chunk, data, length)) return;
  road.chunks.push_back(chunk);
  // A write of 70 chunks sends 32 and 32 while open, and the last 6 when it ends.
  if (road.depth == 0 || road.chunks.size() >= ts_batch_chunks) ts_send_now(stream, road);
}

void http_stream::ts_frame_begin(int stream, bool video) {
  if (!valid(stream)) return;
  ts_road& road = *ts_roads_[stream];
  std::lock_guard<std::mutex> hold(road.lock);
  // Nested begin and end calls are counted; the video flag stays set until the outermost end.
  ++road.depth;
  road.video = road.video || video;
}

void http_stream::ts_frame_end(int stream) {
  if (!valid(stream)) return;
  ts_road& road = *ts_roads_[stream];
  std::lock_guard<std::mutex> hold(road.lock);
  // Only the outermost end finishes a write; an end with depth 0 is ignored.
  if (road.depth > 0 && --road.depth == 0) {
    ts_write_done(stream, road);
    road.video = false;
  }
}

// The stream's held audio and the collected chunks, in one batch.
void http_stream::ts_send_now(int stream, ts_road& road) {
  road.out.clear();
  // All held audio goes first, so it comes before the chunks collected after it.
  road.held.take_held(stream, road.out);
  road.out.insert(road.out.end(), road.chunks.begin(), road.chunks.end());
  road.chunks.clear();
  ts_send_batch(stream, road.out);
}

// A video write's chunks go out with the audio held before them; an audio
// write's wait for the next video frame while video flows (not on an
// audio-only stream).
void http_stream::ts_write_done(int stream, ts_road& road) {
  auto now = std::chrono::steady_clock::now();
  // Video timing is noted before the empty check, so a video write without chunks still counts.
  if (road.video) road.held.video_seen(stream, now);
  if (road.chunks.empty()) return;
  // With audio_only set there is no video to wait for, so the chunks go at once.
  if (road.video || config.audio_only == 1) {
    ts_send_now(stream, road);
    return;
  }
  road.out.clear();
  // Each audio chunk is offered to the held queue, which puts what may go now into out.
  for (const kord::shared_buffer& chunk : road.chunks) road.held.take(stream, false, chunk, now, road.out);
  road.chunks.clear();
  ts_send_batch(stream, road.out);
  // The timer is set for the earliest held chunk.
  if (!road.held.empty()) hold_wake_at(road.held.due());
}

// Every client shares the chunks' buffers; a client whose queue is full drops the whole batch.
void http_stream::ts_send_batch(int stream, const std::vector<kord::shared_buffer>& chunks) {
  if (chunks.empty()) return;
  // Each client gets its own send_batch over the same chunk list.
  for (uint32_t id : copy_ids(ts_[stream])) server_.send_batch(id, chunks);
}

void http_stream::private_send(int stream, const uint8_t* packet, size_t length) {
  if (valid(stream) && packet && length) send_to(private_[stream], packet, length);
}

void http_stream::mjpeg_distribute(int stream, const uint8_t* picture, size_t length) {
  if (!valid(stream) || !picture || !length) return;
  kord::shared_buffer copy;
  if (copy_into(copy, picture, length)) {
    std::lock_guard<std::mutex> hold(jpg_[stream].lock);
    // The latest picture is stored even without MJPEG clients, for JPEG requests; a failed copy
    // keeps the previous one.
    jpg_[stream].picture = copy;
    jpg_[stream].present = true;
  }
  std::set<uint32_t> ids = copy_ids(mjpeg_[stream]);
  if (ids.empty()) return;
  std::string part = mjpeg_part_header(length);
  // Three pieces per client: the part head, the caller's picture bytes and the closing CRLF.
  server_.send_group(ids, part.data(), part.size(), picture, length, "\r\n", 2);
}

// Ids with the flag; with release, their flag is cleared in the same hold.
std::set<uint32_t> http_stream::flv_collect(int stream, uint32_t flag, bool release) {
  std::set<uint32_t> ids;
  std::lock_guard<std::mutex> hold(flv_[stream].lock);
  // Flag 1 marks joining clients, 0 receiving ones.
  for (auto& entry : flv_[stream].waiting) {
    if (entry.second != flag) continue;
    ids.insert(entry.first);
    if (release) entry.second = 0;
  }
  return ids;
}

// Receiving clients get the tags that go out now in one batch: a video tag with
// the audio tags held before it. A joining client starts at a key frame (any tag
// of an audio-only stream) with the stream header, in one batch.
void http_stream::flv_push(int stream, const uint8_t* bytes, size_t length, int kind) {
  if (!valid(stream) || !bytes || !length) return;
  // The stream header is stored, not sent; joining clients get it first.
  if (kind == flv_kind::stream_header) {
    kord::shared_buffer copy;
    if (!copy_into(copy, bytes, length)) return;
    std::lock_guard<std::mutex> hold(flv_headers_lock_);
    flv_headers_[stream] = copy;
    return;
  }
  flv_road& road = *flv_roads_[stream];
  std::lock_guard<std::mutex> hold(road.lock);
  // With nothing held and no FLV client, joining or receiving, the tag is dropped.
  if (road.held.empty() && client_count(stream_client_kind::flv, stream) == 0) return;
  kord::shared_buffer tag;
  if (!copy_into(tag, bytes, length)) return;
  // A key frame, or any tag on an audio-only stream, is where joining clients start.
  bool releases = kind == flv_kind::key_frame || config.audio_only == 1;
  // An audio-only stream has no video to wait for.
  bool goes_now = kind == flv_kind::key_frame || kind == flv_kind::other_video || config.audio_only == 1;
  road.out.clear();
  // take returns true when something goes out now; otherwise the tag is held and the timer set for
  // its due time.
  if (road.held.take(stream, goes_now, tag, std::chrono::steady_clock::now(), road.out)) {
    flv_send(stream, road.out);  // before the joining clients count as receiving
  } else {
    hold_wake_at(road.held.due());
  }
  if (!releases) return;
  // Flags are cleared in the same hold as the collect, so from the next flv_send on these clients
  // receive.
  std::set<uint32_t> joining = flv_collect(stream, 1, true);
  if (joining.empty()) return;
  std::vector<kord::shared_buffer> start;
  {
    std::lock_guard<std::mutex> headers(flv_headers_lock_);
    auto found = flv_headers_.find(stream);
    if (found != flv_headers_.end()) start.push_back(found->second);
  }
  // Joining clients get the header and this tag only, not the audio held before it.
  start.push_back(tag);
  for (uint32_t id : joining) server_.send_batch(id, start);
}

// Each receiving client gets the tags in one batch; a client whose queue is full drops the whole batch.
void http_stream::flv_send(int stream, const std::vector<kord::shared_buffer>& tags) {
  if (tags.empty()) return;
  // Only receiving clients, those with flag 0, get the tags.
  for (uint32_t id : flv_collect(stream, 0, false)) server_.send_batch(id, tags);
}

void http_stream::hold_wake_at(std::chrono::steady_clock::time_point due) {
  {
    std::lock_guard<std::mutex> hold(hold_timer_lock_);
    // Only an earlier due time wakes the loop; a later one is already covered.
    if (due >= hold_timer_due_) return;
    hold_timer_due_ = due;
  }
  hold_timer_wake_.notify_one();
}

// Sleeps until the earliest held audio is due, then sends what is due on every
// stream's FLV and TS road.
void http_stream::hold_release_loop() {
  set_thread_name("audio_hold");
  using clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> hold(hold_timer_lock_);
  while (hold_timer_running_) {
    // A due time of max means nothing is held, so the loop waits for a notify.
    if (hold_timer_due_ == clock::time_point::max())
      hold_timer_wake_.wait(hold);
    else
      hold_timer_wake_.wait_until(hold, hold_timer_due_);
    // A spurious or early wake goes back to waiting; a cleared running flag ends the loop.
    if (!hold_timer_running_ || clock::now() < hold_timer_due_) continue;
    hold_timer_due_ = clock::time_point::max();  // audio held from here on wakes the loop again
    // The timer lock is released while sending, so feeds calling hold_wake_at never wait on it.
    hold.unlock();
    clock::time_point next = clock::time_point::max();
    // Sends what waited its longest on one road; notes when its next is due.
    auto release = [&next](held_road& road, auto send) {
      std::lock_guard<std::mutex> sending(road.lock);
      clock::time_point now = clock::now();
      road.out.clear();
      // take_due may yield several batches, each sent on its own.
      while (road.held.take_due(now, road.out)) {
        send(road.out);
        road.out.clear();
      }
      if (!road.held.empty()) next = std::min(next, road.held.due());
    };
    for (int stream = 0; stream < http_stream_count; ++stream) {
      release(*flv_roads_[stream], [&](const std::vector<kord::shared_buffer>& out) { flv_send(stream, out); });
      release(*ts_roads_[stream], [&](const std::vector<kord::shared_buffer>& out) { ts_send_batch(stream, out); });
    }
    hold.lock();
    // Feeds may have set an earlier due time while the lock was released, so the earlier of the
    // two is kept.
    hold_timer_due_ = std::min(hold_timer_due_, next);
  }
  hold.unlock();
  unregister_thread(0);
}

void http_stream::hls_add_segment(int stream, const kord::shared_buffer& segment) {
  if (valid(stream)) hls_[stream].add_segment(segment);
}

void http_stream::remove_client(uint32_t id) {
  for (int i = 0; i < http_stream_count; ++i) {
    // The id is removed from every set of every stream, including FLV joining and receiving
    // clients.
    for (client_set* set : {&ts_[i], &private_[i], &mjpeg_[i]}) {
      std::lock_guard<std::mutex> hold(set->lock);
      set->ids.erase(id);
    }
    std::lock_guard<std::mutex> hold(flv_[i].lock);
    flv_[i].waiting.erase(id);
  }
}

bool http_stream::has_client(uint32_t id) const {
  for (int i = 0; i < http_stream_count; ++i) {
    for (const client_set* set : {&ts_[i], &private_[i], &mjpeg_[i]}) {
      std::lock_guard<std::mutex> hold(set->lock);
      if (set->ids.count(id)) return true;
    }
    std::lock_guard<std::mutex> hold(flv_[i].lock);
    if (flv_[i].waiting.count(id)) return true;
  }
  return false;
}

// An invalid stream counts 0; the FLV count includes joining and receiving clients.
size_t http_stream::client_count(stream_client_kind kind, int stream) const {
  if (!valid(stream)) return 0;
  const client_set* set = nullptr;
  switch (kind) {
    case stream_client_kind::ts:
      set = &ts_[stream];
      break;
    case stream_client_kind::private_stream:
      set = &private_[stream];
      break;
    case stream_client_kind::mjpeg:
      set = &mjpeg_[stream];
      break;
    case stream_client_kind::flv: {
      std::lock_guard<std::mutex> hold(flv_[stream].lock);
      return flv_[stream].waiting.size();
    }
  }
  std::lock_guard<std::mutex> hold(set->lock);
  return set->ids.size();
}
