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

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace {

struct modem_port {
  int master = -1;
  int slave = -1;

  explicit modem_port(const char* node) {
    char name[128];
    ::openpty(&master, &slave, name, nullptr, nullptr);
    termios raw;
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
    std::string mapped = platform::map_path(node);
    ::unlink(mapped.c_str());
    ::symlink(name, mapped.c_str());
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~modem_port() {
    ::close(master);
    ::close(slave);
  }
  std::string read_until(const std::string& until, int ms = 2000) {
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
  void send(const std::string& text) { (void)!::write(master, text.data(), text.size()); }
};

int count_lines(const std::vector<std::string>& journal, const std::string& prefix) {
  return static_cast<int>(std::count_if(journal.begin(), journal.end(),
                                        [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

void set_g4(uint32_t enable, const char* apn, const char* user, const char* password) {
  config.g4_enable = enable;
  config.g4_apn = apn;
  config.g4_username = user;
  config.g4_password = password;
  config.g4_auth_type = 2;
}

}  // namespace

TEST(Modem, PresentOnlyWhenTheControlPortOpens) {
  sandbox::remove("/dev/ttyUSB0");
  EXPECT_FALSE(modem_present());
  sandbox::write("/dev/ttyUSB0", "");
  EXPECT_TRUE(modem_present());
  sandbox::remove("/dev/ttyUSB0");
}

TEST(Modem, DialCommandCarriesCredentialsOnlyWhenAllAreSetAndValid) {
  struct row {
    const char* apn;
    const char* user;
    const char* password;
    const char* sent;
  } rows[] = {
      {"cmnet", "u", "p", "AT^NDISDUP=1,1,\"cmnet\",\"u\",\"p\",2\r\n"},
      {"cmnet", "", "p", "AT^NDISDUP=1,1\r\n"},
      {"x\";+CFUN=0;+CGDCONT=1,\"IP\",\"y", "u", "p", "AT^NDISDUP=1,1\r\n"},
      {"cmnet", "u", "a\"b", "AT^NDISDUP=1,1\r\n"},
  };
  modem_port port("/dev/ttyUSB0");
  ASSERT_EQ(tty_open_modem(), 0);
  for (const row& r : rows) {
    set_g4(1, r.apn, r.user, r.password);
    modem_dial();
    EXPECT_EQ(port.read_until("\r\n"), r.sent) << r.apn;
  }
  set_g4(0, "cmnet", "u", "p");
  modem_dial();
  modem_query_signal();
  EXPECT_EQ(port.read_until("\r\n", 200), "");
  tty_close(0);
  sandbox::remove("/dev/ttyUSB0");
}

TEST(Modem, ReplyLinesUpdateTheStateAndADropRedialsOncePerReply) {
  modem_reset_state();
  modem_port port("/dev/ttyUSB0");
  ASSERT_EQ(tty_open_modem(), 0);
  set_g4(1, "", "", "");
  sandbox::clear_journal();

  modem_on_line("^NDISSTATQRY: 1,,,\"IPV4\"");
  int64_t first = modem_get_status().seconds_connected;
  modem_on_line("^NDISSTATQRY: 1,,,\"IPV4\"");
  EXPECT_TRUE(modem_is_connected());
  EXPECT_EQ(modem_get_status().seconds_connected, first);

  modem_on_line("^NDISSTATQRY: 0,,,\"IPV4\"");
  modem_on_line("^NDISSTATQRY: 0,,,\"IPV4\"");
  EXPECT_FALSE(modem_is_connected());
  EXPECT_EQ(modem_get_status().seconds_connected, 0);
  std::string sent = port.read_until("AT^NDISDUP=1,1\r\nAT^NDISDUP=1,1\r\n");
  EXPECT_EQ(sent, "AT^NDISDUP=1,1\r\nAT^NDISDUP=1,1\r\n");
  EXPECT_EQ(count_lines(sandbox::journal(), "udhcpc -i usb0 "), 2);

  modem_on_line("^HCSQ: \"LTE\",45,60,120,20");
  EXPECT_EQ(modem_get_status().mode, "\"LTE\"");
  EXPECT_EQ(modem_get_status().signal, 45);
  modem_on_line("^HCSQ:");  // bare prefix: nothing read past the line
  EXPECT_EQ(modem_get_status().signal, 0);
  modem_on_line("+CME ERROR: 30");
  EXPECT_EQ(modem_get_status().cme_error, 30);

  // A line over 512 bytes is dropped whole; the next one is read.
  for (int i = 0; i < 600; ++i) modem_on_byte('7');
  for (char c : std::string("\r\n+CME ERROR: 12\r\n")) modem_on_byte(static_cast<uint8_t>(c));
  EXPECT_EQ(modem_get_status().cme_error, 12);
  tty_close(0);
  config.g4_enable = 0;
  sandbox::remove("/dev/ttyUSB0");
}

TEST(Modem, ImeiIsTheDigitRunBetweenEchoAndOkAndASilentModemTimesOut) {
  {
    modem_port port("/dev/ttyUSB0");
    std::thread modem([&] {
      if (port.read_until("AT+GSN\r\n").find("AT+GSN") == std::string::npos) return;
      port.send("AT+GSN\r\r\n1234567\r\n866123456789012\r\n\r\nOK\r\n");
    });
    EXPECT_EQ(modem_read_imei(), "866123456789012");
    modem.join();
  }
  modem_port silent("/dev/ttyUSB0");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(modem_read_imei(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  sandbox::remove("/dev/ttyUSB0");
}

TEST(Modem, ApnIsSetForThreeContextsOnlyWhenValid) {
  modem_port port("/dev/ttyUSB2");
  std::thread modem([&] {
    for (int cid = 0; cid < 3; ++cid) {
      port.read_until("\r\n");
      port.send("OK\r\n");
    }
  });
  EXPECT_TRUE(modem_set_apn("cmnet"));
  modem.join();
  EXPECT_FALSE(modem_set_apn("x\";+CFUN=0"));
  EXPECT_EQ(port.read_until("\r\n", 200), "");
  sandbox::remove("/dev/ttyUSB2");
}

TEST(Modem, TrafficCountersAreExactNameAnd64Bit) {
  const std::string dev =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      " usb01: 999 1 0 0 0 0 0 0 888 1 0 0 0 0 0 0\n"
      "  usb0: 5368709120 10 0 0 0 0 0 0 3221225472 20 0 0 0 0 0 0\n";
  uint64_t received = 0, sent = 0;
  ASSERT_TRUE(parse_interface_traffic(dev, "usb0", received, sent));
  EXPECT_EQ(received, 5368709120ull);
  EXPECT_EQ(sent, 3221225472ull);
  EXPECT_FALSE(parse_interface_traffic(dev, "usb", received, sent));
}

TEST(Modem, ValidatorsRefuseWhatBreaksAnAtString) {
  EXPECT_TRUE(is_valid_apn("3gnet.mnc001.mcc460.gprs"));
  EXPECT_FALSE(is_valid_apn(""));
  EXPECT_FALSE(is_valid_apn(std::string(101, 'a')));
  EXPECT_FALSE(is_valid_apn("a;b"));
  EXPECT_TRUE(is_valid_modem_credential("p@ss w0rd!"));
  EXPECT_FALSE(is_valid_modem_credential("a\"b"));
  EXPECT_FALSE(is_valid_modem_credential("a\x01"));
}
