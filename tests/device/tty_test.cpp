/*
 * Tests the serial port layer through pseudo-terminals whose slave ends are linked in place of the
 * device nodes. set_tty_options turns stty-like words into terminal settings. The modem port's
 * reader thread feeds bytes to the modem parser, writes go out to the port, and a hung-up port
 * must neither busy-loop nor hold up tty_close. The file also covers the learning state of
 * tty_command and the start command of the remserial bridge.
 */
#include <gtest/gtest.h>

#include "core/config.h"
#include "device/modem.h"
#include "device/tty.h"
#include "platform/platform.h"
#include "sandbox.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// A pseudo-terminal whose slave the sandbox's device node links to.
struct pty_pair {
  int master = -1;
  int slave = -1;
  std::string slave_path;

  // The master end is set to raw mode so the bytes the test sends and reads pass through it
  // without translation.
  pty_pair() {
    char name[128];
    if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) slave_path = name;
    termios raw;
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
  }
  ~pty_pair() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
  // Replaces the sandbox's device node with a link to the slave, so opening the node opens this
  // terminal.
  void link_as(const std::string& node) const {
    std::string mapped = platform::map_path(node);
    ::unlink(mapped.c_str());
    ASSERT_EQ(::symlink(slave_path.c_str(), mapped.c_str()), 0);
  }
  void send(const std::string& bytes) const { ASSERT_EQ(::write(master, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  // What the device wrote, waiting up to 2 s for `until`.
  std::string received(const std::string& until) const {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      char chunk[256];
      ssize_t n = ::read(master, chunk, sizeof chunk);
      if (n > 0)
        got.append(chunk, static_cast<size_t>(n));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
  }
};

template <typename Condition>
bool wait_for(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

TEST(tty_options, settings_texts_change_the_terminal_as_stty_would) {
  struct row {
    const char* text;
    speed_t speed;
    tcflag_t cflag_set, cflag_clear;
    bool raw;
  } rows[] = {
      {"115200 raw", B115200, 0, 0, true},
      {"9600 -parenb cs8", B9600, CS8, PARENB, false},
      {"-raw -19200", B19200, 0, 0, true},
      {"cstopb parodd", B38400, CSTOPB | PARODD, 0, false},
  };
  for (const row& r : rows) {
    pty_pair port;
    termios before;
    ::tcgetattr(port.slave, &before);
    // The baseline sets parity, echo, canonical mode and 38400 baud, so a cleared flag or an
    // untouched speed shows up in the result; the cstopb parodd row keeps 38400 for that reason.
    before.c_cflag |= PARENB;
    before.c_lflag |= ECHO | ICANON;
    ::cfsetispeed(&before, B38400);
    ::cfsetospeed(&before, B38400);
    ::tcsetattr(port.slave, TCSANOW, &before);
    ASSERT_EQ(set_tty_options(port.slave, r.text), 0) << r.text;
    termios after;
    ::tcgetattr(port.slave, &after);
    EXPECT_EQ(::cfgetispeed(&after), r.speed) << r.text;
    EXPECT_EQ(::cfgetospeed(&after), r.speed) << r.text;
    if (r.cflag_set) {
      EXPECT_EQ(after.c_cflag & r.cflag_set, r.cflag_set) << r.text;
    }
    if (r.cflag_clear) {
      EXPECT_EQ(after.c_cflag & r.cflag_clear, 0u) << r.text;
    }
    if (r.raw) {
      // Raw mode clears every local and input flag and reads return after one byte.
      EXPECT_EQ(after.c_lflag, 0u) << r.text;
      EXPECT_EQ(after.c_iflag, 0u) << r.text;
      EXPECT_EQ(after.c_cc[VMIN], 1) << r.text;
    }
  }
  pty_pair port;
  termios before, after;
  ::tcgetattr(port.slave, &before);
  // An unknown word is accepted and leaves all four flag sets as they were.
  EXPECT_EQ(set_tty_options(port.slave, "fast"), 0);
  ::tcgetattr(port.slave, &after);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_oflag, after.c_oflag);
  EXPECT_EQ(before.c_cflag, after.c_cflag);
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  // An invalid descriptor is refused with -1.
  EXPECT_EQ(set_tty_options(-1, "raw"), -1);
}

TEST(tty_ports, bytes_from_the_port_reach_the_modem_and_writes_reach_the_port) {
  modem_reset_state();
  pty_pair port;
  port.link_as("/dev/ttyUSB0");
  ASSERT_EQ(tty_open_modem(), 0);
  // A ^HCSQ report gives signal 45, and the mode keeps its quotes.
  port.send("\r\n^HCSQ: \"LTE\",45,60,120,20\r\n");
  EXPECT_TRUE(wait_for([] { return modem_get_status().signal == 45; }));
  EXPECT_EQ(modem_get_status().mode, "\"LTE\"");

  const uint8_t at[] = {'A', 'T', '\r', '\n'};
  EXPECT_EQ(tty_write_modem(at, 4), 4);
  EXPECT_EQ(port.received("AT\r\n"), "AT\r\n");
  // Slot 0 is the modem port; once it is closed, writes return 0 bytes.
  tty_close(0);
  EXPECT_FALSE(tty_is_open(0));
  EXPECT_EQ(tty_write_modem(at, 4), 0);
  sandbox::remove("/dev/ttyUSB0");
}

TEST(tty_ports, a_hung_up_port_neither_spins_nor_blocks_the_close) {
  pty_pair port;
  port.link_as("/dev/ttyUSB0");
  ASSERT_EQ(tty_open_modem(), 0);
  ::close(port.master);  // the reader now sees EIO for ever
  port.master = -1;
  // Gives the reader time to meet the hang-up before CPU use is measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // clock() counts the process's CPU time, so the check covers the reader thread too.
  clock_t before = clock();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The reader pauses after errors: far less CPU than a spinning thread.
  EXPECT_LT(static_cast<double>(clock() - before) / CLOCKS_PER_SEC, 0.25);
  auto start = std::chrono::steady_clock::now();
  tty_close(0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  sandbox::remove("/dev/ttyUSB0");
}

TEST(tty_ports, failed_open_leaves_the_slot_closed) {
  sandbox::remove("/dev/ttyAMA2");
  // With the node missing the open fails and slot 1 stays closed, so writes send nothing.
  EXPECT_EQ(tty_open_aux(), -1);
  EXPECT_FALSE(tty_is_open(1));
  const uint8_t byte = 1;
  EXPECT_EQ(tty_write_aux(&byte, 1), 0);
}

TEST(tty_command, learning_state_follows_the_web_requests) {
  struct step {
    int kind, index;
    int32_t expected;
  } steps[] = {{2, 5, -1}, {1, 5, 0}, {2, 5, 0}, {2, 4, -1}, {0, 3, 0}, {1, 20, -1}, {7, 1, 0}};
  for (const step& s : steps) EXPECT_EQ(tty_command(s.kind, s.index), s.expected) << s.kind << "," << s.index;
}

// Speed 9601 is refused, as are ports 0 and 65536; an accepted pair runs the bridge once in the
// background on /dev/ttyAMA1 in raw mode.
TEST(remserial, starts_the_bridge_only_with_a_line_speed_and_a_port) {
  struct row {
    uint32_t speed, port;
    const char* journal;
  } rows[] = {
      {9600, 5150, "./remserial -p 5150 -s \"9600 raw\" /dev/ttyAMA1 &"},
      {9601, 5150, nullptr},
      {115200, 0, nullptr},
      {115200, 65536, nullptr},
  };
  for (const row& r : rows) {
    config.remserial_baudrate = r.speed;
    config.remserial_tcp_port = r.port;
    sandbox::clear_journal();
    EXPECT_EQ(start_remserial(), r.journal ? 0 : -1);
    auto journal = sandbox::journal();
    if (r.journal) {
      ASSERT_EQ(journal.size(), 1u);
      EXPECT_EQ(journal[0], r.journal);
    } else {
      EXPECT_TRUE(journal.empty());
    }
  }
}
