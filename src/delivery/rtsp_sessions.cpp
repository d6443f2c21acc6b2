/*
 * Keeps, per stream, the sessions that play it, the SDP that DESCRIBE answers with, and the
 * fan-out that delivers RTP to those sessions. Sessions are edited under a lock and published as
 * immutable map copies, so senders read a view without locking. rtsp_fanout::send_packet gathers
 * each stream and track's packets into frames. flush() stamps each frame with the current view and
 * queues it on the sender threads that serve one of its sessions, chosen by connection id. Each
 * sender thread sends its UDP viewers their packets at once through sendmmsg, using UDP
 * segmentation where the path allows. It writes interleaved viewers their frames in TCP batches,
 * with audio held back to travel with video.
 */
#include "delivery/rtsp_sessions.h"

#include "core/config.h"
#include "core/held_audio.h"
#include "core/tcp_service.h"
#include "core/thread_registry.h"
#include "delivery/rtsp_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Linux's number for the UDP segmentation control message, for headers that do not define it.
#define UDP_SEGMENT 103
#endif

namespace {

// Out-of-range streams fall back to stream 0 instead of indexing past the per-stream arrays.
int clamp_stream(int stream) { return stream >= 0 && stream < rtsp_stream_count ? stream : 0; }

// One stream's sessions: `sessions` changes under `lock`, `view` is the last published copy and is
// never null, and `count` can be read without the lock.
struct play_entry {
  std::recursive_mutex lock;
  rtsp_play_map sessions;
  std::shared_ptr<const rtsp_play_map> view = std::make_shared<const rtsp_play_map>();
  std::atomic<size_t> count{0};

  // Under the lock: the senders see a new immutable copy, never the map itself.
  void publish() {
    view = std::make_shared<const rtsp_play_map>(sessions);
    count = sessions.size();
  }
};

play_entry& play_registry(int stream) {
  static play_entry entries[rtsp_stream_count];
  return entries[clamp_stream(stream)];
}

uint32_t read_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

constexpr int rtp_payload_mp2t = 33;
constexpr uint8_t rtcp_sender_report = 200;

}  // namespace

void rtsp_play_add(int stream, const rtsp_play_session& session) {
  play_entry& entry = play_registry(stream);
  std::lock_guard<std::recursive_mutex> hold(entry.lock);
  // emplace keeps an existing session for the same connection, so a repeated add changes nothing
  // and publishes nothing.
  if (entry.sessions.emplace(session.connection_id, session).second) entry.publish();
}

void rtsp_play_remove(int stream, uint32_t connection_id) {
  play_entry& entry = play_registry(stream);
  std::lock_guard<std::recursive_mutex> hold(entry.lock);
  // Removing a connection that is not there publishes nothing.
  if (entry.sessions.erase(connection_id) != 0) entry.publish();
}

void rtsp_play_remove_all(uint32_t connection_id) {
  for (int stream = 0; stream < rtsp_stream_count; ++stream) rtsp_play_remove(stream, connection_id);
}

rtsp_play_map rtsp_play_snapshot(int stream) {
  play_entry& entry = play_registry(stream);
  std::lock_guard<std::recursive_mutex> hold(entry.lock);
  return entry.sessions;
}

// A sender may hold the returned copy as long as it needs; later edits build a new map and leave
// this one unchanged.
std::shared_ptr<const rtsp_play_map> rtsp_play_view(int stream) {
  play_entry& entry = play_registry(stream);
  std::lock_guard<std::recursive_mutex> hold(entry.lock);
  return entry.view;
}

// A relaxed read of the count set at the last publish; it can lag behind an edit in progress.
size_t rtsp_play_count(int stream) { return play_registry(stream).count.load(std::memory_order_relaxed); }

bool rtsp_is_rtcp(const uint8_t* data, size_t length) {
  if (!data || length < 2) return false;
  // Byte 1 is read as the RTCP packet type: 192 to 195 and 200 to 210 count as RTCP, any other
  // value as RTP.
  return (data[1] >= 192 && data[1] <= 195) || (data[1] >= 200 && data[1] <= 210);
}

void rtsp_send_packet(int stream, int track, const uint8_t* data, int length) {
  if (!data || length <= 0) return;
  rtsp_manager* server = rtsp_manager::current();
  // Without a started server the packet is dropped.
  if (server) server->send_packet(stream, track, rtsp_is_rtcp(data, length), data, static_cast<uint32_t>(length));
}

