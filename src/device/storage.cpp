/*
 * Finds, mounts and watches the recorder's removable disk. mount_disk walks the device nodes in
 * order and mounts the first one that takes FAT or exFAT, or NTFS when its program passes the
 * ownership check, each time with nosuid, nodev and noexec. It then remounts the disk read-only
 * and measures it. The mounted node is remembered under a lock, so disk_device_gone can tell when
 * it vanishes and umount_disk can detach it. Space figures live in atomics, and the state lives in
 * config's words.
 */
#include "device/storage.h"

#include "core/config.h"
#include "platform/platform.h"
#include "platform/storage.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

const char* const disk_mount_dir = "/tmp/disk/";

namespace {

struct disk_node {
  const char* path;
  bool usb;
};

// The order in which a disk is looked for: USB partition, USB disk, then the two SD slots.
constexpr disk_node disk_nodes[] = {
    {"/dev/sda1", true},       {"/dev/sda", true},        {"/dev/mmcblk0p1", false},
    {"/dev/mmcblk0", false},   {"/dev/mmcblk1p1", false}, {"/dev/mmcblk1", false},
};

// Nothing on removable media may run or act as a device.
constexpr unsigned long removable_flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
const char* const ntfs_program = "/tmp/ntfs-3g";

std::atomic<uint32_t> g_total_mb{0};
std::atomic<uint32_t> g_free_mb{0};
std::mutex g_node_lock;
std::string g_mounted_node;

void set_mounted_node(const std::string& node) {
  std::lock_guard<std::mutex> hold(g_node_lock);
  g_mounted_node = node;
}

// The NTFS program runs as root from a folder anyone may write: only a regular
// file of root's that nobody else can change is trusted.
bool ntfs_program_trusted() {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link at that path fails the regular-file test.
  if (lstat(platform::map_path(ntfs_program).c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  printf("skip NTFS: %s is not a regular file of root's that only root may change\n", ntfs_program);
  return false;
}

bool mount_node(const disk_node& node, bool try_ntfs) {
  for (const char* type : {"vfat", "exfat"}) {
    if (platform::mount_device(node.path, disk_mount_dir, type, removable_flags) == 0) return true;
  }
  if (!try_ntfs) return false;
  std::string line = std::string(ntfs_program) + " " + node.path + " " + disk_mount_dir + " -o nosuid,nodev,noexec";
  return platform::run_command(line) == 0;
}

bool mount_dir_ready() {
  std::string dir = platform::map_path(disk_mount_dir);
  struct stat st {};
  // An existing path must be a folder; anything else fails instead of being replaced.
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (mkdir(dir.c_str(), 0755) == 0) return true;
  printf("cannot create %s: %s\n", disk_mount_dir, strerror(errno));
  return false;
}

uint32_t statfs_mb(const std::string& path, bool total) {
  uint64_t total_bytes = 0, available_bytes = 0;
  if (!platform::disk_figures(path, total_bytes, available_bytes)) {
    printf("statfs fail 0x%x %s\n", static_cast<unsigned>(errno), path.c_str());
    return 0;
  }
  // Shifting by 20 turns bytes into whole MiB, rounding down: 1073741824 bytes give 1024.
  return static_cast<uint32_t>((total ? total_bytes : available_bytes) >> 20);
}

}  // namespace

bool file_exists(const std::string& path) { return access(platform::map_path(path).c_str(), F_OK) == 0; }

std::string mounted_disk_node() {
  std::lock_guard<std::mutex> hold(g_node_lock);
  return g_mounted_node;
}

uint32_t disk_free_mb(const std::string& path) { return statfs_mb(path, false); }

uint32_t disk_total_mb(const std::string& path) { return statfs_mb(path, true); }

uint32_t get_disk_total_mb() { return g_total_mb.load(); }

uint32_t get_disk_free_mb() { return g_free_mb.load(); }

bool disk_too_small_or_full(uint32_t total_mb, uint32_t free_mb) {
  // For example, 1024 MiB total with 250 MiB free counts as full, while 900 total and 300 free
  // does not.
  return total_mb < disk_min_total_mb || free_mb < disk_min_free_mb;
}

void update_disk_space() {
  uint32_t total = disk_total_mb(disk_mount_dir);
  uint32_t free = disk_free_mb(disk_mount_dir);
  g_total_mb = total;
  g_free_mb = free;
  config.full = disk_too_small_or_full(total, free) ? 1 : 0;
}

int check_disk_space() {
  uint32_t free = disk_free_mb(disk_mount_dir);
  g_free_mb = free;
  // This only ever sets full; clearing it is left to update_disk_space.
  if (free >= disk_min_free_mb) return 0;
  config.full = 1;
  return -1;
}

int mount_disk() {
  // Starts from absent, unformatted and full, so every early return leaves the disk shown as
  // unusable.
  config.unformat = 1;
  config.full = 1;
  config.exist = 0;
  bool any = false;
  // The folder and NTFS checks run only when some node exists, so without a disk nothing is
  // created.
  for (const auto& node : disk_nodes) any = any || file_exists(node.path);
  if (!any) return -1;
  config.exist = 1;
  // Without the folder every mount fails and the disk would show unformatted.
  if (!mount_dir_ready()) return -1;
  const bool try_ntfs = ntfs_program_trusted();
  for (const auto& node : disk_nodes) {
    // The first node that exists and mounts wins. sda1 comes before sda, so a partitioned stick is
    // mounted by its partition.
    if (!file_exists(node.path) || !mount_node(node, try_ntfs)) continue;
    printf("mounted %s on %s\n", node.path, disk_mount_dir);
    config.is_usb = node.usb ? 1 : 0;
    set_mounted_node(node.path);
    config.unformat = 0;
    config.disk_mount = 1;
    // The disk is remounted read-only right away, so writers must call disk_remount_rw first.
    disk_remount_ro();
    update_disk_space();
    return 0;
  }
  return -1;
}

void ensure_disk_mounted() {
  // An existing mount point is left as it is and not remounted read-only; only its flags and
  // figures are refreshed.
  if (!platform::is_mount_point(disk_mount_dir)) {
    mount_disk();
    return;
  }
  config.exist = 1;
  config.disk_mount = 1;
  update_disk_space();
}

bool disk_device_gone() {
  std::string node = mounted_disk_node();
  if (!node.empty()) return !file_exists(node);
  // Mounted before we started: judge by the whole-disk nodes of its kind.
  if (config.is_usb.load() != 0) return !file_exists("/dev/sda");
  return !file_exists("/dev/mmcblk0") && !file_exists("/dev/mmcblk1");
}

int umount_disk() {
  // A vanished device cannot be unmounted cleanly: detach it from the tree.
  bool gone = disk_device_gone();
  int result = platform::unmount(disk_mount_dir, gone ? MNT_DETACH : 0);
  if (result != 0) {
    printf("umount %s failed: %s\n", disk_mount_dir, strerror(errno));
    return result;
  }
  // On a failed unmount, the flags stay as they were.
  config.disk_mount = 0;
  config.exist = 0;
  set_mounted_node("");
  return 0;
}

int check_disk_removed() {
  if (!platform::is_mount_point(disk_mount_dir) || !disk_device_gone()) return 0;
  return umount_disk();
}

int disk_remount_ro() {
  // Flushes pending writes before the filesystem turns read-only.
  platform::run_command("sync");
  return platform::run_command(std::string("mount -o remount,ro ") + disk_mount_dir);
}

int disk_remount_rw() { return platform::run_command(std::string("mount -o remount,rw ") + disk_mount_dir); }
