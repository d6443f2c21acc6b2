/*
 * Turns encoded video and audio frames into private-stream packets and sends them out.
 * private_stream_video and private_stream_audio fill a header and pass it to private_stream_push,
 * which sends the whole packet to the clients' sender and, when multicast applies, cuts the
 * payload into numbered fragments for the multicast sender. Both the packet and its fragments are
 * built in one shared, growing buffer, so the whole packet is sent before the fragments reuse that
 * buffer.
 */
#include "delivery/private_stream.h"

#include "core/kord_buffer.h"
#include "delivery/web_feeds.h"
#include "delivery/write_callbacks.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t payload_h264 = 96;
constexpr uint32_t payload_h265 = 265;
constexpr uint32_t kind_parameter_sets = 2;

// Installed by set_private_stream_outputs; while null, the web feed's private_packets and
// on_private_udp take the data.
std::atomic<private_send_function> g_clients{nullptr};
std::atomic<private_send_function> g_multicast{nullptr};

void send_to_clients(int stream, const uint8_t* data, int length) {
  private_send_function clients = g_clients.load();
  if (clients) {
    clients(stream, data, length);
  } else {
    if (auto feed = installed_web_feeds().private_packets) feed(stream, data, length);
  }
}

void send_to_multicast(int stream, const uint8_t* data, int length) {
  private_send_function multicast = g_multicast.load();
  if (multicast) {
    multicast(stream, data, length);
  } else {
    on_private_udp(stream, data, length);
  }
}

// Every packet and fragment is built here; it only grows, so a steady stream
// stops allocating once the largest frame has been seen.
kord::buffer& work_buffer() {
  static kord::buffer buffer;
  return buffer;
}

void put_le32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_le64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Little-endian layout: bytes 0-3 the length, byte 4 always 1, 5 the type, 6 the stream index, 7 a
// type-specific byte, 8-15 the time stamp.
void fill_header(uint8_t header[private_header_size], uint8_t type, int stream, uint8_t byte7, uint64_t time_stamp) {
  put_le32(header, 0);  // the length is written per packet and fragment
  header[4] = 1;
  header[5] = type;
  header[6] = static_cast<uint8_t>(stream);
  header[7] = byte7;
  put_le64(header + 8, time_stamp);
}

// The setting as a fragment payload size one datagram can carry.
uint32_t fragment_size() {
  return std::clamp(config.udp_private_package_size, private_fragment_min, private_fragment_max);
}

// The frame cut into datagrams of at most fragment_size() payload bytes.
int send_fragments(int stream, const uint8_t header[private_header_size], const uint8_t* data, uint32_t length) {
  kord::buffer& out = work_buffer();
  uint32_t size = fragment_size();
  // Rounds up, e.g. length 3000 with size 1400 gives count 3 and pieces of 1400, 1400 and 200
  // bytes.
  uint32_t count = length / size + (length % size != 0 ? 1 : 0);
  for (uint32_t i = 1, offset = 0; i <= count; ++i, offset += size) {
    uint32_t piece = std::min(size, length - offset);
    // A failed reserve returns -1 mid-frame; fragments already sent stay sent.
    if (!out.reserve(private_fragment_header_size + piece)) return -1;
    put_le32(out.data, piece + private_fragment_header_size);
    memcpy(out.data + 4, header + 4, private_header_size - 4);
    // Each fragment carries the frame's header fields, then the fragment count and its 1-based
    // number.
    put_le32(out.data + 16, count);
    put_le32(out.data + 20, i);
    memcpy(out.data + private_fragment_header_size, data + offset, piece);
    send_to_multicast(stream, out.data, static_cast<int>(out.size));
  }
  return 0;
}

}  // namespace

void set_private_stream_outputs(private_send_function clients, private_send_function multicast) {
  g_clients = clients;
  g_multicast = multicast;
}

int private_stream_push(const stream_config& stream, const uint8_t header[private_header_size], const uint8_t* data,
                        uint32_t length) {
  if (!data && length > 0) return -1;
  if (length > INT32_MAX - private_fragment_header_size) return -1;  // lengths travel as int
  kord::buffer& out = work_buffer();
  if (!out.reserve(private_header_size + length)) return -1;
  memcpy(out.data, header, private_header_size);
  put_le32(out.data, private_header_size + length);
  if (length > 0) memcpy(out.data + private_header_size, data, length);
  // The stream index comes from header byte 6, so audio of group g travels as stream 2g.
  int index = header[6];
  send_to_clients(index, out.data, static_cast<int>(out.size));
  // Multicast needs the stream's flag, the global private multicast mode and a non-empty payload;
  // otherwise the client send alone counts as success.
  if (stream.multicast_enable == 0 || config.rtp_multicast != private_multicast_mode || length == 0) return 0;
  return send_fragments(index, header, data, length);
}

void private_stream_video(int stream, uint32_t payload, const uint8_t* data, uint32_t length, uint32_t kind,
                          uint64_t time_stamp) {
  // Streams 0-15 map to group stream/2, slot stream%2: stream 5 is group 2, slot 1.
  if (stream < 0 || stream >= 16 || kind == kind_parameter_sets) return;
  uint8_t type = 0;
  if (payload == payload_h264) type = private_type_h264;
  if (payload == payload_h265) type = private_type_h265;
  if (type == 0) return;
  uint8_t header[private_header_size];
  // Byte 7 is 1 for kind 1 frames and 0 for the rest.
  fill_header(header, type, stream, kind == 1 ? 1 : 0, time_stamp);
  private_stream_push(config.group[stream / 2].stream[stream % 2], header, data, length);
}

void private_stream_audio(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp, uint32_t type,
                          uint32_t sample_rate) {
  if (group < 0 || group >= 8 || type < private_type_g711 || type > private_type_opus) return;
  const group_config& grp = config.group[group];
  bool g711 = type == private_type_g711;
  // G.711 goes out only when the group's pte_g711 is set, every other codec only when it is clear.
  if (g711 != (grp.pte_g711 != 0)) return;
  uint8_t header[private_header_size];
  // G.711 sends its rate in kHz, e.g. 8000 becomes 8.
  fill_header(header, static_cast<uint8_t>(type), 2 * group, g711 ? static_cast<uint8_t>(sample_rate / 1000) : 0,
              time_stamp);
  private_stream_push(grp.stream[0], header, data, length);
}
