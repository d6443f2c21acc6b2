/*
 * Keeps the one installed receiver set; setting copies the whole struct over it, and readers get a
 * reference to that same object.
 */
#include "media/frame_receivers.h"

namespace {
media_receivers g_receivers;
}

void set_media_receivers(const media_receivers& receivers) { g_receivers = receivers; }

const media_receivers& installed_media_receivers() { return g_receivers; }
