#include "delivery/write_callbacks.h"

#include "core/channel_rings.h"
#include "delivery/ffmpeg_muxer.h"
#include "delivery/muxer_manager.h"
#include "delivery/rtsp_sessions.h"

#include <cstdint>

namespace {

// The stream index a write callback was opened with; -1 when out of range.
int stream_of(void* opaque) {
  auto index = reinterpret_cast<intptr_t>(opaque);
  return index >= 0 && index < muxer_stream_count ? static_cast<int>(index) : -1;
}

}  // namespace

int write_ts_output(void* opaque, uint8_t* buf, int len) {
  int stream = stream_of(opaque);
  if (stream >= 0) on_ts_output(stream, buf, len);
  return 0;
}

int write_rtp_video(void* opaque, uint8_t* buf, int len) {
  int stream = stream_of(opaque);
  if (stream >= 0 && buf && len > 0) rtsp_send_packet(stream, rtsp_track_video, buf, len);
  return 0;
}

int write_rtp_audio(void* opaque, uint8_t* buf, int len) {
  int stream = stream_of(opaque);
  if (stream >= 0 && buf && len > 0) rtsp_send_packet(stream, rtsp_track_audio, buf, len);
  return 0;
}

int write_rtp_ts(void* opaque, uint8_t* buf, int len) {
  int stream = stream_of(opaque);
  if (stream >= 0 && buf && len > 0) on_rtp_ts_output(stream, buf, len);
  return 0;
}

void install_delivery_write_callbacks() {
  set_muxer_write_callback(output_ts, &write_ts_output);
  set_muxer_write_callback(output_hls, static_cast<muxer_write_function>(&channel_ring_push));
  set_muxer_write_callback(output_rtp_video, &write_rtp_video);
  set_muxer_write_callback(output_rtp_audio, &write_rtp_audio);
  set_muxer_write_callback(output_rtp_ts, &write_rtp_ts);
  // The FLV output's flv_write_callback is installed with the FLV tag splitter.
}

void on_ts_output(int stream, const uint8_t* data, int length) {
  if (data != nullptr && length > 0) {
    // ts_clients_send (the HTTP-TS clients) joins here with the web server.
    muxer_manager::instance().push_ts(stream, data, static_cast<uint32_t>(length));
  }
  // disk_writer::push (stream 0's recorder, the only taker of a null chunk)
  // joins here with the TS recorder.
}

void on_rtp_ts_output(int stream, const uint8_t* data, int length) {
  muxer_manager::instance().send_rtp_ts(stream, data, static_cast<uint32_t>(length));
}

void on_flv_output(int stream, const uint8_t* data, int length, int kind) {
  (void)stream;
  (void)data;
  (void)length;
  (void)kind;
  // flv_distribute (the HTTP-FLV clients) joins here with the web server.
}

void on_hls_segment(int stream, const kord::shared_buffer& segment) {
  (void)stream;
  (void)segment;
  // hls_store_segment (the web server's HLS store) joins here with the web server.
}

void on_private_udp(int stream, const uint8_t* data, int length) {
  if (length > 0) muxer_manager::instance().send_private_udp(stream, data, static_cast<uint32_t>(length));
}
