// Wrapper layer over the media SDK: video processing groups (scaling, crop,
// de-interlacing) between the inputs and the encoders.
#pragma once

#include "core/config.h"
#include "platform/media_sdk/hi_mpi.h"

#include <cstdint>

int32_t HI35XXX_COMM_VPSS_Start(int group, int chn_count, group_config& input, app_config& cfg);
int32_t HI35XXX_COMM_VPSS_Stop(int group, int chn_count);
int32_t HI35XXX_COMM_Vpss_BindVpss(int src_grp, int src_chn, int dst_grp, int dst_chn);

// The group's crop window in absolute input coordinates, enabled by vi_crop_enable.
vpss_crop_info compute_vpss_crop(const group_config& input);
