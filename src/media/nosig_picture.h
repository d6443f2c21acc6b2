// The still picture an input without signal shows instead of captured frames:
// "nosig.yuv" (1280 x 720 planar YUV 4:2:0, next to the program) loaded once a
// pass into one video buffer block and handed to every group's VI channel.
#pragma once

#include "platform/media_sdk/hi_mpi.h"

#include <cstdint>
#include <string>

// Loads "nosig.yuv" when no picture is held; 0 or -1 (no picture then).
int LoadNoSigPic();
// Reads a planar 4:2:0 file into a new block in the SDK's semi-planar layout and
// fills the picture record. A missing or short file, or no block, is -1 with
// nothing held.
int ReadNoSigPic(const std::string& path, uint32_t width, uint32_t height, uint32_t stride,
                 video_frame_info& picture, uint32_t& block);
// Returns the block to the SDK when one is held.
int ReleaseNoSigPic();
// User picture of the group's VI channel; -1 when no picture is loaded.
int SetNoSigPic(int group);
int EnableNoSigPic(int group);
int DisableNoSigPic(int group);

// Planar Y, U, V (width x height, then two width/2 x height/2 planes) into the
// semi-planar layout: luma rows at `stride`, then chroma rows at `stride` as
// V, U pairs. `out` holds stride x height x 3 / 2 bytes.
void pack_nosig_picture(const uint8_t* planar, uint32_t width, uint32_t height, uint32_t stride, uint8_t* out);
