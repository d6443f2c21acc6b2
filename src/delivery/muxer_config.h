// The settings of one container output of a stream: built by the output manager,
// kept by the output slot and read by i_muxer::open.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// What an output carries and where its bytes go.
enum muxer_output_type : int32_t {
  output_ts = 0,         // MPEG-TS to the TS road (write callback)
  output_hls = 1,        // MPEG-TS into the stream's HLS channel ring
  output_flv = 2,        // FLV into the FLV splitter
  output_rtmp = 3,       // FLV published to an RTMP URL
  output_rtp_video = 4,  // RTP video for the RTSP server
  output_rtp_audio = 5,  // RTP audio for the RTSP server
  output_rtp_ts = 6,     // RTP carrying MPEG-TS
  output_rtsp_push = 7,  // RTSP push (ANNOUNCE/RECORD) to a URL
};
constexpr int muxer_output_type_count = 8;

// Codes that arrive with the frames and the settings, as the muxers compare them.
namespace muxer_code {
// Payload codes of the video encoders.
constexpr int32_t h264 = 96;
constexpr int32_t h265 = 265;
constexpr int32_t mjpeg = 1002;
// Audio codec codes of the settings.
constexpr int32_t aac_lc = 0;
constexpr int32_t eaac = 1;
constexpr int32_t eaac_plus = 2;
constexpr int32_t mp3 = 4;
constexpr int32_t mp2 = 6;
constexpr int32_t ac3 = 7;
constexpr int32_t g711a = 8;
constexpr int32_t g711u = 9;
constexpr int32_t opus = 10;
// Frame kinds of the frame queue.
constexpr int kind_plain = 0;
constexpr int kind_key = 1;             // a key frame carrying its parameter sets
constexpr int kind_parameter_sets = 2;  // the parameter sets alone
constexpr int kind_jpeg = 10;
}  // namespace muxer_code

struct muxer_config {
  int32_t enable = 0;
  int32_t stream_id = 0;  // 0..15; the opaque value of the write callbacks
  int32_t output_type = 0;
  int32_t video_codec = 0;  // payload code
  int32_t audio_codec = 0;  // audio codec code
  int32_t width = 0;
  int32_t height = 0;
  int32_t frame_rate = 0;
  int32_t video_bitrate = 0;  // bit/s
  int32_t has_audio = 0;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t audio_bitrate = 0;
  int32_t audio_only = 0;
  int32_t ts_mux_rate = 0;     // kbit/s, 0 = none
  int32_t ts_chunk_bytes = 0;  // ts_once x 188
  std::vector<uint8_t> extradata;              // parameter sets, or the opening JPEG picture
  std::vector<uint8_t> audio_specific_config;  // two-byte AAC AudioSpecificConfig
  std::string url;                             // HLS path, RTMP/RTSP target or empty

  // Observed, not owned: while it reads true, a network open or write of a
  // publishing output (types 3 and 7) gives up at once instead of blocking.
  // The output slot points it at its own stop flag.
  const std::atomic<bool>* interrupt = nullptr;
};
