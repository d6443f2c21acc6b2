// Finding, mounting and unmounting the recorder's disk over the PC stand-in.
#include <gtest/gtest.h>

#include "device/disk_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const all_nodes[] = {"/dev/sda1", "/dev/sda", "/dev/mmcblk0p1", "/dev/mmcblk0", "/dev/mmcblk1p1", "/dev/mmcblk1"};

std::vector<std::string> mount_attempts() {
  std::vector<std::string> attempts;
  for (const auto& line : sandbox::journal()) {
    if (line.rfind("mount(2) ", 0) == 0 || line.rfind("/tmp/ntfs-3g ", 0) == 0) attempts.push_back(line);
  }
  return attempts;
}

std::string vfat(const std::string& node) { return "mount(2) " + node + " /tmp/disk/ vfat nosuid,nodev,noexec"; }
std::string exfat(const std::string& node) { return "mount(2) " + node + " /tmp/disk/ exfat nosuid,nodev,noexec"; }
std::string ntfs(const std::string& node) { return "/tmp/ntfs-3g " + node + " /tmp/disk/ -o nosuid,nodev,noexec"; }

// "/tmp/ntfs-3g" as the system image would place it; mode decides whether it is trusted.
void place_ntfs_program(mode_t mode) {
  sandbox::write("/tmp/ntfs-3g", "#!/bin/sh\n");
  std::string path = platform::map_path("/tmp/ntfs-3g");
  ::chmod(path.c_str(), mode);
  if (::chown(path.c_str(), 0, 0) != 0) return;
}

bool running_as_root() { return ::geteuid() == 0; }

}  // namespace

TEST(Storage, MountWalksTheNodesInOrderAndEachMethodBeforeTheNext) {
  struct row {
    const char* name;
    std::vector<std::string> present;
    std::vector<std::string> failing;  // script prefixes answered 22 (or 1 for the NTFS program)
    std::vector<std::string> attempts;
    const char* mounted;  // "" when none
    uint32_t is_usb;
  } rows[] = {
      {"both USB nodes: the partition", {"/dev/sda1", "/dev/sda"}, {}, {vfat("/dev/sda1")}, "/dev/sda1", 1},
      {"partition unreadable: the whole disk",
       {"/dev/sda1", "/dev/sda"},
       {vfat("/dev/sda1"), exfat("/dev/sda1"), ntfs("/dev/sda1")},
       {vfat("/dev/sda1"), exfat("/dev/sda1"), ntfs("/dev/sda1"), vfat("/dev/sda")},
       "/dev/sda",
       1},
      {"exFAT after FAT", {"/dev/mmcblk0p1"}, {vfat("/dev/mmcblk0p1")}, {vfat("/dev/mmcblk0p1"), exfat("/dev/mmcblk0p1")},
       "/dev/mmcblk0p1", 0},
      {"second SD slot only", {"/dev/mmcblk1p1"}, {}, {vfat("/dev/mmcblk1p1")}, "/dev/mmcblk1p1", 0},
      {"NTFS last, then the next node",
       {"/dev/mmcblk0", "/dev/mmcblk1"},
       {vfat("/dev/mmcblk0"), exfat("/dev/mmcblk0"), vfat("/dev/mmcblk1")},
       {vfat("/dev/mmcblk0"), exfat("/dev/mmcblk0"), ntfs("/dev/mmcblk0")},
       "/dev/mmcblk0", 0},
      {"nothing mounts", {"/dev/sda"}, {vfat("/dev/sda"), exfat("/dev/sda"), ntfs("/dev/sda")},
       {vfat("/dev/sda"), exfat("/dev/sda"), ntfs("/dev/sda")}, "", 1},
  };
  if (!running_as_root()) GTEST_SKIP() << "the NTFS program must belong to root";
  place_ntfs_program(0755);
  for (const auto& r : rows) {
    disk_fixture disks;
    for (const auto& node : r.present) disks.add_node(node);
    std::vector<std::string> script;
    for (const auto& prefix : r.failing) script.push_back((prefix.rfind("/tmp", 0) == 0 ? "1\t" : "22\t") + prefix + "\t");
    // Failing NTFS runs must not mount: the script answers them before the stand-in acts.
    for (const auto& node : r.present) {
      if (std::find(r.failing.begin(), r.failing.end(), ntfs(node)) == r.failing.end())
        script.push_back("0\t" + ntfs(node) + "\t");
    }
    sandbox::script(script);
    sandbox::clear_journal();
    EXPECT_EQ(mount_disk(), *r.mounted ? 0 : -1) << r.name;
    EXPECT_EQ(mount_attempts(), r.attempts) << r.name;
    EXPECT_EQ(mounted_disk_node(), r.mounted) << r.name;
    EXPECT_EQ(config.exist.load(), 1u) << r.name;
    EXPECT_EQ(config.disk_mount.load(), *r.mounted ? 1u : 0u) << r.name;
    EXPECT_EQ(config.unformat.load(), *r.mounted ? 0u : 1u) << r.name;
    EXPECT_EQ(config.full.load(), *r.mounted ? 0u : 1u) << r.name;
    EXPECT_EQ(config.is_usb.load(), r.is_usb) << r.name;
    if (*r.mounted) {
      std::vector<std::string> journal = sandbox::journal();
      ASSERT_GE(journal.size(), 2u);
      EXPECT_EQ(journal[journal.size() - 2], "sync") << r.name;
      EXPECT_EQ(journal.back(), "mount -o remount,ro /tmp/disk/") << r.name;
    }
  }
  sandbox::remove("/tmp/ntfs-3g");
}

