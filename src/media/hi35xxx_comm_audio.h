// Wrapper layer over the media SDK: audio input devices and audio encoder
// channels (linear PCM framing; the program encodes the audio itself).
#pragma once

#include "platform/media_sdk/hi_mpi.h"

#include <cstdint>

// Configures and enables the device and its channels; the SDK code.
// attr's clock-channel count 0 becomes 16. vqe may be null (no voice processing).
int32_t HI35XXX_COMM_AUDIO_StartAi(int32_t dev, int32_t chn_count, aio_attr& attr, uint32_t out_sample_rate,
                                   bool resample, const ai_vqe_config* vqe);
int32_t HI35XXX_COMM_AUDIO_StopAi(int32_t dev, int32_t chn_count, bool resample, bool vqe);
int32_t HI35XXX_COMM_AUDIO_StartAenc(int32_t aenc_chn, uint32_t samples_per_frame, uint32_t payload_type);
int32_t HI35XXX_COMM_AUDIO_StopAenc(int32_t aenc_chn);
int32_t HI35XXX_COMM_AUDIO_AencBindAi(int32_t ai_dev, int32_t ai_chn, int32_t aenc_chn);
int32_t HI35XXX_COMM_AUDIO_AencUnbindAi(int32_t ai_dev, int32_t ai_chn, int32_t aenc_chn);
