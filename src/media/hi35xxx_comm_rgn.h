// Wrapper layer over the media SDK: overlay regions on the encoder channels.
// Slot 0 and 1: the static layer of stream 0 and 1; slot 2: the dynamic layer
// (on stream 0). Region handle 3 x group + slot.
#pragma once

#include <cstdint>

// Region handle and encoder channel of a group's slot.
uint32_t rgn_handle(int group, int slot);
int rgn_venc_channel(int group, int slot);

// Creates an ARGB1555 overlay of width x height (rounded down to even) and
// attaches it at x, y (rounded toward zero to multiples of 4); a region that
// cannot be attached is destroyed again. 0 or -1.
int RgnCreate(int group, int slot, uint32_t width, uint32_t height, uint32_t fg_alpha, uint32_t layer, int32_t x,
              int32_t y);
int RgnDestroy(int group, int slot);
// Draws ARGB1555 pixels; a region that does not exist is skipped (0).
int RgnSetBitMap(int group, int slot, uint32_t width, uint32_t height, const void* pixels);
