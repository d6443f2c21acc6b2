// PC build of the platform seam: a sandbox root for system paths, a journal
// instead of a shell, and a reboot that ends the process.
#include "platform/platform.h"
#include "platform/host/command_script.h"
#include "platform/host/disk_stand_in.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform {
namespace {

std::string g_root;

// Room for the indicator registers at their physical addresses.
constexpr off_t dev_mem_size = 0x13000000;

bool make_dirs(const std::string& path) {
  std::string partial;
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool ensure_file(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && (st.st_size >= size || ftruncate(fd, size) == 0);
  ::close(fd);
  return ok;
}

std::string control_path(const char* name) { return g_root + "/.platform/" + name; }

}  // namespace

bool init(std::string& error) {
  const char* root = std::getenv("ENCODERD_ROOT");
  if (!root || !*root) {
    error = "ENCODERD_ROOT is not set: the PC build needs a sandbox folder";
    return false;
  }
  char resolved[PATH_MAX];
  std::string wanted = root;
  if (!make_dirs(wanted) || !realpath(wanted.c_str(), resolved)) {
    error = "cannot create the sandbox folder " + wanted;
    return false;
  }
  if (std::strcmp(resolved, "/") == 0) {
    error = "ENCODERD_ROOT must not be /";
    return false;
  }
  g_root = resolved;
  for (const char* dir : {"/enc", "/tmp/web", "/dev", "/etc", "/sdcard", "/.platform"}) {
    if (!make_dirs(g_root + dir)) {
      error = "cannot create " + g_root + dir;
      return false;
    }
  }
  if (!ensure_file(g_root + "/dev/mem", dev_mem_size) || !ensure_file(g_root + "/dev/watchdog", 0)) {
    error = "cannot create the device files under " + g_root;
    return false;
  }
  return true;
}

bool is_host() { return true; }

const std::string& sandbox_root() { return g_root; }

std::string map_path(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.compare(0, 6, "/proc/") == 0) return path;
  std::string on_disk;
  if (disk_stand_in::resolve(path, on_disk)) return on_disk;
  return g_root + path;
}

int run_command(const std::string& line) {
  std::string ignored;
  return run_command_output(line, ignored);
}

int scripted_line(const std::string& line, std::string& output) {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  journal_command(control_path("commands.journal"), line);
  return scripted_result(control_path("commands.script"), line, output);
}

int run_command_output(const std::string& line, std::string& output) {
  int status = scripted_line(line, output);
  disk_stand_in::observe_command(line, status);
  return status;
}

void schedule_reboot(unsigned delay_seconds) {
  std::thread([delay_seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(delay_seconds));
    printf("reboot: the emulated device restarts\n");
    fflush(stdout);
    _exit(reboot_exit_status);
  }).detach();
}

bool board_identity(uint8_t identity[8], uint16_t& device_id) {
  // Optional "<16 hex digits> <device number>" so the derivation can be exercised.
  FILE* f = ::fopen(control_path("board_identity").c_str(), "re");
  if (!f) return false;
  char hex[17] = {};
  unsigned number = 0;
  bool ok = fscanf(f, "%16s %u", hex, &number) == 2 && strlen(hex) == 16;
  fclose(f);
  for (int i = 0; ok && i < 8; ++i) {
    unsigned byte = 0;
    ok = sscanf(hex + 2 * i, "%2x", &byte) == 1;
    identity[i] = static_cast<uint8_t>(byte);
  }
  if (ok) device_id = static_cast<uint16_t>(number);
  return ok;
}

}  // namespace platform
