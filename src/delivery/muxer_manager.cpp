// Set-up and tear-down of every stream's outputs, and the RTMP publishing threads.
//
// Lock order (a thread takes a lock only after the ones above it that it holds):
//   1. pipeline_mutex, then group_media_mutex     group restart and pass tear-down;
//                                                  never taken by delivery
//   2. an audio encoder's mutex                    encoding on main; close/open in a
//                                                  group restart, never under a gate
//   3. a stream's gate                             delivery only tries it (a busy gate
//                                                  drops the frame); set-up and stop
//                                                  wait for it
//   4. a stream's publisher lock                   never held while writing or joining
//                                                  a thread that still runs
//   5. output slot locks: TS before RTP-TS         the TS write callback feeds the
//                                                  RTP-TS slot; other slots alone
//   6. leaf locks: buffer queues, RTSP session registry, channel rings, SDP cache,
//      a group's GB28181 session record (held across a push into the library only)
// The UDP socket record of a stream is used and replaced only under its gate, so
// a group restart (on "getstream") can never close a descriptor that the main
// thread is sending on, nor let a send reach a reused descriptor.
#include "delivery/muxer_manager.h"

#include "core/config.h"
#include "core/thread_registry.h"
#include "delivery/ffmpeg_muxer.h"
#include "delivery/write_callbacks.h"
#include "device/board_hooks.h"
#include "device/push_target.h"
#include "vsipreg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <system_error>

namespace {

constexpr auto first_probe_delay = std::chrono::milliseconds(800);
constexpr auto probe_period = std::chrono::seconds(10);

std::atomic<push_probe_function> g_probe{nullptr};

bool probe_target(const std::string& url) {
  push_probe_function probe = g_probe.load();
  return probe ? probe(url.c_str()) : probe_push_target(url.c_str());
}

bool starts_with_rtsp(const std::string& url) {
  if (url.size() < 4) return false;
  std::string head;
  for (int i = 0; i < 4; ++i) head += static_cast<char>(tolower(static_cast<unsigned char>(url[i])));
  return head == "rtsp";
}

// FLV and RTMP carry AAC (from the group's second encoder) instead of MP2, AC-3 or Opus.
int32_t flv_audio_codec(const group_config& grp, int32_t code) {
  if (code == muxer_code::mp2 || code == muxer_code::ac3 || grp.aenc_codec == muxer_code::opus)
    return muxer_code::eaac;
  return code;
}

// The settings every output of a stream starts from (the TS output's own).
muxer_config stream_template(int group, int stream) {
  const group_config& grp = config.group[group];
  const stream_config& st = grp.stream[stream];
  muxer_config c;
  c.enable = static_cast<int32_t>(st.http_ts_enable);
  c.stream_id = 2 * group + stream;
  c.output_type = output_ts;
  c.video_codec = static_cast<int32_t>(st.venc_codec);
  c.audio_codec = static_cast<int32_t>(grp.aenc_codec);
  c.width = static_cast<int32_t>(st.venc_width);
  c.height = static_cast<int32_t>(st.venc_height);
  c.frame_rate = static_cast<int32_t>(st.venc_framerate);
  c.video_bitrate = static_cast<int32_t>(st.venc_bitrate * 1000);
  c.has_audio = grp.ai_samplerate != 0 && config.video_only == 0 ? 1 : 0;
  c.sample_rate = static_cast<int32_t>(grp.aenc_samplerate);
  c.channels = 2;
  c.audio_bitrate = static_cast<int32_t>(grp.aenc_bitrate);
  c.audio_only = static_cast<int32_t>(config.audio_only);
  c.ts_mux_rate = static_cast<int32_t>(st.venc_ts_muxrate);
  c.ts_chunk_bytes = static_cast<int32_t>(config.ts_once * 188);
  return c;
}

std::string publish_url(const stream_config& st) {
  if (st.rtmp_publish_enable != 0) return st.rtmp_publish_uri.str();
  return std::string(local_rtmp_base) + st.rtmp_uri.str();  // no separator is added
}

}  // namespace

void set_push_probe(push_probe_function probe) { g_probe = probe; }

muxer_manager::reconfigure_hold::reconfigure_hold(stream_outputs& outputs)
    : outputs_((++outputs.reconfiguring, outputs)), lock_(outputs.gate) {}

muxer_manager::reconfigure_hold::~reconfigure_hold() { --outputs_.reconfiguring; }

muxer_manager& muxer_manager::instance() {
  static muxer_manager manager;
  return manager;
}

muxer_manager::muxer_manager() { install_delivery_write_callbacks(); }

