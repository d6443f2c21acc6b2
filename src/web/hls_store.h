// The HLS segments of one stream, kept in memory: the live list that the
// playlist names and a retired list still served by name, both bounded by
// hls_buffer_number, and the playlist text rebuilt on every new segment.
#pragma once

#include "core/kord_buffer.h"

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

class hls_store {
 public:
  static constexpr int32_t first_media_sequence = 100;

  explicit hls_store(int32_t stream_index = 0) : stream_index_(stream_index) {}
  void set_stream_index(int32_t index) { stream_index_ = index; }

  // A finished segment: header word 3 its duration in ms, stamp() its number.
  void add_segment(const kord::shared_buffer& segment);
  // The current playlist; "" before the first segment.
  std::string playlist() const;
  // The live or retired segment with that number; false when none.
  bool find(uint64_t number, kord::shared_buffer& segment) const;

  int32_t media_sequence() const;
  size_t live_count() const;
  size_t retired_count() const;

  // Available memory in kB; tests replace it.
  using memory_probe = std::function<uint32_t()>;
  static void set_memory_probe(memory_probe probe);

 private:
  void retire_oldest();
  void guard_memory();
  void rebuild_playlist();

  mutable std::mutex lock_;
  std::list<kord::shared_buffer> segments_;
  std::list<kord::shared_buffer> retired_;
  int32_t stream_index_;
  // The number of the first listed segment: it grows only when one leaves the
  // list, so a player never takes a kept segment for a new one.
  int32_t media_sequence_ = first_media_sequence;
  std::string playlist_;
};
