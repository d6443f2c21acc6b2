// PC build: a mount table of our own in place of the kernel's. Mounting makes
// the target folder resolve to the folder the node's file names, so recordings
// are really written; the read-only state, busy checks and vanished devices
// behave as the kernel's would, so a missing remount or a file left open shows.
#include "platform/host/disk_stand_in.h"

#include "platform/host/command_script.h"
#include "platform/path_guard.h"
#include "platform/platform.h"
#include "platform/storage.h"
#include "platform/uevents.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// One mounted disk: the node named in the mount, the real folder its files live in, and its
// read-only state.
struct mount_entry {
  std::string node;     // "/dev/sda1"
  std::string backing;  // real folder holding the disk's files
  bool read_only = false;
  int64_t offset_bytes = 0;  // added to the statfs figures (taken away when negative, down to 0)
};

// Guards g_table; find_entry and read_node callers in this file hold it while using entries.
std::mutex g_table_lock;
std::map<std::string, mount_entry> g_table;  // by normalised target

// Returned by remount as a shell status, not an errno.
constexpr int mount_failed_status = 32;  // mount(8)'s "mount failure"
// Status reported for an ntfs-3g command whose mount could not be added.
constexpr int ntfs_failed_status = 21;

std::atomic<int> g_button_level{0};
// Counts record_button_level calls since the level was last set, so a test can see the button
// being polled.
std::atomic<unsigned> g_button_reads{0};
std::atomic<bool> g_indicator{false};
// An errno that write_file injects for descriptors on mounted disks; 0 means writes go through.
std::atomic<int> g_write_error{0};

