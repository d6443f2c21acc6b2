// The road of every encoded frame from the frame-queue drain to the outputs of
// its stream: the delivery entry points and the routing operations of the
// output manager. Everything here runs on the main thread, synchronously.
#include "delivery/frame_fanout.h"

#include "core/config.h"
#include "core/thread_registry.h"
#include "delivery/flv_splitter.h"
#include "delivery/muxer_manager.h"
#include "delivery/private_stream.h"
#include "delivery/rtsp_sessions.h"
#include "delivery/web_feeds.h"
#include "device/board_hooks.h"
#include "media/audio_encoder.h"
#include "media/g711.h"
#include "media/osd.h"
#include "media/stream_pump.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

// A stream index is 2 * group + stream-in-group, so index 5 is group 2, stream 1. The routing code
// below reads config.group[index / 2].stream[index % 2] on that basis.
bool valid_stream(int index) { return index >= 0 && index < muxer_stream_count; }
bool valid_group(int group) { return group >= 0 && group < muxer_group_count; }

// Slot audio codes an encoder's frames are meant for. The low-delay AAC forms
// (13, 14) are AAC too: an output set up for them carries their frames.
bool is_aac_code(int32_t code) { return code <= 2 || code == 13 || code == 14; }
// Each of these holds a single slot code. They are passed as predicates to write_matching_audio,
// so an output only takes frames of the codec it was opened for.
bool is_mp3_code(int32_t code) { return code == 4; }
bool is_mp2_code(int32_t code) { return code == 6; }
bool is_ac3_code(int32_t code) { return code == 7; }
bool is_opus_code(int32_t code) { return code == 10; }
bool is_g711_code(int32_t code) { return code == 8 || code == 9; }

// A queue record holding its own copy of the bytes; false when no block could be had.
bool copy_record(kord::shared_buffer& record, const uint8_t* data, uint32_t length) {
  // If no block can be had, nothing is queued and the frame is lost for the RTMP queue alone. A
  // zero length reserves an empty record and copies nothing.
  if (!record.reserve(length)) return false;
  if (length > 0) memcpy(record.data(), data, length);
  return true;
}

}  // namespace

// ---- entry points

void on_video_frame(int channel, uint32_t payload, const uint8_t* data, uint32_t length, uint32_t kind,
                    uint64_t time_stamp) {
  // The time stamp is recorded before any routing, so MJPEG frames update it too.
  if (config.debug_off_stream != 0 || !valid_stream(channel)) return;
  set_video_ts_now(channel, time_stamp);
  muxer_manager& manager = muxer_manager::instance();
  // JPEG pictures take their own route: RTSP through push_mjpeg and the web MJPEG feed. They skip
  // the overlays, the other outputs and the private stream.
  if (payload == frame_payload_jpeg) {
    manager.push_mjpeg(channel, payload, data, length, kind, time_stamp);
    if (auto feed = installed_web_feeds().mjpeg) feed(channel, data, static_cast<int>(length));
    return;
  }
  // The overlays run on channel 0's frames: the static layer with its
  // parameter sets, the scrolling text and the clock with every frame.
  if (channel == 0) {
    if (kind == frame_kind_parameters) ApplyStaticOsd();
    UpdateDynamicOsd();
  }
  // The private stream gets the frame after the muxer outputs, whether or not the manager took it.
  manager.push_video(channel, payload, data, length, kind, time_stamp);
  private_stream_video(channel, payload, data, length, kind, time_stamp);
}

// Returns false when the frame is dropped: delivery is off, the program is video-only, or the
// group in header[0] is out of range. The gain is applied in place first, so both the G.711 path
// and the other encoders get the gained samples.
bool on_audio_frame(kord::shared_buffer& frame) {
  if (config.debug_off_stream != 0 || config.video_only != 0) return false;
  int group = static_cast<int>(frame.header[0]);
  if (!valid_group(group)) return false;
  set_audio_ts_now(group, frame.stamp());
  auto* samples = reinterpret_cast<int16_t*>(frame.data());
  apply_audio_gain(samples, frame.size(), config.group[group].digital_vol);
  encode_g711_audio(group, samples, frame.size(), frame.stamp());
  encode_audio(frame);
  return true;
}

