/*
 * Builds an MPEG program stream from pushed H.264 access units and A-law frames and cuts it into
 * RTP packets for the handler. A video push writes a pack header into buffer_, splits the access
 * unit at its start codes, and hands each NAL unit to put_nal_unit; a sequence parameter set also
 * adds the system header and the stream map. put_pes appends PES packets to that header, and
 * send_buffer cuts each filled buffer into RTP payloads. rtp_send_data prefixes the fixed RTP
 * header; one SSRC and one sequence counter are shared by audio and video.
 */
#include "tiny_rtpmux_ps.h"

#include "ps_headers.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace {

constexpr size_t rtp_header_size = 12;
// Room for the headers of an SPS and one full PES.
constexpr size_t buffer_size =
    ps_header::pack_size + ps_header::system_size + ps_header::map_size + ps_header::pes_size + ps_header::max_pes_payload;
constexpr uint8_t four_byte_start_code[] = {0, 0, 0, 1};

const uint8_t* find_startcode_internal(const uint8_t* p, const uint8_t* end) {
  if (end - p < 3) return end;
  const uint8_t* last = end - 3;  // the last place a start code can begin
  auto is_start = [](const uint8_t* q) { return q[0] == 0 && q[1] == 0 && q[2] == 1; };
  // Steps one byte at a time until p is 4-byte aligned, so that the word loop below starts on
  // aligned addresses.
  for (; p <= last && (reinterpret_cast<uintptr_t>(p) & 3) != 0; ++p) {
    if (is_start(p)) return p;
  }
  // A start code can begin in a word only where the word has a zero byte.
  for (; p + 3 <= last; p += 4) {
    uint32_t word;
    // memcpy reads the word without an aliasing cast.
    memcpy(&word, p, sizeof word);
    // The expression is nonzero only when some byte of the word is zero. A start code beginning at
    // p+k with k below 4 has its first zero inside this word, so a word without a zero can be
    // skipped whole.
    if (((word - 0x01010101u) & ~word & 0x80808080u) == 0) continue;
    for (int k = 0; k < 4; ++k) {
      if (is_start(p + k)) return p + k;
    }
  }
  // The tail that is too short for a whole word is checked byte by byte.
  for (; p <= last; ++p) {
    if (is_start(p)) return p;
  }
  return end;
}

uint32_t random_ssrc() {
  std::random_device source;
  return source();
}

}  // namespace

// Each instance gets its own random SSRC; the buffer is sized once for the largest run of headers
// plus one PES.
tiny_rtpmux_ps::tiny_rtpmux_ps() : ssrc_(random_ssrc()), buffer_(buffer_size) {
  packet_.reserve(rtp_header_size + max_rtp_payload);
}

void tiny_rtpmux_ps::set_handler(tiny_rtpmux_h264_handler_i* handler) {
  handler_ = handler;
  if (video_index_ < 0) video_index_ = mux_.AddStream(PSMUX_ST_VIDEO_H264);
  if (audio_index_ < 0) audio_index_ = mux_.AddStream(PSMUX_ST_PS_AUDIO_G711A);
}

const uint8_t* tiny_rtpmux_ps::ff_avc_find_startcode(const uint8_t* start, const uint8_t* end) {
  const uint8_t* found = find_startcode_internal(start, end);
  // start < found keeps found[-1] inside the input. For 00 00 00 01 the internal search matches at
  // the second byte, and this steps back to the first.
  if (start < found && found < end && found[-1] == 0) --found;
  return found;
}

int tiny_rtpmux_ps::push_video_data(const uint8_t* data, int length, uint32_t timestamp) {
  if (!data || length <= 0) return 0;
  const uint8_t* end = data + length;
  // The pack header sits at the front of buffer_. The first PES sent carries it out, and
  // send_buffer then resets used_, so later NAL units of the same push go without it.
  used_ = ps_header::write_pack(buffer_.data(), buffer_.size(), timestamp);
  const uint8_t* position = ff_avc_find_startcode(data, end);
  while (position < end) {
    while (position < end && *position == 0) ++position;
    if (position < end) ++position;  // the 01 that ends the start code
    const uint8_t* next = ff_avc_find_startcode(position, end);
    if (position < next) put_nal_unit(position, next, timestamp);
    position = next;
  }
  // When no NAL unit was found, the unsent pack header is discarded here.
  used_ = 0;
  return 0;
}