muxer_manager::~muxer_manager() {
  stop_all();
  // A publishing thread that would not end is left to the process exit.
  for (stream_outputs& out : streams_) {
    for (publisher* p : {&out.rtmp_publisher, &out.srt_publishing}) {
      std::lock_guard<std::mutex> hold(p->lock);
      if (p->thread.joinable()) p->thread.detach();
    }
  }
}

void muxer_manager::start_all() {
  install_delivery_write_callbacks();
  for (int g = 0; g < muxer_group_count; ++g) start_group(g);
}

void muxer_manager::stop_all() {
  for (int g = 0; g < muxer_group_count; ++g) stop_group(g);
}

void muxer_manager::start_group(int group) {
  if (group < 0 || group >= muxer_group_count) return;
  setup_stream(group, 0);
  setup_stream(group, 1);
  if (config.group[group].gb28181_enable != 0) {
    gb28181_session fresh;
    setup_gb28181(fresh, group);
    install_gb28181(group, fresh);
  }
}

void muxer_manager::stop_group(int group) {
  if (group < 0 || group >= muxer_group_count) return;
  stop_stream(group, 0);
  stop_stream(group, 1);
  stop_gb28181(group);
}

void muxer_manager::setup_stream(int group, int stream) {
  if (group < 0 || group >= muxer_group_count || stream < 0 || stream > 1) return;
  const int i = 2 * group + stream;
  stream_outputs& out = outputs(i);
  bool publishing;
  {
    reconfigure_hold hold(out);
    configure_slots(group, stream);
    publishing = config.group[group].stream[stream].rtmp_enable != 0 ||
                 config.group[group].stream[stream].rtmp_publish_enable != 0;
    if (config.group[group].stream[stream].multicast_enable != 0) open_udp(i);
    const stream_config& st = config.group[group].stream[stream];
    if (st.srt_enable != 0) out.srt_listener.open(1, i, nullptr, static_cast<int>(st.srt_port));
    out.live = true;
  }
  if (publishing) start_publisher(i);
  // The "srt" thread opens the SRT publisher itself.
  if (config.group[group].stream[stream].srt_publish_enable != 0) start_srt_publisher(i);
}

void muxer_manager::stop_stream(int group, int stream) {
  if (group < 0 || group >= muxer_group_count || stream < 0 || stream > 1) return;
  const int i = 2 * group + stream;
  stream_outputs& out = outputs(i);
  stop_publisher(i);
  bool srt_thread_ended = stop_srt_publisher(i);
  {
    reconfigure_hold hold(out);
    out.live = false;
    // The publishing slot was closed by stop_publisher (or is left to its thread).
    for (muxer_slot* slot : {&out.ts, &out.hls, &out.flv, &out.rtp_ts, &out.rtp_video, &out.rtp_audio})
      slot->close();
    close_udp(i);
    out.srt_listener.close();
    if (srt_thread_ended) out.srt_publisher.close();  // else it is still the thread's
  }
  out.rtmp_queue.clear();
  out.srt_queue.clear();  // a new set-up publishes fresh TS, not chunks of the old muxer
}

void muxer_manager::configure_slots(int group, int stream) {
  const group_config& grp = config.group[group];
  const stream_config& st = grp.stream[stream];
  stream_outputs& out = outputs(2 * group + stream);
  muxer_config c = stream_template(group, stream);
  out.ts.configure(c);
  c.output_type = output_hls;
  c.enable = static_cast<int32_t>(st.http_hls_enable);
  c.url = st.http_hls_uri.str();
  out.hls.configure(c);
  c.output_type = output_rtp_ts;
  c.enable = (config.ts_over_rtsp != 0 && st.rtsp_enable != 0) ||
             (config.rtp_multicast == 1 && st.multicast_enable != 0);
  out.rtp_ts.configure(c);
  c.output_type = output_rtp_video;
  c.enable = config.ts_over_rtsp != 0 ? 0 : static_cast<int32_t>(st.rtsp_enable);
  out.rtp_video.configure(c);
  muxer_config audio = c;  // the template keeps its audio fields
  audio.output_type = output_rtp_audio;
  if (grp.rtsp_g711 != 0) {
    audio.channels = 1;
    audio.audio_codec = grp.rtsp_g711_mu != 0 ? muxer_code::g711u : muxer_code::g711a;
    bool at_8k = grp.rtsp_g711_8k != 0 || grp.ai_samplerate == 0;
    audio.sample_rate = at_8k ? 8000 : static_cast<int32_t>(grp.aenc_samplerate);
  }
  out.rtp_audio.configure(audio);
  c.output_type = output_flv;
  c.enable = static_cast<int32_t>(st.http_flv_enable);
  c.audio_codec = flv_audio_codec(grp, c.audio_codec);
  out.flv.configure(c);
  out.push_status = -1;
  c.enable = st.rtmp_enable != 0 || st.rtmp_publish_enable != 0;
  c.audio_codec = flv_audio_codec(grp, c.audio_codec);
  c.audio_only = static_cast<int32_t>(config.audio_only);
  c.url = publish_url(st);
  c.output_type = starts_with_rtsp(c.url) ? output_rtsp_push : output_rtmp;
  out.publish_type = c.output_type;
  configure_publishing(2 * group + stream, c);
}

