// Wrapper layer over the media SDK: video input devices and channels.
#pragma once

#include "core/config.h"
#include "platform/media_sdk/hi_mpi.h"

#include <cstdint>

// 8, 1, 8, 4: only the last, the VI channel stride, is used.
struct vi_layout {
  int32_t values[4];
};
void GetViLayout(vi_layout& layout);
// VI channel of a group: the layout's stride times the group.
int32_t vi_channel_of(int group);

// Component masks of the device: odd devices take the upper byte lane.
void HI35XXX_COMM_VI_SetMask(int32_t dev, vi_dev_attr& attr);
int32_t HI35XXX_COMM_VI_StartDev(int32_t dev);
// flip_mirror: 1 mirror, 2 flip, 3 both; rotate is set only when nonzero.
int32_t HI35XXX_COMM_VI_StartChn(int32_t chn, const sdk_rect& cap_rect, const sdk_size& dest_size,
                                 int32_t scan_mode, int32_t rotate, uint32_t flip_mirror, int32_t cap_sel);
int32_t HI35XXX_COMM_VI_Start(int group, group_config& input, app_config& cfg);
int32_t HI35XXX_COMM_VI_Stop(int group);
int32_t HI35XXX_COMM_VI_BindVpss(int group);
int32_t HI35XXX_COMM_VI_UnBindVpss(int group);

// How a group's input is captured: rectangle, output size, scan and fields.
struct vi_capture_plan {
  sdk_rect cap_rect;
  sdk_size dest_size;
  int32_t scan_mode;
  int32_t cap_sel;
};
vi_capture_plan plan_vi_capture(const group_config& input, const app_config& cfg);
