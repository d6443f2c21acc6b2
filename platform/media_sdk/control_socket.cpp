// The stand-in's control socket: a Unix stream socket that takes the text
// commands of media_sim.h, one per line, and answers each with "ok" or
// "error: <reason>". One thread serves the listener and every client.
#include "platform/host/disk_stand_in.h"
#include "platform/media_sdk/sdk_state.h"
#include "platform/platform.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace sdk_sim {
namespace {

// Base 0 accepts decimal, 0x hex and 0-prefixed octal, so "0x20" gives 32 and "010" gives 8.
// Trailing text or overflow (errno) fails. An empty string is rejected first, since strtoll would
// consume nothing and leave end at the terminator.
bool parse_number(const std::string& text, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 0);
  return errno == 0 && end && *end == '\0';
}

bool parse_on_off(const std::string& text, bool& on) {
  on = text == "on";
  return text == "on" || text == "off";
}

// Five tokens, e.g. "input 1 1920 1080 30 i": a group below max_groups, each side 32 to 4096 and a
// rate of 1 to 240. "i" marks the input interlaced.
std::string run_input(std::istringstream& in) {
  std::string g, w, h, r, scan;
  long long group, width, height, rate;
  if (!(in >> g >> w >> h >> r >> scan)) return "error: usage: input <group> <width> <height> <rate> <p|i>";
  if (!parse_number(g, group) || group < 0 || group >= max_groups) return "error: bad group";
  bool sizes = parse_number(w, width) && parse_number(h, height) && width >= 32 && height >= 32 && width <= 4096 &&
               height <= 4096;
  if (!sizes) return "error: bad size";
  if (!parse_number(r, rate) || rate < 1 || rate > 240) return "error: bad rate";
  if (scan != "p" && scan != "i") return "error: scan must be p or i";
  media_sim::set_input(int(group), {true, uint32_t(width), uint32_t(height), uint32_t(rate), scan == "i"});
  return "ok";
}

std::string run_switch(std::istringstream& in, bool stall) {
  std::string which, state;
  long long n;
  bool on = false;
  if (!(in >> which >> state) || !parse_on_off(state, on)) return stall ? "error: usage: stall <chn> on|off" : "error: usage: signal <group> on|off";
  if (!parse_number(which, n) || n < 0 || n >= (stall ? max_venc_chn : max_groups)) return stall ? "error: bad channel" : "error: bad group";
  if (stall) media_sim::stall_encoder(int(n), on);
  else media_sim::set_signal(int(n), on);
  return "ok";
}

// The code may be given negative or as an unsigned 32-bit value and is passed on bit for bit as
// int32_t, so 0xFFFFFFFF and -1 name the same code. A missing count leaves 1.
std::string run_fail(std::istringstream& in) {
  std::string function, code_text, count_text;
  long long code, count = 1;
  if (!(in >> function >> code_text)) return "error: usage: fail <function> <code> [count]";
  if (function.compare(0, 7, "HI_MPI_") != 0) return "error: not an SDK function";
  if (!parse_number(code_text, code) || code < INT32_MIN || code > UINT32_MAX) return "error: bad code";
  if (in >> count_text && (!parse_number(count_text, count) || count < 1 || count > 1000000)) return "error: bad count";
  media_sim::fail_call(function, int32_t(uint32_t(code)), int(count));
  return "ok";
}

// Disk commands are answered by platform::disk_stand_in::control_command and returned as they are.
// For the rest, an "ok" becomes an error when tokens remain: "clear now" answers "error:
// unexpected 'now'".
std::string execute(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  std::string answer;
  if (command == "input") answer = run_input(in);
  else if (command == "signal") answer = run_switch(in, false);
  else if (command == "stall") answer = run_switch(in, true);
  else if (command == "fail") answer = run_fail(in);
  else if (command == "clear") media_sim::clear_failures(), answer = "ok";
  else if (platform::disk_stand_in::control_command(command, in, answer)) return answer;
  else return "error: unknown command";
  std::string rest;
  if (answer == "ok" && in >> rest) return "error: unexpected '" + rest + "'";
  return answer;
}

struct client {
  int fd;
  std::string pending;
};

class control_socket {
 public:
  ~control_socket() { stop(); }

  // The zeroed sun_path must keep room for the terminating NUL. A leftover file at the path is
  // unlinked so bind can succeed. path_ is set only after bind, so stop unlinks only a file this
  // object bound.
  bool start(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (wake_fd_ < 0 || listen_fd_ < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    unlink(path.c_str());
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 8) != 0)
      return false;
    path_ = path;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  // The eventfd write wakes the poll in run, which then returns; clients_ is touched here only
  // after the join. A second call finds no thread and all descriptors at -1.
  void stop() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      if (write(wake_fd_, &one, sizeof one) < 0) perror("media sim control");
      thread_.join();
    }
    for (auto& c : clients_) close(c.fd);
    clients_.clear();
    if (listen_fd_ >= 0) close(listen_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    if (!path_.empty()) unlink(path_.c_str());
    listen_fd_ = wake_fd_ = -1;
    path_.clear();
  }

 private:
  // The poll set is rebuilt on each pass: slot 0 is the wake eventfd, slot 1 the listener, then
  // the clients in clients_ order. A wake ends the thread before any pending client data is
  // served.
  void run() {
    for (;;) {
      std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (const auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      // Walks the clients from the back, so erasing one leaves the slots still to be visited in
      // place. New clients are accepted afterwards and polled from the next pass.
      for (size_t i = fds.size(); i-- > 2;) {
        if (fds[i].revents && !serve(clients_[i - 2])) {
          close(clients_[i - 2].fd);
          clients_.erase(clients_.begin() + long(i - 2));
        }
      }
      if (fds[1].revents & POLLIN) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) clients_.push_back({fd, {}});
      }
    }
  }

  // Reads what the client sent and answers every complete line; false when it left.
  static bool serve(client& c) {
    char buf[512];
    ssize_t n = read(c.fd, buf, sizeof buf);
    if (n <= 0) return false;
    c.pending.append(buf, size_t(n));
    // More than 4096 buffered bytes without a newline drops the client.
    if (c.pending.size() > 4096) return false;
    size_t end;
    while ((end = c.pending.find('\n')) != std::string::npos) {
      std::string line = c.pending.substr(0, end);
      c.pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      std::string answer = execute(line) + "\n";
      // MSG_NOSIGNAL turns a departed peer into a failed send instead of SIGPIPE; a short send
      // also drops the client.
      if (send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL) != ssize_t(answer.size())) return false;
    }
    return true;
  }

  std::string path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::vector<client> clients_;
  std::thread thread_;
};

std::mutex g_mutex;
std::unique_ptr<control_socket> g_socket;

}  // namespace

void stop_control_socket_now() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_socket.reset();
}

}  // namespace sdk_sim

namespace media_sim {

bool start_control_socket(const std::string& path) {
  std::lock_guard<std::mutex> lock(sdk_sim::g_mutex);
  // The old socket is stopped first because its stop unlinks its path, which may be the file the
  // new one is about to bind. On failure s cleans up and g_socket stays empty.
  sdk_sim::g_socket.reset();
  auto s = std::make_unique<sdk_sim::control_socket>();
  if (!s->start(platform::map_path(path))) return false;
  sdk_sim::g_socket = std::move(s);
  return true;
}

void stop_control_socket() { sdk_sim::stop_control_socket_now(); }

}  // namespace media_sim
