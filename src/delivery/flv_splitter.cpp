#include "delivery/flv_splitter.h"

#include "delivery/write_callbacks.h"

#include <algorithm>
#include <atomic>

namespace {

constexpr int flv_tag_video = 9;
constexpr size_t flv_tag_header_size = 11;
constexpr size_t flv_tag_overhead = 15;  // tag header and the PreviousTagSize behind the body

std::atomic<flv_output_function> g_output{nullptr};

void hand_on(int stream, const uint8_t* data, size_t length, int kind) {
  flv_output_function output = g_output.load();
  if (output) {
    output(stream, data, static_cast<int>(length), kind);
  } else {
    on_flv_output(stream, data, static_cast<int>(length), kind);
  }
}

uint32_t big_endian(const uint8_t* bytes, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// Whole tag length (header, body, PreviousTagSize) from its first 11 bytes.
size_t tag_length(const uint8_t* header) { return big_endian(header + 1, 3) + flv_tag_overhead; }

// The file header as libavformat writes it: "FLV", version 1, flags (any),
// header size 9, PreviousTagSize0 0. Checks the first `count` bytes only.
bool matches_file_header(const uint8_t* bytes, size_t count) {
  static const uint8_t expected[flv_file_header_size] = {'F', 'L', 'V', 1, 0, 0, 0, 0, 9, 0, 0, 0, 0};
  for (size_t i = 0; i < count && i < flv_file_header_size; ++i) {
    if (i != 4 && bytes[i] != expected[i]) return false;
  }
  return true;
}

// A video tag header (12 bytes: header and first body byte) of frame type 1,
// stream id 0 and a size the ring can hold.
bool looks_like_key_frame_tag(const uint8_t* bytes) {
  uint32_t size = big_endian(bytes + 1, 3);
  return bytes[0] == flv_tag_video && size > 0 && size + flv_tag_overhead <= flv_ring_limit && bytes[8] == 0 &&
         bytes[9] == 0 && bytes[10] == 0 && (bytes[11] & 0xF0) == 0x10;
}

// The PreviousTagSize closing a tag repeats its header and body length.
bool closes_itself(const std::vector<uint8_t>& tag) {
  return big_endian(tag.data() + tag.size() - 4, 4) == tag.size() - 4;
}

int kind_of(const std::vector<uint8_t>& tag) {
  if (tag[0] != flv_tag_video) return flv_kind_other;
  return (tag[flv_tag_header_size] & 0xF0) == 0x10 ? flv_kind_key_frame : flv_kind_video;
}

}  // namespace

void set_flv_output(flv_output_function output) { g_output = output; }

int flv_write_callback(void* opaque, uint8_t* buf, int len) {
  auto index = reinterpret_cast<intptr_t>(opaque);
  if (index >= 0 && index < flv_splitter_count && buf && len > 0) flv_splitter::push(static_cast<int>(index), buf, len);
  return 0;
}

flv_splitter* flv_splitter::at(int index) {
  // Never destroyed: open FLV outputs may still flush into it while the process exits.
  static auto* splitters = new std::array<flv_splitter, flv_splitter_count>;
  return index >= 0 && index < flv_splitter_count ? &(*splitters)[index] : nullptr;
}

void flv_splitter::push(int index, const uint8_t* data, int length) {
  flv_splitter* splitter = at(index);
  if (!splitter || !data || length <= 0) return;
  std::lock_guard<std::mutex> hold(splitter->lock_);
  splitter->feed(index, data, static_cast<size_t>(length));
}

void flv_splitter::reset(int index) {
  flv_splitter* splitter = at(index);
  if (!splitter) return;
  std::lock_guard<std::mutex> hold(splitter->lock_);
  splitter->clear();
}

void flv_splitter::reset_group(int group) {
  if (group < 0 || group >= flv_splitter_count / 2) return;
  reset(2 * group);
  reset(2 * group + 1);
}

void flv_splitter::reset_all() {
  for (int i = 0; i < flv_splitter_count; ++i) reset(i);
}

void flv_splitter::clear() {
  header_tags_left_ = flv_header_tag_count;
  header_taken_ = false;
  stream_header_.clear();
  ring_.clear();
  resync_ = false;
}

void flv_splitter::feed(int index, const uint8_t* data, size_t length) {
  size_t used = take_file_header(data, length);
  if (!header_taken_) return;
  if (ring_.used() > flv_ring_limit) {
    ring_.clear();
    resync_ = true;
  }
  if (!append(data + used, length - used)) {
    ring_.clear();
    resync_ = true;
    return;
  }
  cut_tags(index);
}

// The first 13 bytes after a reset are the file header, however the pushes cut
// them; bytes that cannot start one are not a file header and are dropped.
size_t flv_splitter::take_file_header(const uint8_t* data, size_t length) {
  size_t used = 0;
  while (!header_taken_ && used < length) {
    size_t n = std::min(length - used, flv_file_header_size - stream_header_.size());
    stream_header_.insert(stream_header_.end(), data + used, data + used + n);
    used += n;
    drop_until_file_header();
    header_taken_ = stream_header_.size() == flv_file_header_size;
  }
  return used;
}

void flv_splitter::drop_until_file_header() {
  size_t start = 0;
  while (start < stream_header_.size() &&
         !matches_file_header(stream_header_.data() + start, stream_header_.size() - start))
    ++start;
  stream_header_.erase(stream_header_.begin(), stream_header_.begin() + static_cast<std::ptrdiff_t>(start));
}

bool flv_splitter::append(const uint8_t* data, size_t length) {
  while (ring_.write(data, length) != 0) {
    if (ring_.double_buffer() != 0) return false;
  }
  return true;
}

void flv_splitter::cut_tags(int index) {
  while (ring_.used() >= flv_tag_overhead) {
    bool ready = resync_ ? find_key_frame_tag() : take_tag();
    if (!ready) return;
    ring_.skip(tag_.size());
    resync_ = false;
    deliver_tag(index);
  }
}

// Copies the whole tag at the front of the ring into tag_ (the ring keeps it);
// false while its last bytes have not arrived.
bool flv_splitter::take_tag() {
  uint8_t header[flv_tag_header_size + 1];
  if (ring_.peek(header, sizeof header) != 0) return false;
  size_t length = tag_length(header);
  if (ring_.used() < length) return false;
  tag_.resize(length);
  return ring_.peek(tag_.data(), length) == 0;
}

// Drops bytes until a whole key-frame video tag that closes with its own size
// is at the front of the ring (then in tag_); false while more bytes are needed.
bool flv_splitter::find_key_frame_tag() {
  uint8_t window[4096];
  while (ring_.used() >= flv_tag_overhead) {
    size_t count = std::min<size_t>(sizeof window, ring_.used());
    ring_.peek(window, count);
    size_t at = 0;
    while (at + flv_tag_header_size + 1 <= count && !looks_like_key_frame_tag(window + at)) ++at;
    if (at + flv_tag_header_size + 1 > count) {
      ring_.skip(at);  // a candidate may still start in the last 11 bytes
      continue;
    }
    ring_.skip(at);
    if (!take_tag()) return false;
    if (closes_itself(tag_)) return true;
    ring_.skip(1);
  }
  return false;
}

void flv_splitter::deliver_tag(int index) {
  if (header_tags_left_ <= 0) {
    hand_on(index, tag_.data(), tag_.size(), kind_of(tag_));
    return;
  }
  stream_header_.insert(stream_header_.end(), tag_.begin(), tag_.end());
  if (--header_tags_left_ == 0) {
    hand_on(index, stream_header_.data(), stream_header_.size(), flv_kind_stream_header);
    stream_header_.clear();
  }
}