void muxer_manager::configure_publishing(int index, const muxer_config& config) {
  stream_outputs& out = outputs(index);
  {
    std::lock_guard<std::mutex> hold(out.rtmp_publisher.lock);
    if (out.rtmp_publisher.active) {
      out.rtmp_publisher.next_config = std::make_unique<muxer_config>(config);
      return;
    }
  }
  out.rtmp.configure(config);
}

void muxer_manager::open_udp(int index) {
  close_udp(index);
  const group_config& grp = config.group[index / 2];
  const stream_config& st = grp.stream[index % 2];
  udp_target& udp = outputs(index).udp;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    close(fd);
    fd = -1;
  }
  udp.fd = fd;
  in_addr to{};
  if (inet_pton(AF_INET, st.multicast_ip.str().c_str(), &to) != 1) to.s_addr = 0;
  udp.address = to.s_addr;
  udp.port = st.multicast_port <= 65535 ? htons(static_cast<uint16_t>(st.multicast_port)) : 0;
  if (fd >= 0) {
    unsigned char ttl = static_cast<unsigned char>(config.udp_ttl);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    uint32_t host = ntohl(to.s_addr);
    if (host >= 0xE0000100u && host <= 0xEFFFFFFFu) {
      ip_mreq group{};
      group.imr_multiaddr = to;
      group.imr_interface.s_addr = htonl(INADDR_ANY);
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
    } else {
      int on = 1;  // 224.0.0.x and unicast destinations go out as broadcast
      setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
  }
  if (st.venc_ts_muxrate == 0) printf("mp:v:%d a:%d\n", static_cast<int>(st.venc_bitrate * 1000), grp.aenc_bitrate);
}

void muxer_manager::close_udp(int index) {
  udp_target& udp = outputs(index).udp;
  if (udp.fd >= 0) close(udp.fd);
  udp = udp_target{};
}

int muxer_manager::push_status(int index) const {
  if (index < 0 || index >= muxer_stream_count) return -1;
  return streams_[index].push_status.load();
}

// ---- RTMP publishing

bool muxer_manager::append_rtmp(int index, const kord::shared_buffer& record) {
  stream_outputs& out = outputs(index);
  if (out.rtmp_queue.size() >= rtmp_queue_limit) return false;  // the newest record is dropped
  out.rtmp_queue.push(record);
  { std::lock_guard<std::mutex> hold(out.rtmp_publisher.lock); }
  out.rtmp_publisher.wake.notify_all();
  return true;
}

void muxer_manager::start_publisher(int index) {
  start_publishing_thread(outputs(index).rtmp_publisher, &muxer_manager::rtmp_thread, index, "rtmp");
}

void muxer_manager::start_publishing_thread(publisher& p, void (muxer_manager::*body)(int), int index,
                                            const char* name) {
  std::lock_guard<std::mutex> hold(p.lock);
  p.running = true;
  ++p.generation;
  if (p.active) return;  // the previous thread has not ended: it takes this set-up over
  if (p.thread.joinable()) p.thread.join();  // ended already
  try {
    p.thread = std::thread(body, this, index);
    p.active = true;
  } catch (const std::system_error&) {
    printf("muxer_manager.%s_thread.%d cannot start\n", name, index);
  }
}

bool muxer_manager::end_publishing_thread(publisher& p, int index, const char* name,
                                          const std::function<void()>& interrupt,
                                          const std::function<void()>& timed_out) {
  std::unique_lock<std::mutex> hold(p.lock);
  p.running = false;
  p.wake.notify_all();
  if (interrupt) interrupt();
  if (!p.active && !p.thread.joinable()) return true;
  auto limit = std::chrono::milliseconds(join_limit_ms_.load());
  if (!p.wake.wait_for(hold, limit, [&p] { return !p.active; })) {
    printf("muxer_manager.%s_thread.%d is running\n", name, index);
    if (timed_out) timed_out();
    return false;  // the object stays: no second thread starts while this one runs
  }
  std::thread ended = std::move(p.thread);
  hold.unlock();
  if (ended.joinable()) ended.join();
  return true;
}

