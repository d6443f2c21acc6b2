// The PC's disk stand-in: a journaled mount table whose mounts really hold files,
// with the kernel's read-only, busy and vanished-device answers.
#include <gtest/gtest.h>

#include "device/disk_fixture.h"
#include "platform/host/disk_stand_in.h"
#include "platform/uevents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace {

// The journal renders these mount flags as nosuid,nodev,noexec.
constexpr unsigned long removable = MS_NOSUID | MS_NODEV | MS_NOEXEC;

int open_for_writing(const std::string& path) { return platform::open_path(path, O_WRONLY | O_CREAT, 0644); }

// The first word is the command, and the rest of the stream goes to control_command. When that
// returns false, the result is "unknown" instead of its answer.
std::string control(const std::string& line) {
  std::istringstream words(line);
  std::string command, answer;
  words >> command;
  return platform::disk_stand_in::control_command(command, words, answer) ? answer : "unknown";
}

}  // namespace

TEST(DiskStandIn, AMountIsJournaledAndItsTargetHoldsTheNodesFolder) {
  disk_fixture disks;
  std::string folder = disks.add_node("/dev/sdq1");
  sandbox::clear_journal();
  // The mount is journaled as a mount(2) line, and the target counts as a mount point with or
  // without its trailing slash. Paths under it map into the folder that disk_fixture gave the
  // node, so a file opened through the mount lands there.
  ASSERT_EQ(platform::mount_device("/dev/sdq1", "/tmp/disk/", "vfat", removable), 0);
  EXPECT_EQ(sandbox::journal(), std::vector<std::string>{"mount(2) /dev/sdq1 /tmp/disk/ vfat nosuid,nodev,noexec"});
  EXPECT_TRUE(platform::is_mount_point("/tmp/disk/"));
  EXPECT_TRUE(platform::is_mount_point("/tmp/disk"));
  EXPECT_EQ(platform::map_path("/tmp/disk/a.ts"), folder + "/a.ts");
  int fd = open_for_writing("/tmp/disk/a.ts");
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(disk_fixture::files_in(folder), std::vector<std::string>{"a.ts"});
  // A second mount on the same folder is busy.
  EXPECT_EQ(platform::mount_device("/dev/sdq1", "/tmp/disk/", "vfat", removable), -1);
  // Mounting the same target twice fails with EBUSY instead of stacking.
  EXPECT_EQ(errno, EBUSY);
  ASSERT_EQ(platform::unmount("/tmp/disk/", 0), 0);
  EXPECT_FALSE(platform::is_mount_point("/tmp/disk/"));
  // After unmount, the same path no longer maps into the node's folder.
  EXPECT_NE(platform::map_path("/tmp/disk/a.ts"), folder + "/a.ts");
}

// A script row whose prefix matches the mount(2) journal line sets errno to its status, and 22 is
// EINVAL. An unknown node or an unknown target gives ENOENT. No failure leaves the target mounted.
TEST(DiskStandIn, FailuresComeFromTheScriptOrFromWhatIsMissing) {
  disk_fixture disks;
  disks.add_node("/dev/sdq1");
  struct row {
    const char* script;
    const char* node;
    const char* target;
    int error;
  } rows[] = {
      {"22\tmount(2) /dev/sdq1 /tmp/disk/ vfat\t", "/dev/sdq1", "/tmp/disk/", EINVAL},
      {"", "/dev/sdq9", "/tmp/disk/", ENOENT},
      {"", "/dev/sdq1", "/tmp/nowhere/", ENOENT},
  };
  for (const auto& r : rows) {
    sandbox::script({r.script});
    // Resetting errno keeps a value left from an earlier row from passing the check.
    errno = 0;
    EXPECT_EQ(platform::mount_device(r.node, r.target, "vfat", removable), -1) << r.node << " " << r.target;
    EXPECT_EQ(errno, r.error) << r.node << " " << r.target;
    EXPECT_FALSE(platform::is_mount_point(r.target));
  }
}

