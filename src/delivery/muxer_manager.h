// The owner of every output of every stream except the RTSP server and the web
// server's client tables: per stream its seven output slots, the UDP socket of
// its multicast output and the queue and thread that publish it over RTMP (or
// RTSP push). It sets them up and tears them down per stream, per group and as
// a whole; what a frame does when it reaches them (the routing) lives in
// frame_fanout.cpp.
#pragma once

#include "core/kord_buffer.h"
#include "delivery/output_slot.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

constexpr int muxer_stream_count = 16;
constexpr int muxer_group_count = 8;
// Records a publishing queue holds while its target is slow or unreachable.
constexpr size_t rtmp_queue_limit = 500;
// The stream's publishing target when only rtmp_enable is set.
constexpr const char* local_rtmp_base = "rtmp://127.0.0.1/live";
// Header word 2 of an audio record in a publishing queue.
constexpr uint32_t queue_kind_audio = 3;

// Where the publishing thread asks whether its target can be reached; tests
// replace it. Null restores probe_push_target.
using push_probe_function = bool (*)(const char* url);
void set_push_probe(push_probe_function probe);

class muxer_manager {
 public:
  static muxer_manager& instance();
  ~muxer_manager();
  muxer_manager(const muxer_manager&) = delete;
  muxer_manager& operator=(const muxer_manager&) = delete;

  // The restart loop: every stream of every group, while no frame is delivered.
  void start_all();
  void stop_all();
  // A group restart, on the "getstream" thread while the other groups deliver.
  void start_group(int group);
  void stop_group(int group);
  void setup_stream(int group, int stream);
  void stop_stream(int group, int stream);

  // Last result of the stream's publishing writes; -1 before the first.
  int push_status(int index) const;

  // Routing (frame_fanout.cpp), on the main thread.
  void push_video(int index, uint32_t payload, const uint8_t* data, uint32_t length, uint32_t kind,
                  uint64_t time_stamp);
  void push_mjpeg(int index, uint32_t payload, const uint8_t* data, uint32_t length, uint32_t kind,
                  uint64_t time_stamp);
  void push_aac(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp);
  void push_mp3(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp);
  void push_mp2(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp);
  void push_ac3(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp);
  void push_opus(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp);
  void push_g711(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp);
  // FLV and publishing of an encoded audio frame; selector 1 = the AAC family.
  void push_audio(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp, int selector);
  // Bytes coming back from a slot's write callback. The slot write that produced
  // them already holds the stream's gate, so these take no lock of their own.
  void push_ts(int index, const uint8_t* data, uint32_t length);
  void send_rtp_ts(int index, const uint8_t* data, uint32_t length);
  // One private-stream datagram (not from inside a slot write: takes the gate).
  void send_private_udp(int index, const uint8_t* data, uint32_t length);

  // Looks for tests and the status document.
  muxer_slot& slot(int output_type, int index);
  int udp_descriptor(int index);
  size_t rtmp_queue_size(int index) const;
  // Output type of the stream's publishing slot: 3 RTMP, 7 RTSP push.
  int publish_output_type(int index) const;
  // Publishing threads of the stream whose body has not returned (0 or 1).
  int rtmp_threads_alive(int index);
  // How long stop_stream waits for a publishing thread (5 s; tests shorten it).
  void set_thread_join_limit(std::chrono::milliseconds limit);

 private:
  struct udp_target {
    int fd = -1;
    uint32_t address = 0;  // network byte order; 0 = unset
    uint16_t port = 0;     // network byte order; 0 = unset
  };

  // The stream's publishing thread. A thread whose join timed out keeps its
  // object here; no second one starts while it runs. When the stream is set up
  // again before it ends, that same thread carries on with the new set-up.
  // While such a thread lives the publishing slot is its alone (it may sit in
  // a network call that no interrupt reaches, holding the slot's lock): stop
  // and set-up leave the slot's close and new config to it.
  struct publisher {
    std::mutex lock;
    std::condition_variable wake;  // stop, new records, thread ended
    std::thread thread;
    bool active = false;                        // under lock: the thread's body has not returned
    bool running = false;                       // under lock: the stream wants publishing
    uint32_t generation = 0;                    // under lock: bumped by every set-up
    bool close_pending = false;                 // under lock: a stop left the close
    std::unique_ptr<muxer_config> next_config;  // under lock: a set-up left its config
  };

  struct stream_outputs {
    muxer_slot ts, flv, rtmp, hls, rtp_video, rtp_audio, rtp_ts;
    // Serialises the delivery to this stream (main thread) with the set-up and
    // stop of its outputs (restart loop or "getstream"). Delivery only tries it
    // and drops the frame when a set-up or stop holds it.
    std::mutex gate;
    // Non-zero while a set-up or stop waits for the gate, so that a busy delivery
    // stream cannot keep it away: delivery backs off as soon as it reads it.
    std::atomic<int> reconfiguring{0};  // holders waiting for or owning the gate
    bool live = false;  // under gate: set up and not stopped
    udp_target udp;     // under gate
    buffer_queue rtmp_queue;
    std::atomic<int32_t> push_status{-1};
    std::atomic<int32_t> publish_type{output_rtmp};
    publisher rtmp_publisher;
    // The SRT listener, SRT publisher, SRT queue and "srt" thread join here with
    // the SRT output.
  };

  // A set-up's or stop's hold on a stream's gate.
  class reconfigure_hold {
   public:
    explicit reconfigure_hold(stream_outputs& outputs);
    ~reconfigure_hold();

   private:
    stream_outputs& outputs_;
    std::lock_guard<std::mutex> lock_;
  };

  // Delivery's hold on a stream: owns the gate only when it was free and live.
  class delivery_hold {
   public:
    explicit delivery_hold(stream_outputs& outputs);
    explicit operator bool() const { return owned_; }

   private:
    std::unique_lock<std::mutex> lock_;
    bool owned_ = false;
  };

  muxer_manager();
  stream_outputs& outputs(int index) { return streams_[index]; }

  // setup_stream's steps.
  void configure_slots(int group, int stream);
  void open_udp(int index);
  void close_udp(int index);
  // Publishing thread control and body.
  void configure_publishing(int index, const muxer_config& config);
  void take_over_slot_work(int index, std::unique_lock<std::mutex>& hold);
  void start_publisher(int index);
  void stop_publisher(int index);
  void rtmp_thread(int index);
  bool publish_wanted(publisher& p, uint32_t generation);
  bool wait_for_target(int index, uint32_t generation);
  void publish_records(int index, uint32_t generation);
  void write_publish_record(int index, const kord::shared_buffer& record);
  bool append_rtmp(int index, const kord::shared_buffer& record);
  void queue_video(int index, const uint8_t* data, uint32_t length, uint32_t kind, uint64_t time_stamp);
  // The routing steps shared by several codecs.
  void write_matching_audio(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp,
                            bool (*matches)(int32_t code));
  void udp_send(int index, const uint8_t* data, uint32_t length);

  std::array<stream_outputs, muxer_stream_count> streams_;
  // The GB28181 session records of the 8 groups (handle, started, group) join
  // here with the GB28181 sessions; start_all, stop_all and the group
  // operations then create, start, stop and delete them.
  std::atomic<int64_t> join_limit_ms_{5000};
};
