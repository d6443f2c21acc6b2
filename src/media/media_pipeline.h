// Bring-up and tear-down of the media pipeline: the system and its buffer
// pools, then per group the video input, its VPSS group, the encoder channel of
// each stream, and for groups 0 and 1 the audio input and audio encoders.
//
// Numbering: group g captures on VI device g, channel 4g, feeding VPSS group g;
// stream s of group g is encoder channel 2g + s on VPSS channel s. AI device g
// (g = 0, 1) feeds AENC channels 4g..4g+3 from its channels 4..7.
#pragma once

#include "core/config.h"
#include "platform/media_sdk/hi_mpi.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// 1 while the video encoder of a stream index (group x 2 + stream) runs in the
// current pass; the group restart keeps its group's two entries up to date.
extern std::atomic<uint32_t> stream_started[16];

// Serialises every operation on one group's SDK objects: the main thread's
// pass, the "getstream" group restart, the supervision thread and the web
// bit-rate change all take it (recursive, so composed operations nest).
std::recursive_mutex& group_media_mutex(int group);

int StartSys();
int StopSys();

int StartVi(int group, group_config& input, stream_config& stream0, app_config& cfg);
int StopVi(int group, group_config& input);
// Input side only: no-signal picture off, StopVi, StartVi, VPSS channel sizes.
int RestartVi(int group, group_config& input, stream_config& stream0, app_config& cfg);
int SetVpssMode(int vpss_grp, int vpss_chn, uint32_t width, uint32_t height);
// VPSS channels 0 and 1 at the encode sizes of streams 0 and 1.
int SetGroupVpssMode(int group);

int StartVenc(int group, int stream, group_config& input, stream_config& settings, app_config& cfg);
int StopVenc(int group, int stream);
// New bitrate and frame rate on a running encoder channel.
int ReSetEncChnAttr(int venc_chn, stream_config& settings);

// Audio of groups 0 and 1; the other groups return 0 at once.
int StartAi(int group, uint32_t ai_samplerate, uint32_t out_rate, uint32_t aenc_codec, app_config& cfg);
int StopAi(int group, app_config& cfg);
int StartAenc(int group, app_config& cfg);
int StopAenc(int group, app_config& cfg);

// Interrupts minus lost interrupts and the measured rate of the group's VI
// channel (both 0 when the query fails); the SDK result.
int GetViInputStat(int group, uint32_t& int_figure, uint32_t& frame_rate);
// The VI channel's interrupt count, 0 when the query fails.
uint32_t GetViIntCount(int group);

// Pure parts, checked without an SDK.
// The five common pools: picture blocks for 1920x1200, 1280x720, 720x576 and
// 320x240 and one of 784 bytes, 120 blocks each.
void fill_pipeline_vb_conf(vb_conf& conf);
// Audio input attributes of a group: rate (48000 for 0), 16-bit mono, frames
// of 960 samples for Opus (codec 10), else 1024.
aio_attr make_ai_attr(uint32_t ai_samplerate, uint32_t aenc_codec);
uint32_t audio_samples_per_frame(uint32_t aenc_codec);