TEST(DiskStandIn, ReadOnlyRefusesWritesAndOpenFilesKeepTheDiskBusy) {
  disk_fixture disks;
  disks.add_node("/dev/sdq1");
  ASSERT_EQ(platform::mount_device("/dev/sdq1", "/tmp/disk/", "vfat", removable), 0);
  // A remount through run_command switches the disk to read-only, so opening for writing then
  // fails with EROFS.
  ASSERT_EQ(platform::run_command("mount -o remount,ro /tmp/disk/"), 0);
  errno = 0;
  EXPECT_EQ(open_for_writing("/tmp/disk/b.ts"), -1);
  EXPECT_EQ(errno, EROFS);
  ASSERT_EQ(platform::run_command("mount -o remount,rw /tmp/disk/"), 0);
  int fd = open_for_writing("/tmp/disk/b.ts");
  ASSERT_GE(fd, 0);
  // While a file is open for writing, a read-only remount fails and unmount gives EBUSY. Both
  // succeed once the file is closed.
  EXPECT_NE(platform::run_command("mount -o remount,ro /tmp/disk/"), 0) << "a file open for writing";
  EXPECT_EQ(platform::unmount("/tmp/disk/", 0), -1);
  EXPECT_EQ(errno, EBUSY);
  close(fd);
  EXPECT_EQ(platform::run_command("mount -o remount,ro /tmp/disk/"), 0);
  EXPECT_EQ(platform::unmount("/tmp/disk/", 0), 0);
  // A remount after unmount fails because nothing is mounted at the target.
  EXPECT_NE(platform::run_command("mount -o remount,rw /tmp/disk/"), 0) << "nothing mounted";
}

TEST(DiskStandIn, AVanishedDeviceFailsWithEioAndDetachesLazily) {
  disk_fixture disks;
  std::string folder = disks.add_node("/dev/sdq1");
  ASSERT_EQ(platform::mount_device("/dev/sdq1", "/tmp/disk/", "vfat", removable), 0);
  int fd = open_for_writing("/tmp/disk/c.ts");
  ASSERT_GE(fd, 0);
  // Removing the node makes new opens under the mount fail with EIO, while the descriptor already
  // open stays valid.
  disks.remove_node("/dev/sdq1");
  errno = 0;
  EXPECT_EQ(open_for_writing("/tmp/disk/d.ts"), -1);
  EXPECT_EQ(errno, EIO);
  sandbox::clear_journal();
  // A lazy unmount still succeeds on the vanished device and is journaled with "detach".
  EXPECT_EQ(platform::unmount("/tmp/disk/", MNT_DETACH), 0);
  EXPECT_EQ(sandbox::journal(), std::vector<std::string>{"umount(2) /tmp/disk/ detach"});
  close(fd);
}

TEST(DiskStandIn, StatfsIsRealPlusTheNodesOffset) {
  disk_fixture disks;
  std::string folder = disks.add_node("/dev/sdq1", 2048);
  uint64_t bare_total = 0, bare_free = 0, total = 0, free = 0;
  // The bare figures come from the sandbox's own file system before the mount, so the difference
  // is the node's offset in MiB. For example, 2048 << 20 = 2147483648 bytes.
  ASSERT_TRUE(platform::disk_figures("/tmp/disk/", bare_total, bare_free));
  ASSERT_EQ(platform::mount_device("/dev/sdq1", "/tmp/disk/", "exfat", removable), 0);
  ASSERT_TRUE(platform::disk_figures("/tmp/disk/", total, free));
  // The folder shares the sandbox's file system, so only the offset differs.
  EXPECT_EQ(total - bare_total, 2048ull << 20);
  // The free space allows 64 MiB of slack, since real free space can move between the two statfs
  // calls.
  EXPECT_NEAR(static_cast<double>(free - bare_free), static_cast<double>(2048ull << 20), 64.0 * (1 << 20));
  // The node's offset as it reads at each statfs: a test changes the space while mounted.
  sandbox::write("/dev/sdq1", folder + " 512\n");
  // Rewriting the node file with 512 changes the next figures without a remount: total minus bare
  // becomes 512 << 20.
  ASSERT_TRUE(platform::disk_figures("/tmp/disk/", total, free));
  EXPECT_EQ(total - bare_total, 512ull << 20);
}