// aac_frame_has_payload must see data beyond the ADTS header. The null check comes first because
// that test reads the bytes.
void on_aac_frame(int group, const uint8_t* data, int length, uint64_t time_stamp) {
  // A bare ADTS header would leave the raw-AAC outputs a negative length.
  if (!valid_group(group) || data == nullptr || !aac_frame_has_payload(data, length)) return;
  muxer_manager::instance().push_aac(group, data, static_cast<uint32_t>(length), time_stamp);
  private_stream_audio(group, data, static_cast<uint32_t>(length), time_stamp, private_type_aac, 0);
}

void on_mp3_frame(int group, const uint8_t* data, int length, uint64_t time_stamp) {
  if (!valid_group(group) || length <= 0) return;
  muxer_manager::instance().push_mp3(group, data, static_cast<uint32_t>(length), time_stamp);
  private_stream_audio(group, data, static_cast<uint32_t>(length), time_stamp, private_type_mp3, 0);
}

void on_mp2_frame(int group, const uint8_t* data, int length, uint64_t time_stamp) {
  if (!valid_group(group) || length <= 0) return;
  muxer_manager::instance().push_mp2(group, data, static_cast<uint32_t>(length), time_stamp);
  private_stream_audio(group, data, static_cast<uint32_t>(length), time_stamp, private_type_mp2, 0);
}

void on_ac3_frame(int group, const uint8_t* data, int length, uint64_t time_stamp) {
  if (!valid_group(group) || length <= 0) return;
  muxer_manager::instance().push_ac3(group, data, static_cast<uint32_t>(length), time_stamp);
  private_stream_audio(group, data, static_cast<uint32_t>(length), time_stamp, private_type_ac3, 0);
}

void on_opus_frame(int group, const uint8_t* data, int length, uint64_t time_stamp) {
  if (!valid_group(group) || length <= 0) return;
  muxer_manager::instance().push_opus(group, data, static_cast<uint32_t>(length), time_stamp);
  private_stream_audio(group, data, static_cast<uint32_t>(length), time_stamp, private_type_opus, 0);
}

// The muxers get G.711 only when the group's rtsp_g711 flag is set. The private stream always gets
// it, with its sample rate.
void on_g711_frame(int group, const uint8_t* data, int length, uint64_t time_stamp, uint32_t sample_rate) {
  if (!valid_group(group) || length <= 0) return;
  if (config.group[group].rtsp_g711 != 0)
    muxer_manager::instance().push_g711(group, data, static_cast<uint32_t>(length), time_stamp);
  private_stream_audio(group, data, static_cast<uint32_t>(length), time_stamp, private_type_g711, sample_rate);
}

// ---- routing

muxer_manager::delivery_hold::delivery_hold(stream_outputs& outputs) : lock_(outputs.gate, std::defer_lock) {
  // While the outputs are being reconfigured, the hold fails without touching the lock. try_lock
  // never blocks, so a frame that meets a held gate is dropped rather than delaying the main
  // thread. A hold is only usable when it has the lock and the outputs are live.
  if (outputs.reconfiguring.load() != 0) return;
  owned_ = lock_.try_lock() && outputs.live;
}

void muxer_manager::push_video(int index, uint32_t, const uint8_t* data, uint32_t length, uint32_t kind,
                               uint64_t time_stamp) {
  if (!valid_stream(index)) return;
  stream_outputs& out = outputs(index);
  delivery_hold hold(out);
  if (!hold) return;
  // For example, index 3 reads group 1, stream 1.
  const int group = index / 2;
  const stream_config& st = config.group[group].stream[index % 2];
  // Frames are queued for RTMP only when RTMP is enabled. Otherwise, for the two streams of group
  // 0, the board is told the publish state instead.
  if (st.rtmp_enable != 0 || st.rtmp_publish_enable != 0) {
    queue_video(index, data, length, kind, time_stamp);
  } else if (index < 2) {
    board_show_publish_state(index);
  }
  const int k = static_cast<int>(kind);
  if (st.http_ts_enable != 0) out.ts.write_video(data, length, k, time_stamp);
  if (st.http_hls_enable != 0) out.hls.write_video(data, length, k, time_stamp);
  // A failed FLV write ends that FLV byte stream: the splitter waits for the next one.
  if (st.http_flv_enable != 0 && out.flv.write_video(data, length, k, time_stamp) != 0) flv_splitter::reset(index);
  // Only parameter-set buffers reach the RTP audio output through this path, not ordinary frames.
  if (st.rtsp_enable != 0) {
    out.rtp_video.write_video(data, length, k, time_stamp);
    // The audio output opens on a parameter-set buffer too.
    if (kind == frame_kind_parameters) out.rtp_audio.write_video(data, length, k, time_stamp);
  }
  // GB28181 takes the access unit as it is, whatever the stream's codec.
  if (index % 2 == config.group[group].gb28181_stream_id)
    push_gb28181(group, gb28181_media::video, data, length, time_stamp);
}