// Drops trailing slashes, e.g. "/tmp/disk/" becomes "/tmp/disk"; "/" stays.
std::string normalise(const std::string& path) {
  std::string out = path;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string sandboxed(const std::string& system_path) { return sandbox_root() + system_path; }

bool is_directory(const std::string& real_path) {
  struct stat st {};
  return ::stat(real_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry whose target holds the path, with the rest of the path after it.
mount_entry* find_entry(const std::string& system_path, std::string* rest = nullptr) {
  // Returns the first target in key order that prefixes the path at a component boundary; the
  // caller holds g_table_lock.
  for (auto& [target, entry] : g_table) {
    if (system_path.compare(0, target.size(), target) != 0) continue;
    // Stops "/tmp/disk" from matching "/tmp/disk2" while letting it match "/tmp/disk/a".
    if (system_path.size() != target.size() && system_path[target.size()] != '/') continue;
    // rest keeps its leading slash, so backing + rest is a full path.
    if (rest) *rest = system_path.substr(target.size());
    return &entry;
  }
  return nullptr;
}

// What the node's file says: "<folder> [<MiB>]"; false when the node is missing
// or names no folder.
bool read_node(const std::string& node, mount_entry& entry, int& error) {
  std::ifstream in(sandboxed(node));
  if (!in) {
    error = ENOENT;
    return false;
  }
  std::string folder;
  long long offset_mb = 0;
  in >> folder >> offset_mb;
  // An empty node file maps the disk to a folder named after the node, e.g. /dev/sda1 to
  // .platform/disks/sda1 under the root; mkdir failures are ignored because an existing folder
  // will do.
  if (folder.empty()) {
    std::string disks = sandboxed("/.platform/disks");
    folder = disks + node.substr(node.rfind('/'));
    ::mkdir(disks.c_str(), 0755);
    ::mkdir(folder.c_str(), 0755);
  }
  char real[PATH_MAX];
  // realpath makes backing match the resolved targets read from /proc/self/fd.
  if (!::realpath(folder.c_str(), real) || !is_directory(real)) {
    error = EINVAL;  // no file system the kernel could read
    return false;
  }
  entry.node = node;
  entry.backing = real;
  // MiB become bytes, e.g. -2 gives -2097152.
  entry.offset_bytes = static_cast<int64_t>(offset_mb) * (int64_t{1} << 20);
  return true;
}

// Files of this process open below a folder (only those open for writing when asked).
bool files_open_below(const std::string& folder, bool writers_only) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return false;
  bool busy = false;
  while (dirent* item = ::readdir(fds)) {
    // Skips the dot entries and the listing's own descriptor.
    if (item->d_name[0] == '.' || std::atoi(item->d_name) == ::dirfd(fds)) continue;
    char link[PATH_MAX];
    std::string fd_path = std::string("/proc/self/fd/") + item->d_name;
    ssize_t n = ::readlink(fd_path.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    std::string target(link, static_cast<size_t>(n));
    // Counts the folder itself or anything below it.
    if (target != folder && target.compare(0, folder.size() + 1, folder + "/") != 0) continue;
    if (writers_only) {
      int flags = ::fcntl(std::atoi(item->d_name), F_GETFL);
      // Read-only descriptors do not count when only writers are asked for.
      if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) continue;
    }
    busy = true;
    break;
  }
  ::closedir(fds);
  return busy;
}

// Returns an errno value or 0: the node must name a folder, the target folder must exist under the
// root, and a target already in the table gives EBUSY.
int add_mount(const std::string& node, const std::string& target, bool read_only) {
  mount_entry entry;
  int error = 0;
  if (!read_node(node, entry, error)) return error;
  if (!is_directory(sandboxed(normalise(target)))) return ENOENT;
  entry.read_only = read_only;
  std::lock_guard<std::mutex> hold(g_table_lock);
  if (g_table.count(normalise(target))) return EBUSY;
  g_table[normalise(target)] = entry;
  return 0;
}

// Names the known flags and appends leftover bits in decimal, e.g. MS_RDONLY | MS_NOSUID gives
// "ro,nosuid" and 0 gives "0".
std::string mount_flags_text(unsigned long flags) {
  static const std::pair<unsigned long, const char*> names[] = {
      {MS_RDONLY, "ro"}, {MS_NOSUID, "nosuid"}, {MS_NODEV, "nodev"}, {MS_NOEXEC, "noexec"}, {MS_REMOUNT, "remount"}};
  std::string text;
  for (const auto& [bit, name] : names) {
    if (!(flags & bit)) continue;
    text += text.empty() ? name : std::string(",") + name;
    flags &= ~bit;
  }
  if (flags) text += (text.empty() ? "" : ",") + std::to_string(flags);
  return text.empty() ? "0" : text;
}

// Same style for unmount flags, e.g. MNT_DETACH gives "detach".
std::string unmount_flags_text(int flags) {
  if (flags == 0) return "0";
  std::string text;
  if (flags & MNT_DETACH) text = "detach";
  if (flags & MNT_FORCE) text += text.empty() ? "force" : ",force";
  int rest = flags & ~(MNT_DETACH | MNT_FORCE);
  if (rest) text += (text.empty() ? "" : ",") + std::to_string(rest);
  return text;
}

// A descriptor of a file below a mounted disk's folder.
bool on_mounted_disk(int fd) {
  char link[PATH_MAX];
  std::string fd_path = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(fd_path.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  std::string target(link, static_cast<size_t>(n));
  std::lock_guard<std::mutex> hold(g_table_lock);
  for (const auto& item : g_table) {
    const std::string& folder = item.second.backing;
    // Only files strictly below a backing folder count.
    if (target.compare(0, folder.size() + 1, folder + "/") == 0) return true;
  }
  return false;
}

int fail_with(int error) {
  errno = error;
  return -1;
}

// "mount -o remount,rw /tmp/disk/" or with ro, on an existing mount.
int remount(const std::string& target, bool read_only) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  auto found = g_table.find(normalise(target));
  if (found == g_table.end()) return mount_failed_status;  // not mounted
  // Only a switch from writable to read-only is refused, and only while a file below the disk is
  // open for writing.
  if (read_only && !found->second.read_only && files_open_below(found->second.backing, true))
    return mount_failed_status;  // busy: a file is open for writing
  found->second.read_only = read_only;
  return 0;
}

std::string answer_button(std::istringstream& args) {
  std::string level;
  // With no argument it reports the level and the reads since the level was set.
  if (!(args >> level)) return "ok " + std::to_string(g_button_level.load()) + " " + std::to_string(g_button_reads.load());
  if (level != "0" && level != "1") return "error: usage: record_button [0|1]";
  set_record_button_level(level == "1");
  return "ok";
}

std::string answer_uevent(std::istringstream& args) {
  std::string action, devpath, extra;
  // The action must be lowercase letters only and the devpath absolute; each extra word must hold
  // '='.
  if (!(args >> action >> devpath) || devpath.empty() || devpath[0] != '/' ||
      action.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos)
    return "error: usage: uevent <action> <devpath> [VAR=value ...]";
  std::vector<std::string> variables;
  while (args >> extra) {
    if (extra.find('=') == std::string::npos) return "error: a variable is VAR=value";
    variables.push_back(extra);
  }
  std::vector<char> datagram = make_uevent(action, devpath, variables);
  return send_uevent_datagram(datagram.data(), datagram.size()) ? "ok" : "error: no hot-plug monitor";
}

}  // namespace

namespace disk_stand_in {

// Maps a path inside a mounted target to its backing folder, e.g. target /tmp/disk backed by
// /x/sda1 turns /tmp/disk/a.ts into /x/sda1/a.ts.
bool resolve(const std::string& system_path, std::string& mapped) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  std::string rest;
  mount_entry* entry = find_entry(system_path, &rest);
  if (!entry) return false;
  mapped = entry->backing + rest;
  return true;
}

void observe_command(const std::string& line, int& status) {
  // Only commands that succeeded change the table; their status can then be replaced by the mount
  // outcome.
  if (status != 0) return;
  std::istringstream words(line);
  std::string program, option, first, second;
  words >> program;
  if (program == "mount" && words >> option >> first && option == "-o" &&
      (first == "remount,rw" || first == "remount,ro") && words >> second) {
    status = remount(second, first == "remount,ro");
  } else if (program == "/tmp/ntfs-3g" && words >> first >> second) {
    // "/tmp/ntfs-3g <node> <target>" adds a writable mount.
    status = add_mount(first, second, false) == 0 ? 0 : ntfs_failed_status;
  }
}

bool control_command(const std::string& command, std::istringstream& args, std::string& answer) {
  if (command == "uevent") {
    answer = answer_uevent(args);
  } else if (command == "uevent_overflow") {
    answer = overflow_uevents() ? "ok" : "error: no hot-plug monitor";
  } else if (command == "record_button") {
    answer = answer_button(args);
  } else if (command == "record_indicator") {
    answer = recording_indicator() ? "ok on" : "ok off";
  } else {
    // Unknown commands return false, leaving answer unset.
    return false;
  }
  return true;
}

}  // namespace disk_stand_in