// Ends the publishing thread (waiting at most the join limit) and closes the
// publishing slot, or leaves the close to a thread that does not end in time.
void muxer_manager::stop_publisher(int index) {
  stream_outputs& out = outputs(index);
  publisher& p = out.rtmp_publisher;
  // A blocked open or write of the output gives up at the interrupt.
  if (end_publishing_thread(p, index, "rtmp", [&out] { out.rtmp.interrupt(); }, [&p] { p.close_pending = true; }))
    out.rtmp.close();
}

bool muxer_manager::publish_wanted(publisher& p, uint32_t generation) {
  return p.running && p.generation == generation;
}

void muxer_manager::rtmp_thread(int index) {
  set_thread_name_id("rtmp", static_cast<uint32_t>(index), 0);
  publisher& p = outputs(index).rtmp_publisher;
  std::unique_lock<std::mutex> hold(p.lock);
  for (;;) {
    take_over_slot_work(index, hold);  // returns locked with nothing left over
    if (!p.running) break;
    uint32_t generation = p.generation;
    hold.unlock();
    if (wait_for_target(index, generation)) publish_records(index, generation);
    hold.lock();
  }
  p.active = false;
  hold.unlock();
  p.wake.notify_all();
  unregister_thread(0);
}

// Closes and configures the publishing slot for the stops and set-ups that
// could not wait for this thread; `hold` is locked on entry and on return.
void muxer_manager::take_over_slot_work(int index, std::unique_lock<std::mutex>& hold) {
  publisher& p = outputs(index).rtmp_publisher;
  while (p.close_pending || p.next_config) {
    bool close_slot = p.close_pending;
    std::unique_ptr<muxer_config> next = std::move(p.next_config);
    p.close_pending = false;
    hold.unlock();
    if (close_slot) outputs(index).rtmp.close();
    if (next) outputs(index).rtmp.configure(*next);
    hold.lock();
  }
}

// Probes the target 0.8 s after the start and then every 10 s; true once it
// answers while the set-up still wants it.
bool muxer_manager::wait_for_target(int index, uint32_t generation) {
  publisher& p = outputs(index).rtmp_publisher;
  auto next = std::chrono::steady_clock::now() + first_probe_delay;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(p.lock);
      if (p.wake.wait_until(hold, next, [&] { return !publish_wanted(p, generation); })) return false;
    }
    board_show_publish_state(index);
    bool reachable = probe_target(outputs(index).rtmp.url());
    std::unique_lock<std::mutex> hold(p.lock);
    if (!publish_wanted(p, generation)) return false;
    if (reachable) return true;
    next = std::chrono::steady_clock::now() + probe_period;
  }
}

// Drains the queue into the publishing output until the stream is stopped.
void muxer_manager::publish_records(int index, uint32_t generation) {
  stream_outputs& out = outputs(index);
  publisher& p = out.rtmp_publisher;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(p.lock);
      p.wake.wait(hold, [&] { return !publish_wanted(p, generation) || !out.rtmp_queue.empty(); });
      if (!publish_wanted(p, generation)) return;
    }
    kord::shared_buffer record;
    if (out.rtmp_queue.pop(record)) write_publish_record(index, record);
  }
}

void muxer_manager::write_publish_record(int index, const kord::shared_buffer& record) {
  stream_outputs& out = outputs(index);
  int result;
  bool counts = true;
  if (record.header[2] == queue_kind_audio) {
    result = out.rtmp.write_audio(record.data(), record.size(), record.stamp());
    counts = out.rtmp.audio_only() != 0;
  } else {
    result = out.rtmp.write_video(record.data(), record.size(), static_cast<int>(record.header[2]), record.stamp());
  }
  // The next parameter-set buffer reopens the output; older frames are useless.
  if (result != 0) out.rtmp_queue.clear();
  if (!counts) return;
  out.push_status = result;
  if (index < 2) board_show_publish_state(index);
}

// ---- looks

muxer_slot& muxer_manager::slot(int output_type, int index) {
  stream_outputs& out = outputs(index < 0 || index >= muxer_stream_count ? 0 : index);
  switch (output_type) {
    case output_ts: return out.ts;
    case output_hls: return out.hls;
    case output_flv: return out.flv;
    case output_rtp_video: return out.rtp_video;
    case output_rtp_audio: return out.rtp_audio;
    case output_rtp_ts: return out.rtp_ts;
    default: return out.rtmp;
  }
}

