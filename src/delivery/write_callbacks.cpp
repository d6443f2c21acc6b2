/*
 * Turns a libavformat output's opaque pointer back into a stream index and routes each written
 * buffer to its consumer: TS chunks go to the web TS feed and the output manager, RTP packets to
 * the RTSP sessions, and RTP MPEG-TS packets and private datagrams to the output manager, while
 * FLV and HLS data go to the web feeds. install_delivery_write_callbacks binds the callbacks to
 * their output types. A callback whose index is out of range drops its buffer.
 */
#include "delivery/write_callbacks.h"

#include "core/channel_rings.h"
#include "delivery/ffmpeg_muxer.h"
#include "delivery/flv_splitter.h"
#include "delivery/muxer_manager.h"
#include "delivery/rtsp_sessions.h"
#include "delivery/web_feeds.h"

#include <cstdint>

namespace {

// The stream index a write callback was opened with; -1 when out of range.
int stream_of(void* opaque) {
  // The index is the pointer's value, not an address: it is converted back to an integer and never
  // dereferenced.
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
  // The HLS output writes straight into the channel ring, whose push function is cast to the
  // common callback type.
  set_muxer_write_callback(output_hls, static_cast<muxer_write_function>(&channel_ring_push));
  set_muxer_write_callback(output_rtp_video, &write_rtp_video);
  set_muxer_write_callback(output_rtp_audio, &write_rtp_audio);
  set_muxer_write_callback(output_rtp_ts, &write_rtp_ts);
  set_muxer_write_callback(output_flv, &flv_write_callback);
}

void on_ts_output(int stream, const uint8_t* data, int length) {
  // A null or empty chunk reaches neither the web feed nor the output manager.
  if (data != nullptr && length > 0) {
    if (auto feed = installed_web_feeds().ts) feed(stream, data, length);
    muxer_manager::instance().push_ts(stream, data, static_cast<uint32_t>(length));
  }
  // disk_writer::push (stream 0's recorder, the only taker of a null chunk)
  // joins here with the TS recorder.
}

void on_rtp_ts_output(int stream, const uint8_t* data, int length) {
  // No check here: write_rtp_ts already drops null and empty packets before calling this.
  muxer_manager::instance().send_rtp_ts(stream, data, static_cast<uint32_t>(length));
}

void on_flv_output(int stream, const uint8_t* data, int length, int kind) {
  if (auto feed = installed_web_feeds().flv) feed(stream, data, length, kind);
}

void on_hls_segment(int stream, const kord::shared_buffer& segment) {
  if (auto feed = installed_web_feeds().hls) feed(stream, segment);
}

void on_private_udp(int stream, const uint8_t* data, int length) {
  if (length > 0) muxer_manager::instance().send_private_udp(stream, data, static_cast<uint32_t>(length));
}