// ---------------------------------------------------------------------------
// SDP cache

// Never destroyed: an output still open at exit withdraws its lines from it.
rtsp_sdp_cache& get_stream_sdp() {
  static rtsp_sdp_cache* cache = new rtsp_sdp_cache;
  return *cache;
}

std::string split_sdp_media(const std::string& text) {
  // A line is kept if it contains any of these keys anywhere, not only at its start.
  static const char* const kept[] = {"m=audio", "m=video", "a=rtpmap:", "a=fmtp:"};
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find("\r\n", start);
    // Parsing stops at the first empty line or where no CRLF is left, so a last line without CRLF
    // is dropped. Example: "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\nb=AS:500\r\n" keeps
    // only the first two lines.
    if (end == std::string::npos || end == start) break;
    std::string line = text.substr(start, end - start);
    for (const char* key : kept) {
      if (line.find(key) != std::string::npos) {
        out += line + "\r\n";
        break;
      }
    }
    start = end + 2;
  }
  return out;
}

void set_stream_sdp(int stream, int video, int ts, const char* text, int length) {
  if (stream < 0 || stream >= rtsp_stream_count) return;
  std::string kept;  // stays empty for a closed output
  if (text && length > 0) {
    // A TS output always announces the same fixed MP2T line; other outputs keep only their media,
    // rtpmap and fmtp lines.
    kept = ts ? "m=video 9400 RTP/AVP 33\r\n" : split_sdp_media(std::string(text, static_cast<size_t>(length)));
    // Text that contains none of those lines leaves the cached entry as it was.
    if (kept.empty()) return;
  }
  rtsp_sdp_cache& cache = get_stream_sdp();
  std::lock_guard<std::recursive_mutex> hold(cache.lock);
  (ts ? cache.ts : video ? cache.video : cache.audio)[stream] = kept;
}

std::string make_rtsp_sdp(int stream, bool* media) {
  stream = clamp_stream(stream);
  std::string video, audio;
  {
    rtsp_sdp_cache& cache = get_stream_sdp();
    std::lock_guard<std::recursive_mutex> hold(cache.lock);
    // With TS over RTSP the TS track replaces both media tracks: the cached
    // video and audio lines may be left from before the switch.
    bool ts_only = config.ts_over_rtsp != 0;
    // The TS line stands in for video when TS over RTSP is on or the stream has no cached video
    // lines.
    video = ts_only || cache.video[stream].empty() ? cache.ts[stream] : cache.video[stream];
    if (!ts_only) audio = cache.audio[stream];
  }
  // Only more than five characters counts as real media lines; an empty string or a stub does not.
  const bool has_video = video.size() > 5, has_audio = audio.size() > 5;
  // The G.711 lines below come from the settings: alone they describe no opened output.
  if (media) *media = has_video || has_audio;
  std::string sdp =
      "v=0\r\no=- 18467 41 IN IP4 0.0.0.0\r\ns=Unnamed\r\ni=N/A\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
      "a=control:*\r\na=range:npt=0-\r\n";
  if (has_video) sdp += video + "a=control:track1\r\n";
  // Two streams per group: streams 2 and 3, for instance, use group 1's audio settings.
  const group_config& group = config.group[stream / 2];
  // With G.711 at 8 kHz on, fixed PCMU (payload 0) or PCMA (payload 8) lines replace any cached
  // audio, even when nothing was cached.
  if (config.ts_over_rtsp == 0 && group.rtsp_g711 && group.rtsp_g711_8k) {
    sdp += group.rtsp_g711_mu ? "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000/1\r\n"
                              : "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000/1\r\n";
    sdp += "a=control:track2\r\n";
  } else if (has_audio) {
    sdp += audio + "a=control:track2\r\n";
  }
  // The extra CRLF ends the description with an empty line.
  return sdp + "\r\n";
}

bool rtsp_media_expected(int stream) {
  if (stream < 0 || stream >= rtsp_stream_count) return false;
  const stream_config& st = config.group[stream / 2].stream[stream % 2];
  bool runs = st.venc_enable != 0 && st.venc_idle == 0;
  // Under TS over RTSP the media comes from the stream's HTTP TS output, so that output must be on
  // too.
  return runs && st.rtsp_enable != 0 && (config.ts_over_rtsp == 0 || st.http_ts_enable != 0);
}

