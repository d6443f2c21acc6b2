// The TS muxer front end: an i_muxer over the multiplexer core, with one video
// and one audio input. Its TS packets leave in chunks of min(ts_once, 43) x 188
// bytes through the TS output's write callback, as the libavformat TS output's
// do: whole chunks straight from the core's packets, the rest collected. No
// output path creates one; the PC build's test switch can put it in a
// stream's TS output slot.
#pragma once

#include "delivery/i_muxer.h"
#include "delivery/muxer_config.h"
#include "vlc/ts_mux.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Queued blocks an input keeps while the other input or the output waits (µs).
constexpr int64_t vlc_fifo_span_max = 2000000;
// A key frame empties the video FIFO when more blocks than this wait.
constexpr size_t vlc_fifo_clean_depth = 35;

class vlc_muxer : public i_muxer {
 public:
  // Receives each chunk (stream index, bytes, length); empty = the TS output's
  // write callback.
  using chunk_sink = std::function<void(int stream, uint8_t* chunk, int length)>;

  explicit vlc_muxer(chunk_sink sink = nullptr);
  ~vlc_muxer() override;
  vlc_muxer(const vlc_muxer&) = delete;
  vlc_muxer& operator=(const vlc_muxer&) = delete;

  int open(const muxer_config& config) override;
  int write_video(const uint8_t* data, uint32_t length, int kind, uint64_t time_stamp) override;
  int write_audio(const uint8_t* data, uint32_t length, uint64_t time_stamp) override;
  int write_data(const uint8_t* data, uint32_t length) override;
  int flush() override;

  // Looks for tests.
  size_t video_depth() const { return video_.fifo.count(); }
  size_t audio_depth() const { return audio_.fifo.count(); }
  size_t audio_bytes() const { return audio_.fifo.size(); }
  bool audio_muxed() const { return audio_on_; }
  ts_mux& core() { return mux_; }

 private:
  bool set_formats();
  int64_t mux_clock(uint64_t time_stamp);
  void queue(ts_input& input, block_t* block, bool& trimming, const char* what);
  void on_packets(uint8_t* packets, size_t count);
  void deliver(uint8_t* chunk, size_t length);
  void send_chunk(size_t length);
  size_t chunk_bytes() const;

  chunk_sink sink_;
  muxer_config config_;
  // Declared before the core, which refers to them until it closes.
  ts_input video_;
  ts_input audio_;
  ts_mux mux_;
  std::vector<uint8_t> chunk_;  // TS packets collected for the next chunk
  size_t chunk_fill_ = 0;
  bool audio_on_ = false;
  bool opened_ = false;
  bool have_origin_ = false;
  uint64_t origin_ = 0;
  bool video_trimming_ = false;
  bool audio_trimming_ = false;
};

// A new, unopened front end writing to the TS output's callback.
std::unique_ptr<i_muxer> vlc_muxer_new();
