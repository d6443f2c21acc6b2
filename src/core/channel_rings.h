// Sixteen byte rings, one per stream index, that collect the MPEG-TS bytes of a
// stream's HLS output until a segment is cut.
#pragma once

#include "core/circular_buffer.h"
#include "core/kord_buffer.h"

#include <cstdint>
#include <functional>

constexpr int channel_ring_count = 16;
// A segment that outgrows this is cut short rather than grown further.
constexpr uint32_t channel_ring_max_capacity = 64u << 20;

// The ring of a stream index; an index outside 0..15 gives ring 0.
circular_buffer& get_channel_ring(int index);
// Empties every ring (sequence numbers stay, so segment numbers remain unique).
void reset_channel_rings();
// Empties the two rings of a channel group.
void reset_group_rings(int group);

// libavformat write callback (opaque = ring index): appends the bytes to the ring,
// doubling it as needed; null bytes cut a segment whose header word 3 is `len`
// (the segment's duration). Always 0.
int channel_ring_push(void* opaque, uint8_t* buf, int len);
int channel_ring_push(int index, const uint8_t* buf, int len);

// Receiver of cut segments: header word 3 the duration, stamp() the segment's
// sequence number. Called on the cutting thread with no ring lock held. The
// program installs the default receiver (the HLS store) at start-up; a test may
// set another, and null puts the default back. Without a receiver segments drop.
using hls_segment_sink = std::function<void(int index, const kord::shared_buffer& segment)>;
void set_default_hls_segment_sink(hls_segment_sink sink);
void set_hls_segment_sink(hls_segment_sink sink);
