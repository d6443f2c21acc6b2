// Wrapper layer over the media SDK: video encoder channels and their tuning
// (rate control, super frames, VUI, slice split).
#pragma once

#include "core/config.h"
#include "platform/media_sdk/hi_mpi.h"

#include <cstdint>

constexpr int32_t venc_err_not_support = sdk_error(sdk_mod_venc, sdk_err_not_support);

// Creates, tunes and starts encoder channel `chn` for the stream.
int32_t HI35XXX_COMM_VENC_Start(int chn, group_config& input, stream_config& stream, app_config& cfg);
// Stops receiving, then destroys; a channel that did not stop is not destroyed.
int32_t HI35XXX_COMM_VENC_Stop(int chn);
int32_t HI35XXX_COMM_VENC_BindVpss(int venc_chn, int vpss_grp, int vpss_chn);
int32_t HI35XXX_COMM_VENC_UnBindVpss(int venc_chn, int vpss_grp, int vpss_chn);

int32_t SetRcParam(int chn, stream_config& stream, app_config& cfg);
int32_t SetSuperFrame(int chn, stream_config& stream);
int32_t SetSliceSplit(int chn, stream_config& stream, app_config& cfg);

// Pure steps of the above, kept apart so they can be checked without an SDK.
// Channel attributes by codec and rate-control mode: 0, -1 for a mode other
// than 0, 1 or 4, venc_err_not_support for an unknown codec.
int32_t fill_venc_chn_attr(const group_config& input, const stream_config& stream, const app_config& cfg,
                           venc_chn_attr& attr);
// Stream buffer: two bytes a pixel, in whole 64-byte units.
uint32_t venc_buffer_size(uint32_t width, uint32_t height);
// max_qp at most 45, min_qp at least 5, written back to the settings.
void clamp_qp_limits(app_config& cfg);
void apply_rc_param(uint32_t rc_mode, const stream_config& stream, const app_config& cfg, venc_rc_param& param);
// Bits allowed for an I frame: a GOP's worth of the per-frame budget; a frame
// rate of 0 counts as 1, and the result saturates at 32 bits.
uint32_t super_frame_i_threshold(uint32_t bitrate_kbps, uint32_t framerate, uint32_t gop);
// slice_split_size lowered to 3/4 of the picture's pixels when that is smaller.
void clamp_slice_split_size(const stream_config& stream, app_config& cfg);
// VUI fields; without a frame rate no timing information is announced.
void apply_h264_vui(const stream_config& stream, const app_config& cfg, venc_h264_vui& vui);
void apply_h265_vui(const stream_config& stream, venc_h265_vui& vui);
// New destination frame rate and bitrate of a running channel; false when the
// channel's mode has neither.
bool apply_rate_change(const stream_config& stream, venc_chn_attr& attr);
