/*
 * Keeps one stream's HLS segments under lock_. add_segment appends to the live list, moves the
 * oldest live segments to the retired list past the configured count, trims for memory, then
 * rebuilds the playlist text that playlist() returns. media_sequence_ rises by one for each
 * segment that leaves the live list. find serves segments from either list by stamp, and a
 * process-wide probe can replace the free-memory reading.
 */
#include "web/hls_store.h"

#include "core/config.h"
#include "core/thread_registry.h"

#include <cstdio>

namespace {

std::mutex g_probe_lock;
hls_store::memory_probe g_probe;

// Uses the probe when one is set, otherwise the system's free memory; add_segment reaches this
// while already holding lock_.
uint32_t available_kb() {
  {
    std::lock_guard<std::mutex> hold(g_probe_lock);
    if (g_probe) return g_probe();
  }
  uint32_t free_kb = UINT32_MAX, total_kb = 0;
  get_mem_info(free_kb, total_kb);
  return free_kb;
}

}  // namespace

void hls_store::set_memory_probe(memory_probe probe) {
  std::lock_guard<std::mutex> hold(g_probe_lock);
  g_probe = std::move(probe);
}

void hls_store::add_segment(const kord::shared_buffer& segment) {
  // At least one segment stays listed, so a playlist always names something.
  const size_t keep = config.hls_buffer_number ? config.hls_buffer_number : 1;
  std::lock_guard<std::mutex> hold(lock_);
  segments_.push_back(segment);
  while (segments_.size() > keep) retire_oldest();
  while (retired_.size() > keep) retired_.pop_front();
  // The guard runs on the trimmed lists, and the playlist is rebuilt last so it leaves out any
  // segment the guard dropped.
  guard_memory();
  rebuild_playlist();
}

void hls_store::retire_oldest() {
  retired_.push_back(segments_.front());
  segments_.pop_front();
  ++media_sequence_;
}

// Below 80 MB available the retired segments go; below 50 MB a live one too.
void hls_store::guard_memory() {
  // Truncated to whole MB: 81919 kB gives 79, which is below 80.
  int32_t mb = static_cast<int32_t>(available_kb() / 1024);
  if (mb >= 80) return;
  printf("memory free:%d\n", mb);
  // All retired segments go at once; a live one is dropped only when none are retired, and then
  // just one per call.
  if (!retired_.empty()) {
    retired_.clear();
  } else if (mb < 50 && !segments_.empty()) {
    segments_.pop_front();
    ++media_sequence_;
  }
}

void hls_store::rebuild_playlist() {
  std::string text = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(media_sequence_) +
                     "\n#EXT-X-TARGETDURATION:" + std::to_string(config.hls_splitter_time + 1) + "\n";
  for (const kord::shared_buffer& segment : segments_) {
    // Whole seconds, truncated: 5999 ms is listed as 5.
    text += "#EXTINF:" + std::to_string(segment.header[3] / 1000) + ",\n";
    text += std::to_string(stream_index_) + "_" + std::to_string(segment.stamp()) + ".ts\n";
  }
  playlist_ = std::move(text);
}

std::string hls_store::playlist() const {
  std::lock_guard<std::mutex> hold(lock_);
  return playlist_;
}

bool hls_store::find(uint64_t number, kord::shared_buffer& segment) const {
  std::lock_guard<std::mutex> hold(lock_);
  // Live segments are searched before retired ones, and the first stamp match wins.
  for (const auto* list : {&segments_, &retired_})
    for (const kord::shared_buffer& candidate : *list)
      if (candidate.stamp() == number) {
        segment = candidate;
        return true;
      }
  return false;
}

int32_t hls_store::media_sequence() const {
  std::lock_guard<std::mutex> hold(lock_);
  return media_sequence_;
}

size_t hls_store::live_count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return segments_.size();
}

size_t hls_store::retired_count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return retired_.size();
}