TEST(DiskStandIn, WritesOnAnOpenFileOfTheDiskFailWithTheErrorSet) {
  disk_fixture disks;
  disks.add_node("/dev/sdq1");
  ASSERT_EQ(platform::mount_device("/dev/sdq1", "/tmp/disk/", "vfat", removable), 0);
  int on_disk = open_for_writing("/tmp/disk/e.ts");
  int elsewhere = open_for_writing("/enc/e.ts");
  ASSERT_GE(on_disk, 0);
  ASSERT_GE(elsewhere, 0);
  const char bytes[] = "0123456789";
  for (int error : {EIO, ENOSPC}) {
    // The set error makes write_file fail only on descriptors opened on the mounted disk. The file
    // under /enc still writes all its bytes, and 0 clears the error.
    platform::set_disk_write_error(error);
    errno = 0;
    EXPECT_EQ(platform::write_file(on_disk, bytes, sizeof bytes), -1) << error;
    EXPECT_EQ(errno, error);
    EXPECT_EQ(platform::write_file(elsewhere, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes)) << error;
  }
  platform::set_disk_write_error(0);
  EXPECT_EQ(platform::write_file(on_disk, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  close(on_disk);
  close(elsewhere);
  // Removing the file means later runs start without it.
  sandbox::remove("/enc/e.ts");
}

TEST(DiskStandIn, ControlCommandsFeedUeventsAndTheRecordButton) {
  int fd = platform::uevent_open();
  ASSERT_GE(fd, 0);
  // A uevent command injects a datagram with the header "action@devpath" and NUL-separated fields.
  // DEVNAME is the last component of the devpath, for example sda, and the given VAR=value pairs
  // follow.
  EXPECT_EQ(control("uevent add /devices/platform/soc/u/block/sda DEVTYPE=disk"), "ok");
  char buffer[4096];
  ssize_t n = platform::uevent_receive(fd, buffer, sizeof buffer, 1000);
  ASSERT_GT(n, 0);
  std::string datagram(buffer, static_cast<size_t>(n));
  EXPECT_EQ(datagram.substr(0, datagram.find('\0')), "add@/devices/platform/soc/u/block/sda");
  // Each search string includes its surrounding NULs, so it must match a whole field.
  EXPECT_NE(datagram.find(std::string("\0ACTION=add\0", 12)), std::string::npos);
  EXPECT_NE(datagram.find(std::string("\0DEVNAME=sda\0", 13)), std::string::npos);
  EXPECT_NE(datagram.find(std::string("\0DEVTYPE=disk\0", 14)), std::string::npos);
  // After uevent_overflow, the next receive fails with ENOBUFS, as a netlink socket reports lost
  // messages.
  EXPECT_EQ(control("uevent_overflow"), "ok");
  errno = 0;
  EXPECT_EQ(platform::uevent_receive(fd, buffer, sizeof buffer, 1000), -1);
  EXPECT_EQ(errno, ENOBUFS);
  // Without a devpath, the command answers with its usage line.
  EXPECT_EQ(control("uevent add sda"), "error: usage: uevent <action> <devpath> [VAR=value ...]");
  close(fd);

  EXPECT_EQ(control("record_button 1"), "ok");
  // A bare record_button answers with the level and a second number. That number reads 0 before
  // record_button_level is called and 1 after.
  EXPECT_EQ(control("record_button"), "ok 1 0");
  EXPECT_EQ(platform::record_button_level(), 1);
  EXPECT_EQ(control("record_button"), "ok 1 1");
  EXPECT_EQ(control("record_button 2"), "error: usage: record_button [0|1]");
  // record_indicator answers on or off, following the last show_recording_indicator call.
  platform::show_recording_indicator(true);
  EXPECT_EQ(control("record_indicator"), "ok on");
  platform::show_recording_indicator(false);
  EXPECT_EQ(control("record_indicator"), "ok off");
  // Resetting the button level means later tests start from 0.
  platform::set_record_button_level(0);
}
