// The device's own packet format for raw encoded frames: each H.264 or H.265
// access unit and each encoded audio frame behind a 16-byte header, sent whole
// to the stream's private HTTP clients and, when the stream's multicast output
// carries the private format, cut into datagrams with a 24-byte header.
#pragma once

#include "core/config.h"

#include <cstdint>

constexpr uint32_t private_header_size = 16;
constexpr uint32_t private_fragment_header_size = 24;
// Fragment payload bounds: at least a useful piece, at most what one UDP
// datagram can carry behind the fragment header.
constexpr uint32_t private_fragment_min = 64;
constexpr uint32_t private_fragment_max = 65507 - private_fragment_header_size;
// rtp_multicast value of the private format on the multicast address.
constexpr uint32_t private_multicast_mode = 3;

// Type codes of byte 5.
constexpr uint8_t private_type_h264 = 100;
constexpr uint8_t private_type_h265 = 101;
constexpr uint8_t private_type_g711 = 110;
constexpr uint8_t private_type_aac = 111;
constexpr uint8_t private_type_mp2 = 112;
constexpr uint8_t private_type_mp3 = 113;
constexpr uint8_t private_type_ac3 = 114;
constexpr uint8_t private_type_opus = 115;

// Where packets and fragments go: stream index, bytes valid during the call, length.
using private_send_function = void (*)(int stream, const uint8_t* data, int length);
// Tests catch the HTTP packets and the multicast fragments; null restores the
// web server's private clients and on_private_udp.
void set_private_stream_outputs(private_send_function clients, private_send_function multicast);

// Every non-MJPEG video frame of a stream; parameter-set buffers (kind 2) are not sent.
void private_stream_video(int stream, uint32_t payload, const uint8_t* data, uint32_t length, uint32_t kind,
                          uint64_t time_stamp);
// An encoded audio frame of a group with its type code; G.711 (110) with its
// output sample rate and only when the group's pte_g711 is set, the others
// only when it is not.
void private_stream_audio(int group, const uint8_t* data, uint32_t length, uint64_t time_stamp, uint32_t type,
                          uint32_t sample_rate);
// Builds the packet from a 16-byte header (bytes 4 to 15 used; byte 6 is the
// stream index) and the frame, sends it, and fragments it for multicast when
// `stream` has it on in the private format. 0, or -1 when the frame was dropped
// because the work buffer could not hold it. Main thread only.
int private_stream_push(const stream_config& stream, const uint8_t header[private_header_size], const uint8_t* data,
                        uint32_t length);
