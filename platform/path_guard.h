// Inside the platform layer: whether a system path may be opened for writing.
#pragma once

#include <string>

namespace platform {

// 0 when a write open may go ahead, else the errno that refuses it (the PC's
// disk stand-in: EROFS under a read-only mount, EIO when its device is gone).
int write_refusal(const std::string& system_path);

}  // namespace platform
