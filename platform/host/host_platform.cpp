// PC build of the platform seam: a sandbox root for system paths, a journal
// instead of a shell, and a reboot that ends the process.
#include "platform/platform.h"
#include "platform/argv_exec.h"
#include "platform/host/command_script.h"
#include "platform/host/disk_stand_in.h"

#include <linux/ioctl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// Resolved sandbox folder, set by init and empty until then; map_path, control_path and every
// device file are built on it.
std::string g_root;

// Room for the indicator registers at their physical addresses.
constexpr off_t dev_mem_size = 0x13000000;

// Creates each prefix of path in turn and accepts folders that already exist. The search starts
// past the leading '/': for "/a/b" it makes "/a", then "/a/b", because substr with npos takes the
// whole path and ends the loop.
bool make_dirs(const std::string& path) {
  std::string partial;
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Opens or creates the file and grows it to at least size bytes; a larger file is never shrunk,
// and size 0 leaves an existing file's contents as they are.
bool ensure_file(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && (st.st_size >= size || ftruncate(fd, size) == 0);
  ::close(fd);
  return ok;
}

// Control files live under "<root>/.platform/", so "commands.script" maps to
// "<root>/.platform/commands.script".
std::string control_path(const char* name) { return g_root + "/.platform/" + name; }

std::mutex g_journal_lock;

// Text of the namespace link, or an empty string when it cannot be read.
std::string net_namespace(const char* link) {
  char target[128] = {};
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Exec rows run real programs only where they cannot touch this machine's network.
bool exec_permitted(const std::vector<std::string>& argv) {
  // An unreadable link or the same namespace as process 1 means the process shares the machine's
  // network, so the row is refused.
  std::string own = net_namespace("/proc/self/ns/net");
  if (own.empty() || own == net_namespace("/proc/1/ns/net")) {
    fprintf(stderr, "exec row refused for %s: not in a network namespace of its own\n", argv[0].c_str());
    return false;
  }
  // The wall clock is not namespaced: nothing may set it from a PC.
  std::string program = argv[0].substr(argv[0].rfind('/') + 1);
  if (program == "date" || program == "ntpd" || !exec_allowed(argv[0])) {
    fprintf(stderr, "exec row refused for %s: not an allowed program\n", argv[0].c_str());
    return false;
  }
  return true;
}

// Absolute arguments go through map_path so a real program sees sandbox paths; options and
// relative arguments pass unchanged.
std::vector<std::string> mapped_argv(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  for (const auto& arg : argv) out.push_back(!arg.empty() && arg[0] == '/' ? map_path(arg) : arg);
  return out;
}

// scripted: status and output come from the script row; exec: the real program runs; refused:
// neither, status -1.
enum class argv_plan { scripted, exec, refused };

// Journals the line and looks its script row up.
argv_plan plan_argv(const std::vector<std::string>& argv, bool spawned, int& status, std::string& output) {
  // Journal append and script lookup share one lock so concurrent callers cannot interleave lines
  // in the journal.
  std::string line = argv_journal_line(argv, spawned);
  std::string field;
  {
    std::lock_guard<std::mutex> hold(g_journal_lock);
    journal_command(control_path("commands.journal"), line);
    // A line with no row behaves as a row with status 0.
    if (!find_script_row(control_path("commands.script"), line, field, output)) field = "0";
  }
  if (field != "exec") {
    // A non-numeric field also gives status 0 through atoi.
    status = std::atoi(field.c_str());
    return argv_plan::scripted;
  }
  output.clear();
  status = -1;
  // argv is checked for emptiness first because exec_permitted reads argv[0].
  return !argv.empty() && exec_permitted(argv) ? argv_plan::exec : argv_plan::refused;
}

}  // namespace

// Needs ENCODERD_ROOT. realpath removes links and ".." before the "/" check, which keeps g_root +
// path from naming the machine's own files. /dev/mem is sized so the indicator registers'
// addresses fall inside the file.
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
  if (!ensure_file(g_root + "/dev/mem", dev_mem_size) || !ensure_file(g_root + "/dev/watchdog", 0) ||
      !ensure_file(g_root + "/dev/hi_rtc", 0)) {
    error = "cannot create the device files under " + g_root;
    return false;
  }
  // Runs last because it reads the zone file under g_root.
  follow_zone_file();
  return true;
}