// ---------------------------------------------------------------------------
// Fan-out

struct rtsp_fanout::assembly {
  // One assembly per stream and track: the frame being built, with its packets' bytes back to back
  // in `bytes`, their offsets in `packets`, and the RTP timestamp they share.
  std::mutex lock;
  std::vector<uint8_t> bytes;
  std::vector<rtsp_frame::packet> packets;
  uint32_t rtp_timestamp = 0;
  bool has_rtp = false;
  // The track's latest sender report, and the viewers the last frame went to:
  // a viewer that joins gets the report before its first packet, so a player
  // times the track by the report from the start instead of re-basing later.
  std::vector<uint8_t> report;
  std::shared_ptr<const rtsp_play_map> viewers;

  void clear() {
    bytes.clear();
    packets.clear();
    has_rtp = false;
  }
};

struct rtsp_fanout::counters {
  // Shared by all senders and read by stats(); the shown code only ever increments these.
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> frames_dropped{0};
  std::atomic<uint64_t> tcp_frames{0};
  std::atomic<uint64_t> tcp_writes{0};
  std::atomic<uint64_t> tcp_refused{0};
  std::atomic<uint64_t> udp_calls{0};
  std::atomic<uint64_t> udp_packets{0};
  std::atomic<uint64_t> udp_dropped{0};
};

namespace {

constexpr size_t frame_overhead = 256;  // bookkeeping of a queued frame
constexpr unsigned max_messages = 1024;  // UIO_MAXIOV
constexpr uint32_t max_segments = 64;    // UDP_MAX_SEGMENTS of older kernels
// Keeps a segmented send's total below what one UDP send can carry.
constexpr uint32_t max_segmented_bytes = 60000;

// A run of consecutive RTP packets that goes out as one datagram, or as one
// segmented send when the packets share one size (the last may be shorter).
struct datagram_run {
  uint32_t offset;
  uint32_t length;
  uint16_t segment;  // 0: one plain datagram
  uint32_t count;    // packets in the run
  bool rtcp;
};

// Errors taken to mean this path cannot segment UDP; send_udp answers them by sending plainly.
bool segmentation_error(int error) {
  return error == EIO || error == EINVAL || error == EOPNOTSUPP || error == ENOPROTOOPT;
}

}  // namespace

