// Board build of the platform seam: system paths as they are, commands run by the shell.
#include "platform/platform.h"
#include "platform/argv_exec.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdlib>

namespace platform {

// The board needs no setup, so init leaves the error text untouched and always reports success.
bool init(std::string&) { return true; }

bool is_host() { return false; }

// The root is empty: board paths are used as given, just as map_path returns its argument
// unchanged.
const std::string& sandbox_root() {
  static const std::string none;
  return none;
}

std::string map_path(const std::string& path) { return path; }

// std::system and pclose give -1 when they cannot run or wait, and a child ended by a signal also
// maps to -1, so callers see either a real exit code or -1.
static int exit_status(int status) {
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_command(const std::string& line) { return exit_status(std::system(line.c_str())); }

int run_command_output(const std::string& line, std::string& output) {
  output.clear();
  // The "e" mode flag opens the pipe close-on-exec, so commands started later do not inherit it.
  FILE* pipe = ::popen(line.c_str(), "re");
  if (!pipe) return -1;
  char chunk[1024];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  return exit_status(::pclose(pipe));
}

int run_argv(const std::vector<std::string>& argv, int limit_ms, const std::atomic<bool>* cancel) {
  return exec_argv(argv, nullptr, limit_ms, cancel);
}

int run_argv_output(const std::vector<std::string>& argv, std::string& output, int limit_ms) {
  return exec_argv(argv, &output, limit_ms);
}

int spawn_argv(const std::vector<std::string>& argv) { return spawn_detached(argv); }

void follow_zone_file() {}

int rtc_request(int fd, unsigned long request, void* record) {
  return ::ioctl(fd, request, record) < 0 ? -1 : 0;
}

bool read_tsensor(uint16_t& raw) {
  // The device is opened on every call and closed before the result is checked, so no descriptor
  // stays open; raw keeps its old value on any failure.
  const int fd = ::open("/dev/tsensor", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  uint16_t value = 0;
  const int result = ::ioctl(fd, 33, &value);
  ::close(fd);
  if (result != 0) return false;
  raw = value;
  return true;
}

void schedule_reboot(unsigned) {}

bool board_identity(uint8_t[8], uint16_t&) { return false; }

}  // namespace platform