// glibc does not read /etc/TZ as the board's C library does, and reads TZ only
// when tzset is called: the sandbox's zone file is handed over as TZ.
void follow_zone_file() {
  std::string zone;
  if (FILE* f = ::fopen((g_root + "/etc/TZ").c_str(), "re")) {
    char line[64] = {};
    if (fgets(line, sizeof line, f)) zone = line;
    fclose(f);
  }
  // An empty read erases nothing harmful: find_last_not_of gives npos and npos + 1 is 0.
  zone.erase(zone.find_last_not_of("\r\n") + 1);
  // Without the file the board's library keeps UTC. TZ is set from the start,
  // so a later change replaces its value and never grows the environment
  // while other threads may read it.
  if (zone.empty()) zone = "UTC0";
  const char* current = std::getenv("TZ");
  // An unchanged zone skips setenv and tzset.
  if (current && zone == current) return;
  setenv("TZ", zone.c_str(), 1);
  tzset();
}

bool is_host() { return true; }

const std::string& sandbox_root() { return g_root; }

// Relative paths and /proc/ pass unchanged; a path below a mounted target goes to its disk folder;
// any other path is prefixed, so "/etc/TZ" becomes "<root>/etc/TZ".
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
  std::lock_guard<std::mutex> hold(g_journal_lock);
  journal_command(control_path("commands.journal"), line);
  return scripted_result(control_path("commands.script"), line, output);
}

int run_command_output(const std::string& line, std::string& output) {
  int status = scripted_line(line, output);
  disk_stand_in::observe_command(line, status);
  return status;
}

// A scripted row returns its status without running anything; a refused row returns -1.
int run_argv(const std::vector<std::string>& argv, int limit_ms, const std::atomic<bool>* cancel) {
  std::string ignored;
  int status = 0;
  if (plan_argv(argv, false, status, ignored) != argv_plan::exec) return status;
  return exec_argv(mapped_argv(argv), nullptr, limit_ms, cancel);
}

int run_argv_output(const std::vector<std::string>& argv, std::string& output, int limit_ms) {
  int status = 0;
  if (plan_argv(argv, false, status, output) != argv_plan::exec) return status;
  return exec_argv(mapped_argv(argv), &output, limit_ms);
}

// Same plan as run_argv, but the journal line is marked as spawned and the program is not waited
// for.
int spawn_argv(const std::vector<std::string>& argv) {
  std::string ignored;
  int status = 0;
  if (plan_argv(argv, true, status, ignored) != argv_plan::exec) return status;
  return spawn_detached(mapped_argv(argv));
}

// Emulates the clock ioctls on a plain file. The request's encoded size and direction pick the
// transfer: _IOC_READ fills record from offset 0, _IOC_WRITE stores it there. A zero size, a null
// record or no direction gives -1.
int rtc_request(int fd, unsigned long request, void* record) {
  size_t size = _IOC_SIZE(request);
  if (fd < 0 || !record || size == 0) return -1;
  if (_IOC_DIR(request) & _IOC_READ)
    return ::pread(fd, record, size, 0) == static_cast<ssize_t>(size) ? 0 : -1;
  if (_IOC_DIR(request) & _IOC_WRITE)
    return ::pwrite(fd, record, size, 0) == static_cast<ssize_t>(size) ? 0 : -1;
  return -1;
}

// Decimal text in .platform/tsensor; a missing, empty or non-numeric file, or a value above 65535,
// returns false and leaves raw untouched.
bool read_tsensor(uint16_t& raw) {
  FILE* file = fopen((sandbox_root() + "/.platform/tsensor").c_str(), "rb");
  if (!file) return false;
  char text[16] = {};
  const size_t got = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  char* end = nullptr;
  errno = 0;
  const unsigned long value = strtoul(text, &end, 10);
  if (got == 0 || end == text || errno != 0 || value > 65535) return false;
  raw = static_cast<uint16_t>(value);
  return true;
}

// Returns at once. The detached thread ends the whole process with reboot_exit_status via _exit,
// which skips destructors and atexit handlers.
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
  // Both fields must parse and the hex field must be exactly 16 characters.
  bool ok = fscanf(f, "%16s %u", hex, &number) == 2 && strlen(hex) == 16;
  fclose(f);
  for (int i = 0; ok && i < 8; ++i) {
    unsigned byte = 0;
    // Two hex digits per byte: "0011223344556677 5" gives bytes 0x00 to 0x77 and device 5.
    ok = sscanf(hex + 2 * i, "%2x", &byte) == 1;
    identity[i] = static_cast<uint8_t>(byte);
  }
  // device_id is written only on success and keeps the low 16 bits, so 65537 becomes 1.
  if (ok) device_id = static_cast<uint16_t>(number);
  return ok;
}

}  // namespace platform