class rtsp_fanout::sender {
 public:
  sender(tcp_service& service, const int udp_sockets[4], const rtsp_fanout_limits& limits, rtsp_fanout::counters& counters,
         int index, int count)
      : service_(service),
        limits_(limits),
        counters_(counters),
        index_(index),
        count_(count),
        held_(limits.audio_hold) {
    // The sockets in order: video RTP, video RTCP, audio RTP, audio RTCP.
    std::copy(udp_sockets, udp_sockets + 4, udp_);
    segmentation_ = limits.udp_segmentation;
    thread_ = std::thread([this] { run(); });
  }
  ~sender() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Set under the lock so the thread cannot miss the wake between its check and its wait.
      // Frames still queued are not sent.
      running_ = false;
    }
    ready_.notify_all();
    thread_.join();
  }

  void push(const std::shared_ptr<const rtsp_frame>& frame) {
    size_t cost = frame->bytes.size() + frame_overhead;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Fallen behind: the oldest frames go, so what is sent stays current.
      while (!queue_.empty() && queued_bytes_ + cost > limits_.queue_bytes) {
        // Example: with queue_bytes 100000 and 95000 queued, a 10000-byte frame (cost 10256) drops
        // the oldest frames until the total fits. A frame larger than the limit on its own is
        // still queued once the queue is empty.
        queued_bytes_ -= queue_.front()->bytes.size() + frame_overhead;
        queue_.pop_front();
        counters_.frames_dropped++;
      }
      queue_.push_back(frame);
      queued_bytes_ += cost;
    }
    ready_.notify_one();
  }

  bool wait_idle(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock<std::mutex> hold(lock_);
    // Idle means nothing queued, nothing in hand and no held audio; false if the deadline passes
    // first.
    return idle_.wait_until(hold, deadline, [&] { return queue_.empty() && !busy_ && !holding_; });
  }

 private:
  using clock = std::chrono::steady_clock;
  using frame_ptr = std::shared_ptr<const rtsp_frame>;

  void run();
  void take(frame_ptr frame, clock::time_point now);
  void release_expired(clock::time_point now);
  void deliver_udp(const rtsp_frame& frame);
  void deliver_tcp();
  void send_tcp(uint32_t connection_id);
  const kord::shared_buffer* interleaved_record(size_t index, int channel);
  void plan_runs(const rtsp_frame& frame);
  void add_udp(const rtsp_play_session& session, int track);
  void send_udp(int fd, std::vector<mmsghdr>& messages);
  void send_run_plainly(int fd, const mmsghdr& message);

  tcp_service& service_;
  const rtsp_fanout_limits limits_;
  rtsp_fanout::counters& counters_;
  const int index_;
  const int count_;
  int udp_[4] = {-1, -1, -1, -1};
  bool segmentation_ = true;

  mutable std::mutex lock_;
  std::condition_variable ready_;
  mutable std::condition_variable idle_;
  std::deque<frame_ptr> queue_;
  size_t queued_bytes_ = 0;
  bool busy_ = false;
  bool holding_ = false;  // audio frames wait in held_
  bool running_ = true;

  // The sender thread's own: audio waiting for video.
  held_audio<frame_ptr> held_;

  // Per write, reused: the frames written together, their interleaved records by
  // (frame, channel), datagram runs, messages.
  std::vector<frame_ptr> group_;
  std::vector<std::pair<std::pair<size_t, int>, kord::shared_buffer>> records_;
  std::vector<kord::shared_buffer> batch_;
  std::vector<datagram_run> runs_;
  std::vector<iovec> run_iov_;
  std::vector<std::array<char, CMSG_SPACE(sizeof(uint16_t))>> run_control_;
  std::vector<sockaddr_in> addresses_;
  std::vector<mmsghdr> rtp_messages_;
  std::vector<mmsghdr> rtcp_messages_;

  std::thread thread_;  // started in the constructor body, once every member exists
};

void rtsp_fanout::sender::run() {
  set_thread_name_id("rtsp_send", static_cast<uint32_t>(index_), 0);
  std::unique_lock<std::mutex> hold(lock_);
  auto woken = [&] { return !queue_.empty() || !running_; };
  for (;;) {
    // Held audio is written alone once it has waited its longest.
    if (held_.empty())
      ready_.wait(hold, woken);
    else
      ready_.wait_until(hold, held_.due(), woken);
    // Stopping wins over queued frames, which are left unsent.
    if (!running_) break;
    frame_ptr frame;
    if (!queue_.empty()) {
      frame = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= frame->bytes.size() + frame_overhead;
    }
    // busy_ covers the work done unlocked, so wait_idle() does not mistake an empty queue for idle
    // while a frame is still being sent.
    busy_ = true;
    hold.unlock();
    clock::time_point now = clock::now();
    // Audio whose wait ran out goes before the new frame, keeping the order in which they arrived.
    release_expired(now);
    if (frame) take(std::move(frame), now);
    hold.lock();
    busy_ = false;
    // holding_ passes the state of held_, which only this thread touches, on to wait_idle().
    holding_ = !held_.empty();
    if (queue_.empty() && !holding_) idle_.notify_all();
  }
  hold.unlock();
  unregister_thread(0);
}

// UDP viewers get every frame at once. An interleaved viewer gets a video frame
// together with the audio of its stream that came before it, in one write: audio
// waits while the stream's video flows, at most `audio_hold`.
void rtsp_fanout::sender::take(frame_ptr frame, clock::time_point now) {
  // A frame with no session view goes nowhere.
  if (!frame->sessions) return;
  deliver_udp(*frame);
  int stream = clamp_stream(frame->stream);
  bool video = frame->track == rtsp_track_video;
  group_.clear();
  // A true result leaves in group_ the frames to write together now.
  if (held_.take(stream, video, std::move(frame), now, group_)) deliver_tcp();
}

void rtsp_fanout::sender::release_expired(clock::time_point now) {
  group_.clear();
  while (held_.take_due(now, group_)) deliver_tcp();
}

