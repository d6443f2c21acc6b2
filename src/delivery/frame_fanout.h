// The road of every encoded frame from the media pipeline to the outputs: the
// entry points the frame-queue drain and the audio encoders call on the main thread.
#pragma once

#include "core/kord_buffer.h"

#include <cstdint>

// Video: channel = stream index 0..15; payload 96, 265 or 1002; kind 0, 1, 2 or 10.
void on_video_frame(int channel, uint32_t payload, const uint8_t* data, uint32_t length, uint32_t kind,
                    uint64_t time_stamp);
// Audio: a captured PCM frame of a group (header word 0 the group). True when
// it went to the group's encoders, false when audio is switched off.
bool on_audio_frame(kord::shared_buffer& frame);

// Encoded audio of a group, back from the audio encoders and the G.711 path.
void on_aac_frame(int group, const uint8_t* data, int length, uint64_t time_stamp);
void on_mp3_frame(int group, const uint8_t* data, int length, uint64_t time_stamp);
void on_mp2_frame(int group, const uint8_t* data, int length, uint64_t time_stamp);
void on_ac3_frame(int group, const uint8_t* data, int length, uint64_t time_stamp);
void on_opus_frame(int group, const uint8_t* data, int length, uint64_t time_stamp);
void on_g711_frame(int group, const uint8_t* data, int length, uint64_t time_stamp, uint32_t sample_rate);