void muxer_manager::queue_video(int index, const uint8_t* data, uint32_t length, uint32_t kind,
                                uint64_t time_stamp) {
  // The limit is checked before any copy is made, so a full queue costs no allocation.
  if (outputs(index).rtmp_queue.size() >= rtmp_queue_limit) return;  // the newest is dropped: no copy for it
  kord::shared_buffer record;
  // header[0] holds the stream index, header[2] the frame kind, and the stamp rides along for the
  // RTMP side.
  record.header[0] = static_cast<uint32_t>(index);
  record.header[2] = kind;
  record.set_stamp(time_stamp);
  if (copy_record(record, data, length)) append_rtmp(index, record);
}

void muxer_manager::push_mjpeg(int index, uint32_t, const uint8_t* data, uint32_t length, uint32_t kind,
                               uint64_t time_stamp) {
  if (!valid_stream(index)) return;
  stream_outputs& out = outputs(index);
  delivery_hold hold(out);
  if (!hold) return;
  // MJPEG has no other output; with RTSP off, the picture goes nowhere from here.
  if (config.group[index / 2].stream[index % 2].rtsp_enable == 0) return;
  out.rtp_video.write_video(data, length, static_cast<int>(kind), time_stamp);
  // Every picture may open the audio output.
  out.rtp_audio.write_video(data, length, muxer_code::kind_parameter_sets, time_stamp);
}

void muxer_manager::write_matching_audio(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp,
                                         bool (*matches)(int32_t code)) {
  // Both streams of the group are tried. Each one takes its own hold, so a stream being
  // reconfigured does not stop the other.
  for (int s = 0; s < 2; ++s) {
    stream_outputs& out = outputs(2 * group + s);
    delivery_hold hold(out);
    if (!hold) continue;
    const stream_config& st = config.group[group].stream[s];
    // Each output is checked against its own codec. An output opened for MP3 ignores AAC frames,
    // and the AAC test also accepts the low-delay codes.
    if (st.http_ts_enable != 0 && matches(out.ts.audio_codec())) out.ts.write_audio(data, length, time_stamp);
    if (st.http_hls_enable != 0 && matches(out.hls.audio_codec())) out.hls.write_audio(data, length, time_stamp);
    if (st.rtsp_enable != 0 && matches(out.rtp_audio.audio_codec()))
      out.rtp_audio.write_audio(data, length, time_stamp);
  }
}

void muxer_manager::push_aac(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp) {
  if (!valid_group(group)) return;
  write_matching_audio(group, data, length, time_stamp, &is_aac_code);
  // Only AAC (selector 1) and MP3 (selector 4) continue on to FLV and RTMP. MP2, AC3 and Opus stop
  // at TS, HLS and RTP.
  push_audio(group, data, length, time_stamp, 1);
}

void muxer_manager::push_mp3(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp) {
  if (!valid_group(group)) return;
  write_matching_audio(group, data, length, time_stamp, &is_mp3_code);
  push_audio(group, data, length, time_stamp, 4);
}

void muxer_manager::push_mp2(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp) {
  if (valid_group(group)) write_matching_audio(group, data, length, time_stamp, &is_mp2_code);
}

void muxer_manager::push_ac3(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp) {
  if (valid_group(group)) write_matching_audio(group, data, length, time_stamp, &is_ac3_code);
}

void muxer_manager::push_opus(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp) {
  if (valid_group(group)) write_matching_audio(group, data, length, time_stamp, &is_opus_code);
}

void muxer_manager::push_g711(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp) {
  if (!valid_group(group)) return;
  // GB28181 audio depends on rtsp_g711_8k and is sent before, and outside, any stream hold.
  if (config.group[group].rtsp_g711_8k != 0) push_gb28181(group, gb28181_media::audio, data, length, time_stamp);
  for (int s = 0; s < 2; ++s) {
    stream_outputs& out = outputs(2 * group + s);
    delivery_hold hold(out);
    if (!hold || config.group[group].stream[s].rtsp_enable == 0) continue;
    if (is_g711_code(out.rtp_audio.audio_codec())) out.rtp_audio.write_audio(data, length, time_stamp);
  }
}

