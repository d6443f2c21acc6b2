// The seam between encoderd and the machine it runs on. Every shell command and
// every absolute system path of the program passes through here; on a PC the
// commands are journaled instead of run and the paths live under a sandbox root.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// Exit status of the process when a reboot was requested on the host build.
constexpr int reboot_exit_status = 86;

// Prepares the platform: on the host, reads ENCODERD_ROOT, refuses "/" and
// creates the sandbox folders and device files. False with a message on error.
bool init(std::string& error);

// True on the PC build, false on the board.
bool is_host();

// The sandbox root ("" on the board).
const std::string& sandbox_root();

// An absolute system path ("/enc/enc.ini") as this build must open it.
// Relative paths and /proc are returned unchanged.
std::string map_path(const std::string& path);

// open(2) and fopen(3) of a system path, mapped and close-on-exec.
int open_path(const std::string& path, int flags, unsigned mode = 0644);
FILE* fopen_path(const std::string& path, const char* mode);

// Runs a shell command line as system(3) would; returns its exit status
// (-1 when it could not run). The host build records it and runs nothing.
int run_command(const std::string& line);

// Runs a shell command line and captures its standard output, as popen(3)
// reading would; returns the exit status.
int run_command_output(const std::string& line, std::string& output);

// Programs run without a shell: argv[0] is looked up on PATH and every argument
// reaches the program as it is, so settings and peer values may be arguments.
// The host build journals "argv joined by blanks" (an empty argument, or one
// holding a blank or shell character, in double quotes with a backslash before
// " \ $ and `) and runs nothing, unless the matching script row's status field
// is "exec" (see argv_journal_line and allow_exec_program).
constexpr int default_argv_limit_ms = 5000;

// Runs the program and waits for it; a program still running after limit_ms,
// or when *cancel becomes true, is killed. Returns its exit status, -1 when it
// could not run, was killed or refused.
int run_argv(const std::vector<std::string>& argv, int limit_ms = default_argv_limit_ms,
             const std::atomic<bool>* cancel = nullptr);

// As run_argv, and captures its standard output.
int run_argv_output(const std::vector<std::string>& argv, std::string& output,
                    int limit_ms = default_argv_limit_ms);

// Starts the program in the background (a shell's trailing "&"); the host journal
// line ends in " &". 0 when it was started, else -1 (or the scripted status).
int spawn_argv(const std::vector<std::string>& argv);

// The host journal's text of an argv (" &" appended for a spawn).
std::string argv_journal_line(const std::vector<std::string>& argv, bool spawned = false);

// Host exec rows run a program for real only inside a network namespace of its
// own and only when its base name is on this list ("udhcpc", "ifconfig", "route",
// "ping" from the start); services that need another program add it here.
void allow_exec_program(const std::string& name);

// Base name of argv[0] from /proc/<pid>/cmdline; "" when there is no such process.
std::string process_name(int pid);

// Real-time clock request: ioctl on the board. On the host the descriptor is the
// sandbox "/dev/hi_rtc" file of seven 32-bit words; a read request fills the
// 28-byte record from it (a short file fails), a set request writes it.
// 0 on success, -1 on failure.
int rtc_request(int fd, unsigned long request, void* record);

// The chip temperature sensor's raw 16-bit reading: ioctl 33 on "/dev/tsensor"
// on the board, the decimal number in <root>/.platform/tsensor on the host.
// False when it cannot be read.
bool read_tsensor(uint16_t& raw);

// Called after the reboot commands were issued: on the host the process ends
// with reboot_exit_status after the given delay; on the board the commands do it.
void schedule_reboot(unsigned delay_seconds);

// Local time follows the zone file "/etc/TZ": the board's C library reads it at
// every conversion; the host build gives the sandbox's file to the C library as
// TZ. Called at start and after the file is written.
void follow_zone_file();

// The 8-byte board identity and the 16-bit device number that comes with it.
// False when the board offers none.
bool board_identity(uint8_t identity[8], uint16_t& device_id);

}  // namespace platform
