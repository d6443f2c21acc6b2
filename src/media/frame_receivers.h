// Where the media layer hands what it produces: encoded video and captured PCM
// from the frame queue, encoded audio from the audio encoders and the G.711 path,
// and the group rebuild the pump carries out. The program installs the delivery
// road's entry points at start-up; a receiver left unset drops what it would get.
#pragma once

#include "core/kord_buffer.h"

#include <cstdint>

using encoded_audio_receiver = void (*)(int group, const uint8_t* data, int length, uint64_t time_stamp);

struct media_receivers {
  void (*video)(int channel, uint32_t payload, const uint8_t* data, uint32_t length, uint32_t kind,
                uint64_t time_stamp) = nullptr;
  void (*audio)(kord::shared_buffer& frame) = nullptr;
  encoded_audio_receiver aac = nullptr;
  encoded_audio_receiver mp3 = nullptr;
  encoded_audio_receiver mp2 = nullptr;
  encoded_audio_receiver ac3 = nullptr;
  encoded_audio_receiver opus = nullptr;
  void (*g711)(int group, const uint8_t* data, int length, uint64_t time_stamp, uint32_t sample_rate) = nullptr;
  // Runs on the "getstream" thread with pipeline_mutex() held.
  void (*restart_group)(int group) = nullptr;
};

// Set before the media threads start (tests may set it again between runs).
void set_media_receivers(const media_receivers& receivers);
const media_receivers& installed_media_receivers();
