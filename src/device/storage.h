// The removable disk of the recorder, a USB stick or an SD card mounted at
// "/tmp/disk/": finding and mounting it, keeping it read-only except while a
// recording is written, its size and free space, and noticing its removal.
// The recorder's thread calls these (the main thread at start-up); the disk
// state is kept in config's run-time words `exist`, `unformat`, `full`,
// `disk_mount` and `is_usb`.
#pragma once

#include <cstdint>
#include <string>

// Where the disk is mounted, as the recorder names its files.
extern const char* const disk_mount_dir;  // "/tmp/disk/"
// Below either the disk is too small or too full to record on.
constexpr uint32_t disk_min_total_mb = 900;
constexpr uint32_t disk_min_free_mb = 300;

// Mounts a present disk unless "/tmp/disk/" is a mount point already, in which
// case only the state and space figures are refreshed. The disk stays read-only.
void ensure_disk_mounted();
// Tries the device nodes in order ("/dev/sda1", "/dev/sda", "/dev/mmcblk0p1",
// "/dev/mmcblk0", "/dev/mmcblk1p1", "/dev/mmcblk1"), each as FAT, exFAT, then
// through "/tmp/ntfs-3g"; 0 when one was mounted.
int mount_disk();
// Unmounts "/tmp/disk/" (lazily when its device is gone); 0 on success, which
// clears `disk_mount` and `exist`.
int umount_disk();
// Unmounts when the mounted device's node is gone; that result, else 0.
int check_disk_removed();
// True while a disk is mounted whose device node has disappeared.
bool disk_device_gone();
// "sync", then "mount -o remount,ro /tmp/disk/"; the remount's status.
int disk_remount_ro();
// "mount -o remount,rw /tmp/disk/"; its status.
int disk_remount_rw();
// Below either limit.
bool disk_too_small_or_full(uint32_t total_mb, uint32_t free_mb);
// Measures size and free space; `full` when below either limit.
void update_disk_space();
// Measures the free space: 0 when enough, else sets `full` and returns -1.
int check_disk_space();
// The last measured figures, MiB.
uint32_t get_disk_total_mb();
uint32_t get_disk_free_mb();

// statfs figures of a system path in MiB; 0 with "statfs fail" when it fails.
uint32_t disk_free_mb(const std::string& path);
uint32_t disk_total_mb(const std::string& path);
// A system path exists.
bool file_exists(const std::string& path);
// The node mounted by mount_disk ("/dev/sda1"), "" when none or not known.
std::string mounted_disk_node();
