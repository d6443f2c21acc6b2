// The libavformat implementation of i_muxer, used on every output road: it builds
// the container and hands the bytes to a write callback of the program or, for
// RTMP and RTSP push, to libavformat's own network I/O.
#pragma once

#include "delivery/i_muxer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct AVFormatContext;
struct AVIOContext;
struct AVStream;
struct AVPacket;

// libavformat write callback: opaque is the stream index; bytes of one buffer fill.
using muxer_write_function = int (*)(void* opaque, uint8_t* buf, int len);

// The callback that receives the bytes of an output type (0, 1, 2, 4, 5, 6).
// Type 1 starts with channel_ring_push; the others discard until the delivery
// code installs its forwarders. Install before outputs open.
void set_muxer_write_callback(int output_type, muxer_write_function callback);
muxer_write_function get_muxer_write_callback(int output_type);

// Receiver of the SDP of an RTP output (types 4 to 6): stream index, video flag
// (type 4), TS flag (type 6) and the text. Called on the opening thread, and
// again with an empty text on the closing thread when that output closes.
using muxer_sdp_sink = std::function<void(int stream_id, int video, int ts, const std::string& sdp)>;
void set_muxer_sdp_sink(muxer_sdp_sink sink);

// One-time library set-up (log level, network); shared with the audio encoders.
void init_ffmpeg_network();

// A URL fit for a message: no user and password, no RTMP stream key, no query
// values ("rtmp://***@host/app/***", "srt://host:9000?streamid=***").
std::string redact_url(const std::string& url);

class ffmpeg_muxer : public i_muxer {
 public:
  ffmpeg_muxer();
  ~ffmpeg_muxer() override;
  ffmpeg_muxer(const ffmpeg_muxer&) = delete;
  ffmpeg_muxer& operator=(const ffmpeg_muxer&) = delete;

  int open(const muxer_config& config) override;
  int write_video(const uint8_t* data, uint32_t length, int kind, uint64_t time_stamp) override;
  int write_audio(const uint8_t* data, uint32_t length, uint64_t time_stamp) override;
  int write_data(const uint8_t* data, uint32_t length) override;
  int flush() override;

  // Creates the SDP of an RTP output, hands it to the SDP sink and returns it;
  // "" for other types or on failure.
  std::string export_sdp();

 private:
  bool check_config() const;
  int prepare_url_io();
  int create_context();
  int attach_custom_io();
  void add_data_stream();
  void add_video_stream();
  void add_audio_stream();
  bool streams_supported() const;
  void set_context_fields();
  void build_options(struct AVDictionary** options);
  void build_ts_options(struct AVDictionary** options);
  int write_header();
  int64_t relative_time(uint64_t time_stamp, AVStream* stream, int64_t& last);
  int write_packet(AVStream* stream, const uint8_t* data, uint32_t length, int64_t time, bool key);
  void close_output();
  void sink_sdp(const std::string& sdp) const;
  bool is_publishing() const;
  void arm_deadline();
  void disarm_deadline();
  static int interrupt_callback(void* opaque);
  void anchor_origin(uint64_t time_stamp);

  AVFormatContext* context_ = nullptr;
  AVIOContext* custom_io_ = nullptr;  // types with a write callback
  AVStream* video_ = nullptr;
  AVStream* audio_ = nullptr;
  AVStream* data_ = nullptr;
  AVPacket* packet_ = nullptr;
  int audio_codec_id_;  // libavformat's AVCodecID of the audio stream
  muxer_config config_;
  bool header_written_ = false;
  bool sdp_given_ = false;  // the sink has this output's SDP: it is withdrawn at the close
  int64_t last_video_ = 0;  // in the video stream's time base
  int64_t last_audio_ = 0;
  int64_t last_data_ = 0;
  bool have_origin_ = false;
  uint64_t origin_ = 0;       // first time stamp (µs), shared by video and audio
  int64_t rtp_epoch_ = 0;      // wall-clock µs at RTP time 0 of an RTP output, 0 for others
  static constexpr int64_t rtp_epoch_lead_us = 5000000;  // frames captured before the opening
  int64_t data_origin_ = -1;  // monotonic µs of the first data chunk
  std::atomic<int64_t> deadline_{0};  // monotonic µs; 0 = none
};

// A new, unopened libavformat muxer (initialises the library on first use).
std::unique_ptr<i_muxer> ffmpeg_muxer_new();
