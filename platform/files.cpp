#include "platform/platform.h"

#include <fcntl.h>

#include <string>

namespace platform {

int open_path(const std::string& path, int flags, unsigned mode) {
  return ::open(map_path(path).c_str(), flags | O_CLOEXEC, mode);
}

FILE* fopen_path(const std::string& path, const char* mode) {
  return ::fopen(map_path(path).c_str(), (std::string(mode) + "e").c_str());
}

}  // namespace platform
