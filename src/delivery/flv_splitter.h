// Cuts the byte stream of a stream's HTTP-FLV output back into FLV tags: the
// file header and the first three tags become one stream header, every later
// tag is handed on alone with its kind, so that a client joining mid-stream can
// be given the header and then tags from a key frame on.
#pragma once

#include "core/circular_buffer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// Kinds of the pieces handed on.
constexpr int flv_kind_video = 0;          // a video tag that is not a key frame
constexpr int flv_kind_key_frame = 1;      // a video tag of frame type 1
constexpr int flv_kind_other = 2;          // audio, script data or any other tag
constexpr int flv_kind_stream_header = 3;  // file header followed by the first three tags

constexpr int flv_splitter_count = 16;
constexpr size_t flv_file_header_size = 13;  // 9-byte header and PreviousTagSize0
constexpr int flv_header_tag_count = 3;
// A ring holding more than this is taken for a stalled or broken stream.
constexpr uint32_t flv_ring_limit = 8388608;

// Receiver of the pieces: stream index, bytes valid during the call, length, kind.
using flv_output_function = void (*)(int stream, const uint8_t* data, int length, int kind);
// Tests catch the pieces here; null restores on_flv_output.
void set_flv_output(flv_output_function output);

// libavformat write callback of the FLV output; opaque is the stream index. Always 0.
int flv_write_callback(void* opaque, uint8_t* buf, int len);

class flv_splitter {
 public:
  // Stream indexes outside 0..15 are ignored.
  static void push(int index, const uint8_t* data, int length);
  // Back to waiting for a new FLV byte stream; comes with a new muxer.
  static void reset(int index);
  static void reset_group(int group);
  static void reset_all();

  flv_splitter() = default;
  flv_splitter(const flv_splitter&) = delete;
  flv_splitter& operator=(const flv_splitter&) = delete;

 private:
  static flv_splitter* at(int index);

  void feed(int index, const uint8_t* data, size_t length);
  void clear();
  size_t take_file_header(const uint8_t* data, size_t length);
  void drop_until_file_header();
  bool append(const uint8_t* data, size_t length);
  void cut_tags(int index);
  bool find_key_frame_tag();
  bool take_tag();
  void deliver_tag(int index);

  // Push runs on the thread that writes the output, reset on the restarting
  // thread: every member is used under this lock.
  std::mutex lock_;
  circular_buffer ring_;
  bool header_taken_ = false;
  std::vector<uint8_t> stream_header_;
  int32_t header_tags_left_ = flv_header_tag_count;
  // After bytes were lost the next tag boundary is unknown: nothing goes out
  // until a whole key-frame video tag is found again.
  bool resync_ = false;
  std::vector<uint8_t> tag_;  // the tag being handed on; keeps its storage
};
