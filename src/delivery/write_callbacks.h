// The small callbacks that carry the bytes a libavformat output produces to
// their consumers, and the forwarders behind them. They run inside a write of
// the output's slot, on the thread that writes it, with the slot's lock (and
// the stream's delivery gate) held.
#pragma once

#include "core/kord_buffer.h"

#include <cstdint>

// libavformat write callbacks; opaque is the stream index. Always 0.
int write_ts_output(void* opaque, uint8_t* buf, int len);  // type 0
int write_rtp_video(void* opaque, uint8_t* buf, int len);  // type 4
int write_rtp_audio(void* opaque, uint8_t* buf, int len);  // type 5
int write_rtp_ts(void* opaque, uint8_t* buf, int len);     // type 6

// Points the output types 0, 4, 5 and 6 at the callbacks above (type 1 keeps
// the channel rings). Done before any output opens.
void install_delivery_write_callbacks();

// A TS chunk to its consumers; a null chunk is the recorder's end-of-file mark.
void on_ts_output(int stream, const uint8_t* data, int length);
// One RTP packet of the RTP MPEG-TS output.
void on_rtp_ts_output(int stream, const uint8_t* data, int length);
// One FLV tag (or the stream header) cut by the FLV splitter; kind as it says.
void on_flv_output(int stream, const uint8_t* data, int length, int kind);
// A finished HLS segment of a stream's channel ring.
void on_hls_segment(int stream, const kord::shared_buffer& segment);
// One datagram of the private-stream packetiser.
void on_private_udp(int stream, const uint8_t* data, int length);