TEST(Storage, AnNtfsProgramOthersCouldChangeIsNeverRun) {
  for (mode_t mode : {0777, 0775, 0757}) {
    disk_fixture disks;
    place_ntfs_program(mode);
    disks.add_node("/dev/sda1");
    sandbox::script({"22\tmount(2)\t"});
    sandbox::clear_journal();
    EXPECT_EQ(mount_disk(), -1);
    EXPECT_EQ(mount_attempts(), (std::vector<std::string>{vfat("/dev/sda1"), exfat("/dev/sda1")})) << std::oct << mode;
    EXPECT_EQ(config.unformat.load(), 1u);
  }
  sandbox::remove("/tmp/ntfs-3g");
}

TEST(Storage, NoDiskLeavesExistClearAndAMissingMountFolderIsMade) {
  {
    disk_fixture disks;
    sandbox::clear_journal();
    EXPECT_EQ(mount_disk(), -1);
    EXPECT_EQ(config.exist.load(), 0u);
    EXPECT_TRUE(mount_attempts().empty());
  }
  disk_fixture disks;
  disks.add_node("/dev/sda1");
  ASSERT_EQ(::rmdir(platform::map_path(disk_mount_dir).c_str()), 0);
  EXPECT_EQ(mount_disk(), 0);
  EXPECT_TRUE(platform::is_mount_point(disk_mount_dir));
}

TEST(Storage, FullBelow900MiBInAllOrBelow300MiBFree) {
  struct row {
    long offset_mb;  // the sandbox's own file system plus this
    bool full;
  } rows[] = {{100000, false}};
  for (const auto& r : rows) {
    disk_fixture disks;
    disks.add_node("/dev/sda1", r.offset_mb);
    ASSERT_EQ(mount_disk(), 0);
    EXPECT_EQ(config.full.load(), r.full ? 1u : 0u);
    EXPECT_GE(get_disk_total_mb(), 100000u);
    EXPECT_GE(get_disk_free_mb(), 100000u);
    EXPECT_EQ(check_disk_space(), 0);
  }
  struct figures {
    uint32_t total_mb, free_mb;
    bool full;
  } limits[] = {{512, 512, true}, {899, 899, true}, {900, 300, false}, {64000, 299, true}, {64000, 300, false}};
  for (const auto& l : limits) EXPECT_EQ(disk_too_small_or_full(l.total_mb, l.free_mb), l.full) << l.total_mb << " " << l.free_mb;
}

TEST(Storage, RemovalIsJudgedByTheNodeThatWasMounted) {
  struct row {
    const char* mounted;
    std::vector<std::string> present;
    std::vector<std::string> removed;
    bool unmounted;
  } rows[] = {
      {"/dev/mmcblk0p1", {"/dev/mmcblk0p1", "/dev/mmcblk0", "/dev/mmcblk1"}, {"/dev/mmcblk0p1", "/dev/mmcblk0"}, true},
      {"/dev/mmcblk0p1", {"/dev/mmcblk0p1", "/dev/mmcblk0", "/dev/mmcblk1"}, {"/dev/mmcblk1"}, false},
      {"/dev/sda1", {"/dev/sda1", "/dev/sda"}, {}, false},
      {"/dev/sda1", {"/dev/sda1", "/dev/sda"}, {"/dev/sda1", "/dev/sda"}, true},
  };
  for (const auto& r : rows) {
    disk_fixture disks;
    for (const auto& node : r.present) disks.add_node(node);
    ASSERT_EQ(mount_disk(), 0);
    ASSERT_EQ(mounted_disk_node(), r.mounted);
    for (const auto& node : r.removed) disks.remove_node(node);
    EXPECT_EQ(check_disk_removed(), 0);
    EXPECT_EQ(platform::is_mount_point(disk_mount_dir), !r.unmounted) << r.mounted;
    EXPECT_EQ(config.disk_mount.load(), r.unmounted ? 0u : 1u) << r.mounted;
    EXPECT_EQ(config.exist.load(), r.unmounted ? 0u : 1u) << r.mounted;
  }
}

TEST(Storage, AGoneDeviceIsDetachedEvenWithAFileOpen) {
  disk_fixture disks;
  disks.add_node("/dev/sda1");
  ASSERT_EQ(mount_disk(), 0);
  ASSERT_EQ(disk_remount_rw(), 0);
  int fd = platform::open_path("/tmp/disk/open.ts", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(umount_disk(), -1) << "busy while the device is there";
  disks.remove_node("/dev/sda1");
  sandbox::clear_journal();
  EXPECT_EQ(umount_disk(), 0);
  EXPECT_EQ(sandbox::journal(), std::vector<std::string>{"umount(2) /tmp/disk/ detach"});
  EXPECT_EQ(config.disk_mount.load(), 0u);
  close(fd);
}

TEST(Storage, EnsureTakesAnExistingMountAsIs) {
  disk_fixture disks;
  disks.add_node("/dev/sda1");
  ASSERT_EQ(mount_disk(), 0);
  disk_fixture::reset_state();
  sandbox::clear_journal();
  ensure_disk_mounted();
  EXPECT_TRUE(mount_attempts().empty());
  EXPECT_EQ(config.exist.load(), 1u);
  EXPECT_EQ(config.disk_mount.load(), 1u);
  EXPECT_GT(get_disk_total_mb(), 0u);
}