// The interleaved viewers of the frames in group_, each sent its share in one batch.
void rtsp_fanout::sender::deliver_tcp() {
  records_.clear();
  const rtsp_play_map* first = group_.front()->sessions.get();
  // When every frame carries the same view, its viewers are walked once; otherwise the views
  // differ between frames.
  bool same = std::all_of(group_.begin(), group_.end(), [&](const frame_ptr& f) { return f->sessions.get() == first; });
  auto mine = [&](const rtsp_play_session& s) {
    // The same split as flush() and deliver_udp(): ids 2k and 2k+1 share a sender. With two
    // senders, ids 4 and 5 go to sender 0, and ids 6 and 7 to sender 1.
    return !s.udp && static_cast<int>((s.connection_id / 2) % static_cast<uint32_t>(count_)) == index_;
  };
  if (same) {
    for (const auto& entry : *first)
      if (mine(entry.second)) send_tcp(entry.first);
  } else {
    // Viewers came or went between the frames: each gets what was meant for it.
    std::vector<uint32_t> ids;
    for (const frame_ptr& f : group_)
      for (const auto& entry : *f->sessions)
        if (mine(entry.second)) ids.push_back(entry.first);
    // Sorting and unique give each viewer a single send_tcp call, and so a single batch.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (uint32_t id : ids) send_tcp(id);
  }
  // Also empties group_ for the loop in release_expired().
  group_.clear();
}

void rtsp_fanout::sender::deliver_udp(const rtsp_frame& frame) {
  runs_.clear();
  addresses_.clear();
  rtp_messages_.clear();
  rtcp_messages_.clear();
  // Runs are planned only when a UDP viewer of this sender needs them, and then once for all of
  // its viewers.
  bool planned = false;
  for (const auto& entry : *frame.sessions) {
    const rtsp_play_session& session = entry.second;
    if (!session.udp || static_cast<int>((session.connection_id / 2) % static_cast<uint32_t>(count_)) != index_)
      continue;
    if (!planned) plan_runs(frame);
    planned = true;
    add_udp(session, frame.track);
  }
  bool video = frame.track == rtsp_track_video;
  // A sender report first: it describes the packets that follow it.
  if (!rtcp_messages_.empty()) send_udp(udp_[video ? 1 : 3], rtcp_messages_);
  if (!rtp_messages_.empty()) send_udp(udp_[video ? 0 : 2], rtp_messages_);
}

// The RTP packets of frame `index` of group_ with their interleave headers, built
// once per channel.
const kord::shared_buffer* rtsp_fanout::sender::interleaved_record(size_t index, int channel) {
  // Viewers on the same channel share one built record; deliver_tcp() clears records_ for each
  // group.
  for (const auto& made : records_) {
    if (made.first == std::make_pair(index, channel)) return &made.second;
  }
  const rtsp_frame& frame = *group_[index];
  uint32_t total = 0;
  for (const auto& p : frame.packets) total += p.rtcp ? 0 : p.length + 4;
  // A frame of RTCP only, such as a lone sender report, gives no record and is skipped for
  // interleaved viewers.
  if (total == 0) return nullptr;
  kord::shared_buffer record;
  if (!record.reserve(total)) return nullptr;
  uint8_t* out = record.data();
  for (const auto& p : frame.packets) {
    if (p.rtcp) continue;  // receiver reports are not carried on the connection
    // The header is '$', the channel byte, then the packet length as 16-bit big-endian: 1400 bytes
    // give 0x05 0x78.
    out[0] = '$';
    out[1] = static_cast<uint8_t>(channel);
    out[2] = static_cast<uint8_t>(p.length >> 8);
    out[3] = static_cast<uint8_t>(p.length);
    std::memcpy(out + 4, frame.bytes.data() + p.offset, p.length);
    out += 4 + p.length;
  }
  records_.emplace_back(std::make_pair(index, channel), record);
  return &records_.back().second;
}

void rtsp_fanout::sender::send_tcp(uint32_t connection_id) {
  batch_.clear();
  for (size_t i = 0; i < group_.size(); ++i) {
    const rtsp_frame& frame = *group_[i];
    auto found = frame.sessions->find(connection_id);
    if (found == frame.sessions->end() || found->second.udp) continue;
    int channel = frame.track == rtsp_track_video ? found->second.video : found->second.audio;
    // A channel outside 0 to 255, such as a negative one, gets nothing for this frame.
    if (channel < 0 || channel > 255) continue;
    const kord::shared_buffer* record = interleaved_record(i, channel);
    if (record) batch_.push_back(*record);
  }
  if (batch_.empty()) return;
  // A full queue refuses the whole batch: the viewer loses its own frames only.
  if (service_.send_batch(connection_id, batch_)) {
    counters_.tcp_frames += batch_.size();
    counters_.tcp_writes++;
  } else {
    counters_.tcp_refused += batch_.size();
  }
  batch_.clear();
}

