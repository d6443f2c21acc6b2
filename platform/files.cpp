/*
 * Opens files by program path. Any open that could write is first checked with write_refusal, and
 * a nonzero refusal becomes errno and a failed open. Otherwise the path goes through map_path and
 * is opened close-on-exec.
 */
#include "platform/path_guard.h"
#include "platform/platform.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace platform {
namespace {

// O_CREAT or O_TRUNC count as writing even with O_RDONLY, since either can change the file system.
bool opens_for_writing(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)); }

bool opens_for_writing(const char* mode) { return mode[0] != 'r' || std::string(mode).find('+') != std::string::npos; }

}  // namespace

int open_path(const std::string& path, int flags, unsigned mode) {
  if (opens_for_writing(flags)) {
    if (int refusal = write_refusal(path)) {
      errno = refusal;
      return -1;
    }
  }
  return ::open(map_path(path).c_str(), flags | O_CLOEXEC, mode);
}

FILE* fopen_path(const std::string& path, const char* mode) {
  if (opens_for_writing(mode)) {
    if (int refusal = write_refusal(path)) {
      errno = refusal;
      return nullptr;
    }
  }
  // Appending "e" asks fopen for close-on-exec, matching open_path.
  return ::fopen(map_path(path).c_str(), (std::string(mode) + "e").c_str());
}

}  // namespace platform