int tiny_rtpmux_ps::push_audio_data(const uint8_t* data, int length, uint32_t timestamp) {
  if (!data || length <= 0) return 0;
  // Audio PES packets go without a pack header.
  used_ = 0;
  put_pes(ps_header::audio_stream_id, nullptr, 0, data, static_cast<size_t>(length), timestamp);
  return 0;
}

void tiny_rtpmux_ps::put_nal_unit(const uint8_t* nal, const uint8_t* end, uint32_t timestamp) {
  // The low five bits are the H.264 NAL unit type, and 7 is a sequence parameter set.
  if ((nal[0] & 0x1F) == 7) {  // a sequence parameter set starts a new program description
    used_ += ps_header::write_system(buffer_.data() + used_, buffer_.size() - used_);
    used_ += ps_header::write_map(buffer_.data() + used_, buffer_.size() - used_);
  }
  put_pes(ps_header::video_stream_id, four_byte_start_code, sizeof four_byte_start_code, nal,
          static_cast<size_t>(end - nal), timestamp);
}

// One or more PES packets: a unit larger than the 16-bit PES length allows
// (a large key frame) continues in further packets with the same time stamps.
void tiny_rtpmux_ps::put_pes(uint8_t stream_id, const uint8_t* prefix, size_t prefix_length, const uint8_t* data,
                             size_t length, uint32_t timestamp) {
  size_t offset = 0;
  do {
    // Only the first chunk reserves room for the prefix; prefix_length is zeroed after it, so
    // continuation packets carry payload only.
    size_t chunk = std::min(length - offset, ps_header::max_pes_payload - prefix_length);
    size_t header = ps_header::write_pes(buffer_.data() + used_, buffer_.size() - used_, stream_id,
                                         prefix_length + chunk, timestamp, timestamp);
    // A PES that would not fit in the buffer is dropped, along with any chunks not yet sent.
    if (header == 0 || used_ + header + prefix_length + chunk > buffer_.size()) return;
    used_ += header;
    if (prefix_length) memcpy(buffer_.data() + used_, prefix, prefix_length);
    used_ += prefix_length;
    memcpy(buffer_.data() + used_, data + offset, chunk);
    used_ += chunk;
    send_buffer(timestamp);
    offset += chunk;
    prefix_length = 0;
  } while (offset < length);
}

void tiny_rtpmux_ps::send_buffer(uint32_t timestamp) {
  // With used_ at 3000, the payloads are 1400, 1400 and 200 bytes, all with the same time stamp
  // and the marker bit clear.
  for (size_t offset = 0; offset < used_; offset += max_rtp_payload) {
    rtp_send_data(buffer_.data() + offset, std::min(max_rtp_payload, used_ - offset), timestamp, false);
  }
  used_ = 0;
}

int tiny_rtpmux_ps::rtp_send_data(const uint8_t* data, size_t length, uint32_t timestamp, bool marker) {
  if (!handler_) return -1;
  packet_.resize(rtp_header_size + length);
  uint8_t* header = packet_.data();
  // 0x80 sets the RTP version to 2, with no padding, extension or CSRCs.
  header[0] = 0x80;
  header[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | payload_type);
  header[2] = static_cast<uint8_t>(sequence_ >> 8);
  header[3] = static_cast<uint8_t>(sequence_);
  for (int i = 0; i < 4; ++i) {
    header[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
    header[8 + i] = static_cast<uint8_t>(ssrc_ >> (24 - 8 * i));
  }
  if (length) memcpy(header + rtp_header_size, data, length);
  handler_->on_rtp_video(packet_.data(), static_cast<unsigned>(packet_.size()), true);
  // The sequence counter is 16 bits wide, so it wraps from 65535 to 0.
  ++sequence_;
  return 0;
}