int muxer_manager::udp_descriptor(int index) {
  if (index < 0 || index >= muxer_stream_count) return -1;
  std::lock_guard<std::mutex> hold(outputs(index).gate);
  return outputs(index).udp.fd;
}

size_t muxer_manager::rtmp_queue_size(int index) const {
  if (index < 0 || index >= muxer_stream_count) return 0;
  return streams_[index].rtmp_queue.size();
}

int muxer_manager::publish_output_type(int index) const {
  if (index < 0 || index >= muxer_stream_count) return output_rtmp;
  return streams_[index].publish_type.load();
}

int muxer_manager::rtmp_threads_alive(int index) {
  if (index < 0 || index >= muxer_stream_count) return 0;
  publisher& p = outputs(index).rtmp_publisher;
  std::lock_guard<std::mutex> hold(p.lock);
  return p.active ? 1 : 0;
}

void muxer_manager::set_thread_join_limit(std::chrono::milliseconds limit) { join_limit_ms_ = limit.count(); }

// ---- GB28181 sessions

namespace {

const gb28181_calls library_gb28181 = {&GB28181_new,           &GB28181_start,     &GB28181_registertime,
                                       &GB28181_heartbeattime, &GB28181_pushvideo, &GB28181_pushaudio,
                                       &GB28181_stop,          &GB28181_delete};
std::atomic<const gb28181_calls*> g_gb28181{&library_gb28181};

const gb28181_calls& gb28181() { return *g_gb28181.load(); }

// The library takes both media on the 90 kHz clock of the program stream.
uint32_t gb28181_ticks(uint64_t time_stamp_us) { return static_cast<uint32_t>(time_stamp_us / 1000 * 90); }

void finish_gb28181(const muxer_manager::gb28181_session& session) {
  if (session.handle < 0) return;
  gb28181().stop(session.handle);  // -1 for a handle that never started: it is deleted all the same
  gb28181().remove(session.handle);
}

}  // namespace

void set_gb28181_calls(const gb28181_calls* calls) { g_gb28181 = calls ? calls : &library_gb28181; }

int muxer_manager::setup_gb28181(gb28181_session& record, int group) {
  if (group < 0 || group >= muxer_group_count) return -1;
  const group_config& grp = config.group[group];
  record.group = group;
  record.started = false;
  record.handle = gb28181().create();
  if (record.handle < 0) return -1;
  const std::string port = std::to_string(grp.gb28181_server_port);
  const std::string addr = grp.gb28181_server_addr.str(), server_id = grp.gb28181_server_id.str();
  const std::string user_id = grp.gb28181_user_id.str(), pwd = grp.gb28181_user_pwd.str();
  if (gb28181().start(record.handle, addr.c_str(), port.c_str(), server_id.c_str(), user_id.c_str(), pwd.c_str()) != 0)
    return -1;
  gb28181().register_time(record.handle, grp.gb28181_alive_time);
  gb28181().heartbeat_time(record.handle, grp.gb28181_heartbeat_time);
  record.started = true;
  return 0;
}

muxer_manager::gb28181_session muxer_manager::gb28181_record(int group) {
  if (group < 0 || group >= muxer_group_count) return {};
  std::lock_guard<std::mutex> hold(gb28181_[group].lock);
  return gb28181_[group].session;
}

// The fresh record takes the group's place; a session still there (a set-up
// without a stop before it) is stopped and deleted rather than left running.
void muxer_manager::install_gb28181(int group, const gb28181_session& fresh) {
  gb28181_session old;
  {
    std::lock_guard<std::mutex> hold(gb28181_[group].lock);
    old = gb28181_[group].session;
    gb28181_[group].session = fresh;
  }
  finish_gb28181(old);
}

void muxer_manager::stop_gb28181(int group) {
  gb28181_session none;
  none.group = group;
  install_gb28181(group, none);
}

void muxer_manager::push_gb28181(int group, gb28181_media media, const uint8_t* data, uint32_t length,
                                 uint64_t time_stamp) {
  if (config.group[group].gb28181_enable == 0 || data == nullptr || length == 0 || length > INT32_MAX) return;
  std::lock_guard<std::mutex> hold(gb28181_[group].lock);
  const gb28181_session& session = gb28181_[group].session;
  if (session.handle < 0 || !session.started) return;
  const uint32_t t = gb28181_ticks(time_stamp);
  const int n = static_cast<int>(length);
  if (media == gb28181_media::video)
    gb28181().push_video(session.handle, data, n, t, t);
  else
    gb28181().push_audio(session.handle, data, n, t, t);
}