void rtsp_fanout::sender::plan_runs(const rtsp_frame& frame) {
  runs_.clear();
  for (const auto& p : frame.packets) {
    // RTCP packets get a run of their own, and with segmentation off so does every packet.
    if (!runs_.empty() && segmentation_ && !p.rtcp) {
      datagram_run& run = runs_.back();
      // Until a second packet joins, the run's own length serves as its segment size.
      uint32_t segment = run.segment ? run.segment : run.length;
      bool open = !run.rtcp && run.length == segment * run.count;  // no shorter last packet yet
      // Example: contiguous packets of 1400, 1400, 900 and 1400 bytes. The second joins (segment
      // 1400, length 2800), the third joins as the shorter last packet (3700, count 3), and the
      // fourth starts a new run because 3700 is no longer 1400 × 3.
      if (open && p.length <= segment && run.count < max_segments && run.length + p.length <= max_segmented_bytes &&
          run.offset + run.length == p.offset) {
        run.segment = static_cast<uint16_t>(segment);
        run.length += p.length;
        run.count++;
        continue;
      }
    }
    runs_.push_back(datagram_run{p.offset, p.length, 0, 1, p.rtcp});
  }
  run_iov_.resize(runs_.size());
  run_control_.resize(runs_.size());
  for (size_t i = 0; i < runs_.size(); ++i) {
    // The iovecs and control messages are built once per frame and shared by every viewer's
    // messages.
    run_iov_[i] = iovec{const_cast<uint8_t*>(frame.bytes.data()) + runs_[i].offset, runs_[i].length};
    if (!runs_[i].segment) continue;
    auto* header = reinterpret_cast<cmsghdr*>(run_control_[i].data());
    header->cmsg_level = SOL_UDP;
    header->cmsg_type = UDP_SEGMENT;
    header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    std::memcpy(CMSG_DATA(header), &runs_[i].segment, sizeof(uint16_t));
  }
  // Every viewer's messages point into these: room for all of them up front.
  addresses_.reserve(2 * 1024);
}

void rtsp_fanout::sender::add_udp(const rtsp_play_session& session, int track) {
  bool video = track == rtsp_track_video;
  // Each viewer has an RTP and an RTCP port for the track; addresses_ holds them as a pair at
  // first and first + 1.
  int32_t ports[2] = {video ? session.video : session.audio, video ? session.video_rtcp : session.audio_rtcp};
  size_t first = addresses_.size();
  // The reserve in plan_runs leaves room for 1024 viewers before this point is reached.
  if (addresses_.capacity() < first + 2) {
    // Messages already built point at the old addresses: send them first.
    if (!rtcp_messages_.empty()) send_udp(udp_[video ? 1 : 3], rtcp_messages_);
    if (!rtp_messages_.empty()) send_udp(udp_[video ? 0 : 2], rtp_messages_);
    addresses_.clear();
    first = 0;
  }
  for (int32_t port : ports) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(session.client_address);
    // A port outside 1 to 65535 becomes 0, and packets bound for it are skipped below; a viewer
    // without an RTCP port gets no sender report.
    address.sin_port = htons(static_cast<uint16_t>(port > 0 && port <= 65535 ? port : 0));
    addresses_.push_back(address);
  }
  for (size_t i = 0; i < runs_.size(); ++i) {
    const datagram_run& run = runs_[i];
    sockaddr_in& to = addresses_[first + (run.rtcp ? 1 : 0)];
    if (to.sin_port == 0) continue;
    mmsghdr message{};
    message.msg_hdr.msg_name = &to;
    message.msg_hdr.msg_namelen = sizeof to;
    message.msg_hdr.msg_iov = &run_iov_[i];
    message.msg_hdr.msg_iovlen = 1;
    if (run.segment) {
      message.msg_hdr.msg_control = run_control_[i].data();
      message.msg_hdr.msg_controllen = run_control_[i].size();
    }
    (run.rtcp ? rtcp_messages_ : rtp_messages_).push_back(message);
  }
}

