// The owner of every output of every stream except the RTSP server and the web
// server's client tables: per stream its seven output slots, the UDP socket of
// its multicast output and the queue and thread that publish it over RTMP (or
// RTSP push). It sets them up and tears them down per stream, per group and as
// a whole; what a frame does when it reaches them (the routing) lives in
// frame_fanout.cpp.
#pragma once

#include "core/kord_buffer.h"
#include "delivery/output_slot.h"
#include "delivery/srt_muxer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

constexpr int muxer_stream_count = 16;
constexpr int muxer_group_count = 8;
// Records a publishing queue holds while its target is slow or unreachable.
constexpr size_t rtmp_queue_limit = 500;
constexpr size_t srt_queue_limit = 300;
// The stream's publishing target when only rtmp_enable is set.
constexpr const char* local_rtmp_base = "rtmp://127.0.0.1/live";
// Header word 2 of an audio record in a publishing queue.
constexpr uint32_t queue_kind_audio = 3;

// Where the publishing thread asks whether its target can be reached; tests
// replace it. Null restores probe_push_target.
using push_probe_function = bool (*)(const char* url);
void set_push_probe(push_probe_function probe);

// The GB28181 library calls the output manager makes, in one table so that
// tests can watch their order. Null restores the library's own.
struct gb28181_calls {
  int (*create)();
  int (*start)(int handle, const char* proxy_ip, const char* proxy_port, const char* idproxy, const char* id,
               const char* pwd);
  int (*register_time)(int handle, int seconds);
  int (*heartbeat_time)(int handle, int seconds);
  int (*push_video)(int handle, const unsigned char* data, int length, unsigned int pts, unsigned int unused);
  int (*push_audio)(int handle, const unsigned char* data, int length, unsigned int pts, unsigned int unused);
  int (*stop)(int handle);
  int (*remove)(int handle);
};
void set_gb28181_calls(const gb28181_calls* calls);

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

  // A group's GB28181 session: handle -1 = none; media is pushed to it only
  // once started (its start succeeded).
  struct gb28181_session {
    int32_t handle = -1;
    bool started = false;
    int32_t group = 0;
  };
  // Creates and starts the group's session into the record: 0, or -1 (a
  // created handle stays recorded, not started, for the next stop to delete).
  int setup_gb28181(gb28181_session& record, int group);
  gb28181_session gb28181_record(int group);

  // Last result of the stream's publishing writes; -1 before the first.
  int push_status(int index) const;
  // Status of the stream's SRT publisher: 0 connected, -1 not (yet) or failed.
  int srt_publish_status(int index) const;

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
  // The stream's SRT listener, its SRT publish queue, and its "srt" thread (0 or 1).
  srt_muxer& srt_listener(int index);
  size_t srt_queue_size(int index) const;
  int srt_threads_alive(int index);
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
    // SRT: the listener, fed by push_ts under the gate, and the publishing
    // caller, fed through the queue by the stream's "srt" thread, which alone
    // uses it while it runs.
    srt_muxer srt_listener;
    srt_muxer srt_publisher;
    buffer_queue srt_queue;
    publisher srt_publishing;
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
  // One thread per publishing output: a thread that outlives its stop takes the
  // next set-up over instead of a second thread starting.
  void start_publishing_thread(publisher& p, void (muxer_manager::*body)(int), int index, const char* name);
  // Clears the run flag and waits up to the join limit; false when the thread still
  // runs. `interrupt` and `timed_out` run under the publisher's lock.
  bool end_publishing_thread(publisher& p, int index, const char* name, const std::function<void()>& interrupt,
                             const std::function<void()>& timed_out);
  void rtmp_thread(int index);
  bool publish_wanted(publisher& p, uint32_t generation);
  bool wait_for_target(int index, uint32_t generation);
  void publish_records(int index, uint32_t generation);
  void write_publish_record(int index, const kord::shared_buffer& record);
  bool append_rtmp(int index, const kord::shared_buffer& record);
  void queue_video(int index, const uint8_t* data, uint32_t length, uint32_t kind, uint64_t time_stamp);
  // SRT (srt_publishing.cpp).
  void send_srt_listener(int index, const uint8_t* data, uint32_t length);
  void append_srt(int index, const uint8_t* data, uint32_t length);
  void start_srt_publisher(int index);
  bool stop_srt_publisher(int index);  // false: the thread still runs
  void srt_thread(int index);
  void publish_srt_records(int index, uint32_t generation);
  // The routing steps shared by several codecs.
  void write_matching_audio(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp,
                            bool (*matches)(int32_t code));
  void udp_send(int index, const uint8_t* data, uint32_t length);

  std::array<stream_outputs, muxer_stream_count> streams_;
  // A group's session record. Set-up and stop (main or "getstream") only swap
  // it under the lock and talk to the library outside it; the pushes (main
  // thread) hold it across the library call, so a stopped handle sees no push.
  struct gb28181_outputs {
    std::mutex lock;
    gb28181_session session;  // under lock
  };
  enum class gb28181_media { video, audio };
  void install_gb28181(int group, const gb28181_session& fresh);
  void stop_gb28181(int group);
  void push_gb28181(int group, gb28181_media media, const uint8_t* data, uint32_t length, uint64_t time_stamp);
  std::array<gb28181_outputs, muxer_group_count> gb28181_;
  std::atomic<int64_t> join_limit_ms_{5000};
};
