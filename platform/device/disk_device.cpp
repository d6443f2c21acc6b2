// Board build: the kernel's mounts and file-system figures. The board has no
// record button and no recording indicator.
#include "platform/path_guard.h"
#include "platform/storage.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace platform {

int write_refusal(const std::string&) { return 0; }

int mount_device(const std::string& node, const std::string& target, const std::string& type, unsigned long flags) {
  return ::mount(node.c_str(), target.c_str(), type.c_str(), flags, nullptr);
}

int unmount(const std::string& target, int flags) { return ::umount2(target.c_str(), flags); }

// A folder whose parent lies on another device, or is the folder itself (the root).
bool is_mount_point(const std::string& path) {
  struct stat self {}, parent {};
  if (::lstat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  if (::stat((path + "/..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

bool disk_figures(const std::string& path, uint64_t& total_bytes, uint64_t& available_bytes) {
  struct statfs figures {};
  if (::statfs(path.c_str(), &figures) != 0) return false;
  total_bytes = static_cast<uint64_t>(figures.f_blocks) * static_cast<uint64_t>(figures.f_bsize);
  available_bytes = static_cast<uint64_t>(figures.f_bavail) * static_cast<uint64_t>(figures.f_bsize);
  return true;
}

ssize_t write_file(int fd, const void* data, size_t length) { return ::write(fd, data, length); }

int record_button_level() { return 0; }

void show_recording_indicator(bool) {}

void set_record_button_level(int) {}

bool recording_indicator() { return false; }

void set_disk_write_error(int) {}

}  // namespace platform