// Non-blocking: what the kernel does not take at once is dropped, never waited for.
void rtsp_fanout::sender::send_udp(int fd, std::vector<mmsghdr>& messages) {
  size_t at = 0;
  while (fd >= 0 && at < messages.size()) {
    // At most 1024 messages go in one call.
    unsigned n = static_cast<unsigned>(std::min<size_t>(messages.size() - at, max_messages));
    int sent = sendmmsg(fd, &messages[at], n, MSG_DONTWAIT | MSG_NOSIGNAL);
    counters_.udp_calls++;
    if (sent > 0) {
      for (int i = 0; i < sent; ++i) {
        const mmsghdr& m = messages[at + i];
        uint16_t segment = 0;
        if (m.msg_hdr.msg_control) std::memcpy(&segment, CMSG_DATA(static_cast<cmsghdr*>(m.msg_hdr.msg_control)), 2);
        // A segmented message counts its pieces: 3700 bytes in segments of 1400 make (3700 + 1399)
        // / 1400 = 3 packets.
        counters_.udp_packets += segment ? (m.msg_hdr.msg_iov->iov_len + segment - 1) / segment : 1;
      }
      at += static_cast<size_t>(sent);
      continue;
    }
    int error = errno;
    if (error == EINTR) continue;
    // Full buffers or no memory: the rest of the batch is dropped instead of waited for.
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM) {
      counters_.udp_dropped += messages.size() - at;
      break;
    }
    if (messages[at].msg_hdr.msg_control && segmentation_error(error)) {
      // No segmentation on this path: this and every later frame go plainly.
      segmentation_ = false;
      // The run goes out again as plain datagrams of its segment size, and plan_runs makes no more
      // segmented runs for this sender.
      send_run_plainly(fd, messages[at]);
    } else {
      counters_.udp_dropped++;  // this destination alone failed
    }
    ++at;
  }
  // Cleared so the next frame starts with no messages pointing at old addresses.
  messages.clear();
}

void rtsp_fanout::sender::send_run_plainly(int fd, const mmsghdr& message) {
  uint16_t segment = 0;
  std::memcpy(&segment, CMSG_DATA(static_cast<cmsghdr*>(message.msg_hdr.msg_control)), 2);
  const iovec& all = *message.msg_hdr.msg_iov;
  std::vector<iovec> pieces;
  std::vector<mmsghdr> plain;
  // Example: 3700 bytes with segment 1400 become datagrams of 1400, 1400 and 900, sent to the same
  // address without control data, so send_udp never comes back here.
  for (size_t offset = 0; offset < all.iov_len; offset += segment)
    pieces.push_back(iovec{static_cast<uint8_t*>(all.iov_base) + offset, std::min<size_t>(segment, all.iov_len - offset)});
  for (iovec& piece : pieces) {
    mmsghdr m{};
    m.msg_hdr.msg_name = message.msg_hdr.msg_name;
    m.msg_hdr.msg_namelen = message.msg_hdr.msg_namelen;
    m.msg_hdr.msg_iov = &piece;
    m.msg_hdr.msg_iovlen = 1;
    plain.push_back(m);
  }
  send_udp(fd, plain);
}

rtsp_fanout::rtsp_fanout(tcp_service& service, const int udp_sockets[4], const rtsp_fanout_limits& limits)
    : service_(service), limits_(limits), pending_(new assembly[rtsp_stream_count * 2]) {
  counters_ = std::make_unique<counters>();
  // Without a configured count, one sender per hardware thread, at least one and at most two.
  int count = limits.senders > 0 ? limits.senders
                                 : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 2u));
  for (int i = 0; i < count; ++i)
    senders_.push_back(std::make_unique<sender>(service, udp_sockets, limits, *counters_, i, count));
}

// The sender threads are joined before any other member is destroyed, since each refers to the
// shared counters.
rtsp_fanout::~rtsp_fanout() { senders_.clear(); }

