// Removable disks of the PC stand-in for the tests: device node files under the
// sandbox's "/dev/", each naming a folder of its own, and the disk state and
// mount table left clean afterwards.
#pragma once

#include "core/config.h"
#include "device/storage.h"
#include "platform/platform.h"
#include "platform/storage.h"
#include "sandbox.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

class disk_fixture {
 public:
  disk_fixture() {
    reset_state();
    ::mkdir((platform::sandbox_root() + "/tmp").c_str(), 0755);
    ::mkdir(platform::map_path(disk_mount_dir).c_str(), 0755);
  }
  ~disk_fixture() {
    if (platform::is_mount_point(disk_mount_dir)) umount_disk();
    while (platform::unmount(disk_mount_dir, MNT_DETACH) == 0) {
    }
    for (const auto& node : nodes_) sandbox::remove(node);
    sandbox::script({});
    sandbox::clear_journal();
    reset_state();
  }

  // The node's file, naming a fresh folder ("<folder> <offset MiB>"); the folder.
  std::string add_node(const std::string& node, long offset_mb = 100000) {
    std::string folder = platform::sandbox_root() + "/.platform/test-disk-" + node.substr(node.rfind('/') + 1);
    std::string wipe = "rm -rf '" + folder + "'";
    if (std::system(wipe.c_str()) != 0) return folder;
    ::mkdir((platform::sandbox_root() + "/.platform").c_str(), 0755);
    ::mkdir(folder.c_str(), 0755);
    sandbox::write(node, folder + " " + std::to_string(offset_mb) + "\n");
    nodes_.push_back(node);
    return folder;
  }
  void remove_node(const std::string& node) { sandbox::remove(node); }

  // The file names in a folder, sorted.
  static std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (dirent* item = ::readdir(dir)) {
        if (item->d_name[0] != '.') names.push_back(item->d_name);
      }
      ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static void reset_state() {
    for (auto* word : {&config.disk_mount, &config.record, &config.recording, &config.exist, &config.unformat,
                       &config.full, &config.slow})
      word->store(0);
    config.is_usb = 1;
    config.last_split_time = 0;
  }

 private:
  std::vector<std::string> nodes_;
};
