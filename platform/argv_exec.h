// Running programs without a shell, shared by the board and the host's exec rows.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace platform {

// Runs argv (argv[0] looked up on PATH) and waits at most limit_ms; a program
// still running then, or when *cancel becomes true, is killed. Standard output
// goes to *output when given. The exit status, or -1 when it could not start
// or was killed.
int exec_argv(const std::vector<std::string>& argv, std::string* output, int limit_ms,
              const std::atomic<bool>* cancel = nullptr);

// Starts argv without waiting (a helper thread reaps it). 0, or -1 when it could not start.
int spawn_detached(const std::vector<std::string>& argv);

// True when the program's base name is on the exec allowlist.
bool exec_allowed(const std::string& program);

}  // namespace platform
