/*
 * Runs programs from an argument vector through posix_spawnp, without a shell. exec_argv polls the
 * child with waitpid, can capture its standard output through a non-blocking pipe, and kills it
 * with SIGKILL at a deadline or on cancel. spawn_detached starts a child and leaves a detached
 * thread to reap it. An allowlist of base names, guarded by one mutex, answers exec_allowed, and
 * argv_journal_line renders a command as a quoted, shell-like line for logs.
 */
#include "platform/argv_exec.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

// The child inherits the caller's environment through this array.
extern char** environ;

namespace platform {
namespace {

std::mutex g_allow_lock;

std::set<std::string>& allowlist() {
  // Built on first use; allow_exec_program adds base names to the same set.
  static std::set<std::string> names{"udhcpc", "ifconfig", "route", "ping"};
  return names;
}

std::string base_name(const std::string& path) {
  // "/usr/sbin/route" gives "route"; a path that ends in a slash gives "".
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool needs_quotes(const std::string& arg) {
  // Empty arguments are quoted, so they show as "" and stay visible in the line.
  if (arg.empty()) return true;
  for (char c : arg) {
    if (std::strchr(" \t\n\r\v\f|&;<>()$`\\\"'*?[]#~!{}", c) != nullptr) return true;
  }
  return false;
}

std::string quoted(const std::string& arg) {
  if (!needs_quotes(arg)) return arg;
  std::string out = "\"";
  for (char c : arg) {
    // These four characters keep a special meaning inside double quotes, so each gets a backslash:
    // a$b becomes "a\$b".
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + '"';
}

// Like a C array of pointers into the strings, ending in nullptr.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  // The pointers stay valid only while argv's strings live and are unchanged.
  for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

int start_process(const std::vector<std::string>& argv, int out_fd, pid_t& pid) {
  if (argv.empty() || argv[0].empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe was made with O_CLOEXEC, but the dup2 onto stdout clears that flag on the copy, so
  // the child keeps only its stdout.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  std::vector<char*> args = c_argv(argv);
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    fprintf(stderr, "cannot run %s: %s\n", argv[0].c_str(), strerror(rc));
    return -1;
  }
  return 0;
}

// A child ended by a signal reports -1.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Reads what is there without blocking; false at end of file.
bool drain(int fd, std::string* output) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      if (output) output->append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // True means no more data for now (EAGAIN); false means end of file or a read error, after
    // which the pipe is no longer watched.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

int exec_argv(const std::vector<std::string>& argv, std::string* output, int limit_ms,
              const std::atomic<bool>* cancel) {
  if (output) output->clear();
  int pipe_fds[2] = {-1, -1};
  // A pipe is made only when output is wanted; otherwise the child writes to the caller's stdout.
  if (output && pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  pid_t pid = 0;
  int started = start_process(argv, pipe_fds[1], pid);
  // The parent's write end is closed, so end of file arrives once the child side's last copy
  // closes.
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (started != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return -1;
  }
  // A limit of zero or less puts the deadline at now, so a program still running at the first
  // check is killed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms > 0 ? limit_ms : 0);
  int status = 0;
  bool open_pipe = pipe_fds[0] >= 0;
  int result = -1;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) {
      // A daemon the program left behind may keep the pipe open: take what is there.
      if (open_pipe) drain(pipe_fds[0], output);
      result = done == pid ? exit_status(status) : -1;
      break;
    }
    const bool cancelled = cancel && cancel->load();
    if (cancelled || std::chrono::steady_clock::now() >= deadline) {
      if (cancelled)
        fprintf(stderr, "%s cancelled: killed\n", argv[0].c_str());
      else
        fprintf(stderr, "%s ran past %d ms: killed\n", argv[0].c_str(), limit_ms);
      // After SIGKILL the blocking waitpid reaps the child, and result stays -1.
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (open_pipe) {
      pollfd watch{pipe_fds[0], POLLIN, 0};
      // Waits up to 10 ms for output, then reads what is there. After end of file the loop sleeps
      // 5 ms between checks instead.
      poll(&watch, 1, 10);
      open_pipe = drain(pipe_fds[0], output);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  return result;
}

int spawn_detached(const std::vector<std::string>& argv) {
  pid_t pid = 0;
  if (start_process(argv, -1, pid) != 0) return -1;
  // The thread reaps the child so that it does not stay a zombie; pid is captured by value.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

bool exec_allowed(const std::string& program) {
  std::lock_guard<std::mutex> hold(g_allow_lock);
  return allowlist().count(base_name(program)) != 0;
}

void allow_exec_program(const std::string& name) {
  std::lock_guard<std::mutex> hold(g_allow_lock);
  allowlist().insert(base_name(name));
}

std::string argv_journal_line(const std::vector<std::string>& argv, bool spawned) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    line += quoted(arg);
  }
  return spawned ? line + " &" : line;
}

std::string process_name(int pid) {
  if (pid <= 0) return "";
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  // The first NUL-ended field of cmdline is argv[0]; an unreadable or empty file gives "".
  if (!in || !std::getline(in, first, '\0')) return "";
  return base_name(first);
}

}  // namespace platform
