// One output of one stream: keeps the output's settings, owns its muxer while it
// is open, opens it lazily at a frame that can start a container, drops it when
// writing fails, and makes the HLS segment cuts and recording splits at key
// frames and the end of a stopped recording between frames. Every operation
// holds the slot's own lock.
#pragma once

#include "delivery/i_muxer.h"
#include "delivery/muxer_config.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Open attempts refused after a failed open (about 20 key-frame intervals).
constexpr int32_t muxer_slot_skip_after_failure = 20;

class muxer_slot {
 public:
  muxer_slot() = default;
  ~muxer_slot();
  muxer_slot(const muxer_slot&) = delete;
  muxer_slot& operator=(const muxer_slot&) = delete;

  // Takes the settings the next open uses; an open muxer is not touched.
  void configure(const muxer_config& config);
  // 0 success, -1 refused, or the muxer's error.
  int write_video(const uint8_t* data, uint32_t length, int kind, uint64_t time_stamp);
  // 0 also when the frame is dropped (disabled or not open).
  int write_audio(const uint8_t* data, uint32_t length, uint64_t time_stamp);
  int write_data(const uint8_t* data, uint32_t length);
  // Destroys the muxer (writing its trailer) and clears the retry state.
  void close();

  // Makes a blocking open or write of a publishing output give up at once, so
  // a stop never waits on the network while this slot is locked. Lock-free;
  // in force until the next configure.
  void interrupt();

  // Single fields, readable from any thread without waiting on the slot's lock.
  int32_t audio_codec() const { return audio_codec_; }
  int32_t audio_only() const { return audio_only_; }
  std::string url() const;
  bool is_open() const;

 private:
  int open_muxer(const uint8_t* data, uint32_t length);
  std::unique_ptr<i_muxer> create_and_open();
  void check_hls_split(uint64_t time_stamp);
  void check_record_split(uint64_t time_stamp);
  void check_record_end();
  void send_end_of_file();

  std::unique_ptr<i_muxer> muxer_;
  mutable std::recursive_mutex lock_;
  int32_t skip_count_ = 0;
  bool unusable_ = false;  // the config cannot open; quiet until reconfigured
  muxer_config config_;
  uint64_t last_hls_split_ = 0;  // µs; 0 = none yet
  std::atomic<bool> interrupt_{false};
  std::atomic<int32_t> audio_codec_{0};
  std::atomic<int32_t> audio_only_{0};
  mutable std::mutex url_lock_;
  std::string url_;
};

// Builds the muxer of a TS output slot (output type 0) in place of the
// libavformat one; a null result (or no factory) keeps ffmpeg_muxer. Only the
// PC build's test switch installs one. Install before outputs open.
using ts_muxer_factory = std::unique_ptr<i_muxer> (*)(const muxer_config& config);
void set_ts_muxer_factory(ts_muxer_factory factory);

// samplingFrequencyIndex of ISO/IEC 14496-3; 0 for rates without one (96000 too).
int aac_sampling_index(int sample_rate);
// Two-byte AAC-LC AudioSpecificConfig; EAAC and EAAC+ describe their core at
// half the rate, EAAC+ as mono (parametric stereo).
void make_audio_specific_config(int audio_codec, int sample_rate, int channels, uint8_t out[2]);
