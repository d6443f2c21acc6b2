// The seam between encoderd and the machine it runs on. Every shell command and
// every absolute system path of the program passes through here; on a PC the
// commands are journaled instead of run and the paths live under a sandbox root.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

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

// Called after the reboot commands were issued: on the host the process ends
// with reboot_exit_status after the given delay; on the board the commands do it.
void schedule_reboot(unsigned delay_seconds);

// The 8-byte board identity and the 16-bit device number that comes with it.
// False when the board offers none.
bool board_identity(uint8_t identity[8], uint16_t& device_id);

}  // namespace platform
