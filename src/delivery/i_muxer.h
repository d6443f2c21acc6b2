// One container output of a stream. Output slots own these objects, open them
// lazily and feed them access units, audio frames or TS chunks.
#pragma once

#include "delivery/muxer_config.h"

#include <cstdint>

// open() result for a config that can never open as it stands (a zero rate or
// size, a codec the container cannot carry, a URL of a forbidden protocol):
// retrying is useless until the output is configured again.
constexpr int muxer_open_unusable = -2;

class i_muxer {
 public:
  virtual ~i_muxer() = default;

  // 0 on success; -1 on a failure worth retrying later, muxer_open_unusable
  // when the config itself cannot work.
  virtual int open(const muxer_config& config) = 0;
  // One access unit; 0 on success or libavformat's error.
  virtual int write_video(const uint8_t* data, uint32_t length, int kind, uint64_t time_stamp) = 0;
  virtual int write_audio(const uint8_t* data, uint32_t length, uint64_t time_stamp) = 0;
  // One chunk of a data output (TS in RTP).
  virtual int write_data(const uint8_t* data, uint32_t length) = 0;
  // Drains the interleaving queue and hands every buffered byte on.
  virtual int flush() = 0;
};