// A path outside every mount gives 0.
int write_refusal(const std::string& system_path) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  mount_entry* entry = find_entry(system_path);
  if (!entry) return 0;
  // A node file that has gone away means the device vanished, so writes get EIO.
  if (::access(sandboxed(entry->node).c_str(), F_OK) != 0) return EIO;
  return entry->read_only ? EROFS : 0;
}

int mount_device(const std::string& node, const std::string& target, const std::string& type, unsigned long flags) {
  std::string ignored;
  int scripted = scripted_line("mount(2) " + node + " " + target + " " + type + " " + mount_flags_text(flags), ignored);
  // A nonzero scripted result fails the call with that value as errno, before the table is
  // touched.
  if (scripted != 0) return fail_with(scripted);
  int error = add_mount(node, target, (flags & MS_RDONLY) != 0);
  return error ? fail_with(error) : 0;
}

int unmount(const std::string& target, int flags) {
  std::string ignored;
  int scripted = scripted_line("umount(2) " + target + " " + unmount_flags_text(flags), ignored);
  if (scripted != 0) return fail_with(scripted);
  std::lock_guard<std::mutex> hold(g_table_lock);
  auto found = g_table.find(normalise(target));
  if (found == g_table.end()) return fail_with(EINVAL);
  // MNT_DETACH skips the busy check, so open files do not block it.
  if (!(flags & MNT_DETACH) && files_open_below(found->second.backing, false)) return fail_with(EBUSY);
  g_table.erase(found);
  return 0;
}

bool is_mount_point(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_table_lock);
  // Only targets in the table count, whatever the real folder is.
  return g_table.count(normalise(path)) != 0;
}

bool disk_figures(const std::string& path, uint64_t& total_bytes, uint64_t& available_bytes) {
  // statfs reads the real folder the path maps to.
  std::string real = map_path(path);
  struct statfs figures {};
  if (::statfs(real.c_str(), &figures) != 0) return false;
  total_bytes = static_cast<uint64_t>(figures.f_blocks) * static_cast<uint64_t>(figures.f_bsize);
  available_bytes = static_cast<uint64_t>(figures.f_bavail) * static_cast<uint64_t>(figures.f_bsize);
  std::lock_guard<std::mutex> hold(g_table_lock);
  if (mount_entry* entry = find_entry(normalise(path))) {
    // The node's offset as it reads now: a test changes the disk's space by rewriting it.
    mount_entry now;
    int ignored = 0;
    // When the node file cannot be read, the last known offset is kept.
    if (read_node(entry->node, now, ignored)) entry->offset_bytes = now.offset_bytes;
    auto shifted = [offset = entry->offset_bytes](uint64_t bytes) -> uint64_t {
      if (offset >= 0) return bytes + static_cast<uint64_t>(offset);
      const auto less = static_cast<uint64_t>(-offset);
      // A negative offset clamps at 0, e.g. 100 MiB free with -200 MiB reads as 0.
      return less > bytes ? 0 : bytes - less;
    };
    total_bytes = shifted(total_bytes);
    available_bytes = shifted(available_bytes);
  }
  return true;
}

ssize_t write_file(int fd, const void* data, size_t length) {
  int error = g_write_error.load();
  // The injected error applies only to descriptors below a mounted disk.
  if (error != 0 && on_mounted_disk(fd)) {
    errno = error;
    return -1;
  }
  return ::write(fd, data, length);
}

int record_button_level() {
  g_button_reads.fetch_add(1);
  return g_button_level.load();
}

void show_recording_indicator(bool on) { g_indicator.store(on); }

void set_record_button_level(int level) {
  // Any nonzero level is stored as 1, and the read count starts again from 0.
  g_button_level.store(level != 0);
  g_button_reads.store(0);
}

bool recording_indicator() { return g_indicator.load(); }

void set_disk_write_error(int error) { g_write_error.store(error); }

}  // namespace platform