void rtsp_fanout::send_packet(int stream, int track, bool rtcp, const uint8_t* data, uint32_t length) {
  if (!data || length == 0 || length > 0xFFFF) return;  // the interleave header holds 16 bits
  stream = clamp_stream(stream);
  track = track == rtsp_track_video ? rtsp_track_video : rtsp_track_audio;
  assembly& pending = pending_[stream * 2 + track];
  std::lock_guard<std::mutex> hold(pending.lock);
  bool rtp = !rtcp && length >= 12;
  // The latest sender report is kept even with no viewers, so the next viewer can get it first.
  if (!rtp && length >= 8 && data[1] == rtcp_sender_report) pending.report.assign(data, data + length);
  if (rtsp_play_count(stream) == 0) {
    // No viewers: the partial frame and the last view are dropped, so the first frame after
    // someone joins is seen as a new view.
    pending.clear();
    pending.viewers.reset();
    return;
  }
  // When the viewers differ from those of the last frame, the saved report opens the new frame as
  // an RTCP packet at offset 0.
  if (rtp && pending.packets.empty() && !pending.report.empty() && rtsp_play_view(stream) != pending.viewers) {
    pending.packets.push_back(rtsp_frame::packet{0, static_cast<uint32_t>(pending.report.size()), true});
    pending.bytes = pending.report;
  }
  // Bytes 4 to 7 of an RTP header hold its big-endian timestamp.
  uint32_t stamp = rtp ? read_be32(data + 4) : 0;
  // A packet of the next frame closes one whose end was not marked.
  if (rtp && pending.has_rtp && stamp != pending.rtp_timestamp) flush(stream, track, pending);
  pending.packets.push_back(rtsp_frame::packet{static_cast<uint32_t>(pending.bytes.size()), length, !rtp});
  pending.bytes.insert(pending.bytes.end(), data, data + length);
  if (rtp) {
    pending.rtp_timestamp = stamp;
    pending.has_rtp = true;
  }
  bool marker = rtp && (data[1] & 0x80) != 0;
  // Each audio packet and each MP2T packet (payload type 33) makes a frame of its own; video waits
  // for its marker bit or a size limit.
  bool single = track == rtsp_track_audio || (rtp && (data[1] & 0x7F) == rtp_payload_mp2t);
  if (marker || single || pending.packets.size() >= limits_.frame_packets ||
      pending.bytes.size() >= limits_.frame_bytes)
    flush(stream, track, pending);
}

void rtsp_fanout::flush(int stream, int track, assembly& pending) {
  if (pending.packets.empty()) return;
  auto frame = std::make_shared<rtsp_frame>();
  frame->stream = stream;
  frame->track = track;
  // Swapping hands the buffers to the frame, and the reserves size the next frame like this one so
  // it need not regrow.
  frame->bytes.swap(pending.bytes);
  frame->packets.swap(pending.packets);
  frame->sessions = rtsp_play_view(stream);
  pending.viewers = frame->sessions;
  pending.bytes.reserve(frame->bytes.size());
  pending.packets.reserve(frame->packets.size());
  pending.has_rtp = false;
  counters_->frames++;
  // Only the senders that serve one of the frame's sessions are woken for it.
  std::vector<bool> serves(senders_.size(), false);
  // serves uses the same connection id split that the senders filter by.
  if (frame->sessions) {
    for (const auto& entry : *frame->sessions)
      serves[(entry.second.connection_id / 2) % static_cast<uint32_t>(senders_.size())] = true;
  }
  std::shared_ptr<const rtsp_frame> shared = std::move(frame);
  // A frame with no sessions reaches no sender and is only counted.
  for (size_t i = 0; i < senders_.size(); ++i)
    if (serves[i]) senders_[i]->push(shared);
}

rtsp_fanout_stats rtsp_fanout::stats() const {
  rtsp_fanout_stats out;
  // Each counter is read on its own, so the figures can come from slightly different moments.
  out.frames = counters_->frames;
  out.frames_dropped = counters_->frames_dropped;
  out.tcp_frames = counters_->tcp_frames;
  out.tcp_writes = counters_->tcp_writes;
  out.tcp_refused = counters_->tcp_refused;
  out.udp_calls = counters_->udp_calls;
  out.udp_packets = counters_->udp_packets;
  out.udp_dropped = counters_->udp_dropped;
  return out;
}

bool rtsp_fanout::wait_idle(std::chrono::milliseconds limit) const {
  // One deadline covers all senders: a slow first sender leaves less time for the rest, and the
  // first sender not idle by then makes the result false.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& s : senders_) {
    if (!s->wait_idle(deadline)) return false;
  }
  return true;
}