void muxer_manager::push_audio(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp,
                               int selector) {
  if (!valid_group(group)) return;
  // The copy is made lazily, only once a stream actually needs it for RTMP.
  kord::shared_buffer record;  // one copy, shared by both streams' queues
  bool copied = false, copy_failed = false;
  for (int s = 0; s < 2; ++s) {
    stream_outputs& out = outputs(2 * group + s);
    delivery_hold hold(out);
    if (!hold) continue;
    int32_t code = out.flv.audio_codec();
    // Selector 1 accepts any AAC code (0, 1, 2, 13, 14). Any other selector must equal the FLV
    // output's code exactly.
    if (selector == 1 ? !is_aac_code(code) : code != selector) continue;
    const stream_config& st = config.group[group].stream[s];
    if (st.http_flv_enable != 0 && out.flv.write_audio(data, length, time_stamp) != 0)
      flv_splitter::reset(2 * group + s);
    if (st.rtmp_enable == 0 && st.rtmp_publish_enable == 0) continue;
    // The copy is tried at most once. If it fails for the first stream, the second is not retried
    // and neither queue gets the frame.
    if (!copied && !copy_failed) {
      record.header[0] = static_cast<uint32_t>(group);
      record.header[2] = queue_kind_audio;
      record.set_stamp(time_stamp);
      copied = copy_record(record, data, length);
      copy_failed = !copied;
    }
    if (copied) append_rtmp(2 * group + s, record);
  }
}

// Takes no delivery hold. Multicast mode 0 sends the TS bytes straight out by UDP, while mode 1
// and TS-over-RTSP pass them through the rtp_ts output instead.
void muxer_manager::push_ts(int index, const uint8_t* data, uint32_t length) {
  if (!valid_stream(index) || data == nullptr) return;
  stream_outputs& out = outputs(index);
  const stream_config& st = config.group[index / 2].stream[index % 2];
  if (config.rtp_multicast == 0 && st.multicast_enable != 0) udp_send(index, data, length);
  if (st.srt_enable != 0) send_srt_listener(index, data, length);
  if (st.srt_publish_enable != 0) append_srt(index, data, length);
  bool rtp_multicast = config.rtp_multicast == 1 && st.multicast_enable != 0;
  bool ts_in_rtsp = config.ts_over_rtsp != 0 && st.rtsp_enable != 0;
  if (rtp_multicast || ts_in_rtsp) out.rtp_ts.write_data(data, length);
}

void muxer_manager::send_rtp_ts(int index, const uint8_t* data, uint32_t length) {
  if (!valid_stream(index) || data == nullptr) return;
  const stream_config& st = config.group[index / 2].stream[index % 2];
  // Mode 1 sends the RTP-packed TS by multicast. With TS over RTSP, the same bytes go to the RTSP
  // sessions as the video track.
  if (config.rtp_multicast == 1 && st.multicast_enable != 0) udp_send(index, data, length);
  if (config.ts_over_rtsp != 0 && st.rtsp_enable != 0) rtsp_send_packet(index, rtsp_track_video, data, static_cast<int>(length));
}

void muxer_manager::send_private_udp(int index, const uint8_t* data, uint32_t length) {
  if (!valid_stream(index) || data == nullptr) return;
  stream_outputs& out = outputs(index);
  delivery_hold hold(out);
  if (!hold) return;
  // Only multicast mode 3 sends these datagrams, and only while the stream's hold is owned.
  if (config.rtp_multicast == 3 && config.group[index / 2].stream[index % 2].multicast_enable != 0)
    udp_send(index, data, length);
}

// Never waits: a peer that cannot take the datagram now loses it.
void muxer_manager::udp_send(int index, const uint8_t* data, uint32_t length) {
  const udp_target& udp = outputs(index).udp;
  // A descriptor of 0 or -1 means no socket, and a zero address or port means no target. Address
  // and port are copied unchanged into sockaddr_in, so they must already be in network byte order.
  if (udp.fd == 0 || udp.fd == -1 || udp.address == 0 || udp.port == 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = udp.address;
  to.sin_port = udp.port;
  // The result is ignored. MSG_NOSIGNAL keeps a failed send from raising SIGPIPE, and MSG_DONTWAIT
  // keeps the main thread from blocking.
  sendto(udp.fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}
