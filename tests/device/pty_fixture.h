// A pseudo-terminal for the serial-port tests: the device opens the slave
// through a sandbox device node linked to it; the test plays the far end on
// the master.
#pragma once

#include "platform/platform.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

struct test_pty {
  int master = -1;
  int slave = -1;
  std::string slave_path;

  test_pty() {
    char name[128];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
    slave_path = name;
    termios raw;
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  explicit test_pty(const std::string& node) : test_pty() { link_as(node); }
  ~test_pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  test_pty(const test_pty&) = delete;
  test_pty& operator=(const test_pty&) = delete;

  // Makes the sandbox's device node ("/dev/ttyUSB0") lead to the slave.
  bool link_as(const std::string& node) const {
    std::string mapped = platform::map_path(node);
    ::unlink(mapped.c_str());
    return ::symlink(slave_path.c_str(), mapped.c_str()) == 0;
  }
  void send(const std::string& bytes) const { (void)!::write(master, bytes.data(), bytes.size()); }
  // What the device wrote, until `until` arrived or the time was up.
  std::string read_until(const std::string& until, int ms = 2000) const {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      char chunk[256];
      ssize_t n = ::read(master, chunk, sizeof chunk);
      if (n > 0)
        got.append(chunk, static_cast<size_t>(n));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
  }
};
