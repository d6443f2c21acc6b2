// Wrapper layer over the media SDK, system and video buffer part, and the one
// diagnostic form every media wrapper prints: "[function]-line: message".
#pragma once

#include "core/utilities.h"
#include "platform/media_sdk/hi_mpi.h"

#include <cstdint>

#define MEDIA_LOG(format, ...) print_formatted("[%s]-%d: " format "\n", __func__, __LINE__, ##__VA_ARGS__)

// Clears any state an earlier run left, then configures the pools and starts
// the system. 0, or -1 with a message.
int32_t HI35XXX_COMM_SYS_Init(const vb_conf* conf);
// System exit, module pools, pools 0..255, buffer exit; the last SDK result.
int32_t HI35XXX_COMM_SYS_Exit();
// Bytes of one picture block (aligned planes plus the compression header), or
// -1 for a pixel format other than 22/23 or an alignment other than 16/32/64.
int32_t HI35XXX_COMM_SYS_CalcPicVbBlkSize(uint32_t width, uint32_t height, int32_t pix_format,
                                          uint32_t align, int32_t compress_mode);

// Binds {src} to {dest}; the SDK result.
int32_t media_bind(int32_t src_mod, int32_t src_dev, int32_t src_chn, int32_t dst_mod, int32_t dst_dev,
                   int32_t dst_chn);
int32_t media_unbind(int32_t src_mod, int32_t src_dev, int32_t src_chn, int32_t dst_mod, int32_t dst_dev,
                     int32_t dst_chn);
