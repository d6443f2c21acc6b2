/*
 * Keeps sixteen growable byte rings, one per stream index, filled through a write callback. A call
 * with null bytes cuts everything stored into one segment and hands it to the installed HLS sink.
 * Each ring's recursive mutex guards its bytes, overflow flag and sequence counter. The sink is
 * copied under g_sink_lock and called with no lock held.
 */
#include "core/channel_rings.h"

#include <array>
#include <cstdio>
#include <mutex>

namespace {

struct channel_ring {
  circular_buffer bytes;
  uint64_t sequence = 0;   // guarded by the ring's mutex
  bool overflow_reported = false;
};

std::array<channel_ring, channel_ring_count>& rings() {
  static std::array<channel_ring, channel_ring_count> all;
  return all;
}

channel_ring& ring_at(int index) {
  bool in_range = index >= 0 && index < channel_ring_count;
  return rings()[in_range ? index : 0];
}

std::mutex g_sink_lock;
hls_segment_sink g_default_sink;
hls_segment_sink g_sink;

// Appends a whole write, growing the ring up to the cap; never keeps a part of it.
void append(int index, channel_ring& ring, const uint8_t* buf, int len) {
  std::lock_guard<std::recursive_mutex> hold(ring.bytes.mutex());
  // write fails unless the data fits with room to spare, so the ring doubles until it does, e.g. a
  // 300 KB write into an empty 256 KB ring doubles once to 512 KB.
  while (ring.bytes.write(buf, static_cast<size_t>(len)) != 0) {
    // At the 64 MiB cap or on a failed allocation the whole write is dropped and reported once per
    // segment.
    if (ring.bytes.capacity() >= channel_ring_max_capacity || ring.bytes.double_buffer() != 0) {
      if (!ring.overflow_reported)
        printf("channel_ring_push(%d) segment too large, dropping %d bytes\n", index, len);
      ring.overflow_reported = true;
      return;
    }
  }
}

// Takes every stored byte as one segment; false when its block cannot be had
// (the bytes are dropped then, so the next segment starts clean).
bool cut(channel_ring& ring, int duration, kord::shared_buffer& segment) {
  std::lock_guard<std::recursive_mutex> hold(ring.bytes.mutex());
  // The report flag resets with each cut, so every oversized segment logs once.
  ring.overflow_reported = false;
  uint32_t used = ring.bytes.used();
  if (!segment.reserve(used)) {
    // The stored bytes are discarded so the next segment starts at a write boundary.
    ring.bytes.skip(used);
    return false;
  }
  if (ring.bytes.read(segment.data(), used) != 0) return false;
  segment.header[3] = static_cast<uint32_t>(duration);
  // Sequence numbers keep growing across passes because empty_ring leaves them untouched.
  segment.set_stamp(ring.sequence++);
  return true;
}

void empty_ring(channel_ring& ring) {
  std::lock_guard<std::recursive_mutex> hold(ring.bytes.mutex());
  ring.bytes.clear();
  ring.overflow_reported = false;
}

}  // namespace

circular_buffer& get_channel_ring(int index) { return ring_at(index).bytes; }

void reset_channel_rings() {
  for (channel_ring& ring : rings()) empty_ring(ring);
}

void reset_group_rings(int group) {
  if (group < 0 || 2 * group + 1 >= channel_ring_count) return;
  empty_ring(ring_at(2 * group));
  empty_ring(ring_at(2 * group + 1));
}

void set_default_hls_segment_sink(hls_segment_sink sink) {
  std::lock_guard<std::mutex> hold(g_sink_lock);
  g_default_sink = sink;
  g_sink = std::move(sink);
}

void set_hls_segment_sink(hls_segment_sink sink) {
  std::lock_guard<std::mutex> hold(g_sink_lock);
  // A null sink restores the default rather than disabling delivery.
  g_sink = sink ? std::move(sink) : g_default_sink;
}

int channel_ring_push(void* opaque, uint8_t* buf, int len) {
  return channel_ring_push(static_cast<int>(reinterpret_cast<intptr_t>(opaque)), buf, len);
}

int channel_ring_push(int index, const uint8_t* buf, int len) {
  if (index < 0 || index >= channel_ring_count) return 0;
  channel_ring& ring = ring_at(index);
  // Non-null bytes append; null bytes mean a cut, with len carrying the duration.
  if (buf) {
    if (len > 0) append(index, ring, buf, len);
    return 0;
  }
  kord::shared_buffer segment;
  if (!cut(ring, len, segment)) return 0;
  hls_segment_sink sink;
  {
    std::lock_guard<std::mutex> hold(g_sink_lock);
    // Copied under the lock and called outside it, so a slow sink or a concurrent sink change
    // never blocks the other.
    sink = g_sink;
  }
  if (sink) sink(index, segment);
  return 0;
}
