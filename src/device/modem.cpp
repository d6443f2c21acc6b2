/*
 * Runs a USB cellular modem over AT commands and keeps its last reported status. modem_start reads
 * the IMEI once, writes the APN to three contexts on a separate port, opens the modem port through
 * the tty module, dials and starts DHCP on usb0; later queries go out through that port. Reply
 * bytes handed to modem_on_byte are cut into lines under line_lock. modem_on_line parses link
 * state, signal and errors into atomics, plus the mode text under text_lock, and modem_get_status
 * reads them. A link-state report of 0 redials and restarts DHCP.
 */
#include "device/modem.h"

#include "core/config.h"
#include "device/board_hooks.h"
#include "device/network.h"
#include "device/tty.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace {

constexpr const char* data_interface = "usb0";
constexpr size_t max_line_length = 512;
constexpr int reply_limit_ms = 2000;

std::mutex text_lock;  // mode and IMEI
std::string system_mode;
std::string imei;
bool imei_read = false;
// Latest values parsed from modem replies; modem_on_line writes them and the getters read them
// without a lock.
std::atomic<int32_t> signal_level{0};
std::atomic<int32_t> link_state{0};
std::atomic<int32_t> cme_error{0};
std::atomic<int64_t> connected_since_ms{0};  // monotonic, 0 while down
std::atomic<uint64_t> traffic_received_kib{0};
std::atomic<uint64_t> traffic_sent_kib{0};

std::mutex line_lock;
// The reply line being assembled; line_too_long marks one that passed max_line_length and will be
// dropped at its newline.
std::string line_bytes;
bool line_too_long = false;

int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads bytes for at most the reply limit; hands each to take() until it
// returns false. False when the limit passed or the port failed first.
template <typename Take>
bool read_reply(int fd, Take take) {
  int64_t deadline = monotonic_ms() + reply_limit_ms;
  for (;;) {
    int64_t left = deadline - monotonic_ms();
    if (left <= 0) return false;
    pollfd watch{fd, POLLIN, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(left));
    // A signal interrupting poll retries with the time left; a timeout or poll error ends the read
    // as failed.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    uint8_t byte;
    // One byte at a time, so take() can stop exactly at the byte it wants; a non-blocking port
    // with nothing ready yet goes back to poll.
    ssize_t got = ::read(fd, &byte, 1);
    if (got == 1) {
      if (!take(byte)) return true;
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return false;
  }
}

int attach_port(const char* path) {
  // Non-blocking, so read_reply and write_all bound each step with poll instead of blocking.
  int fd = platform::open_path(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    printf("open %s failed\n", path);
    return -1;
  }
  set_tty_options(fd, "115200 raw");
  return fd;
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  int64_t deadline = monotonic_ms() + reply_limit_ms;
  // Gives up silently after the reply limit or on a hard error, leaving the text partly written.
  while (done < text.size() && monotonic_ms() < deadline) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else {
      pollfd watch{fd, POLLOUT, 0};
      ::poll(&watch, 1, 50);
    }
  }
}

void send_command(const std::string& command) {
  // Goes out through the tty module's modem port, not a port opened here.
  tty_write_modem(reinterpret_cast<const uint8_t*>(command.data()), static_cast<int>(command.size()));
}

bool g4_enabled() {
  std::lock_guard<std::recursive_mutex> hold(config_mutex());
  return config.g4_enable != 0;
}

// The text after a reply's prefix and the blank that follows it.
std::string reply_fields(const std::string& line, size_t prefix_length) {
  // Skips the prefix and one following blank: for "^HCSQ: x,y" with prefix length 6 the fields
  // start at 7, giving "x,y"; a line no longer than that gives "".
  size_t start = prefix_length + 1;
  return start < line.size() ? line.substr(start) : std::string();
}

std::string first_field(const std::string& fields, size_t& next) {
  // For "12,34" this returns "12" and sets next to 3; with no comma it returns the whole text and
  // next is its size.
  size_t comma = fields.find(',');
  next = comma == std::string::npos ? fields.size() : comma + 1;
  return fields.substr(0, comma);
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool modem_present() {
  // O_NOCTTY: probing the port must not make the modem our controlling terminal.
  int fd = platform::open_path("/dev/ttyUSB0", O_RDWR | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool is_valid_apn(const std::string& apn) {
  // The APN goes inside a quoted AT argument; only 1 to 100 letters, digits, '-' and '.' pass.
  if (apn.empty() || apn.size() > 100) return false;
  for (unsigned char c : apn)
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  return true;
}

bool is_valid_modem_credential(const std::string& text) {
  // Printable ASCII without '"', as the value is put between quotes; an empty text passes.
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e || c == '"') return false;
  return true;
}

std::string modem_read_imei() {
  int fd = attach_port("/dev/ttyUSB0");
  if (fd < 0) return std::string();
  write_all(fd, "AT+GSN\r\n");
  std::string digits;
  read_reply(fd, [&](uint8_t byte) {
    // Collects runs of digits: a non-digit after 8 or more digits ends the read, and a shorter run
    // is discarded.
    if (std::isdigit(byte)) {
      digits += static_cast<char>(byte);
      return true;
    }
    if (digits.size() >= 8) return false;
    digits.clear();  // echo and "OK" lines
    return true;
  });
  ::close(fd);
  return digits.size() >= 8 ? digits : std::string();
}

bool modem_set_apn(const std::string& apn) {
  if (!is_valid_apn(apn)) {
    printf("4G: APN refused (letters, digits, '-' and '.' only, at most 100)\n");
    return false;
  }
  // Contexts 0, 1 and 2 each get the APN over a freshly opened port; only the first reply line is
  // waited for and its content is not checked, so true means sent, not accepted.
  for (int cid = 0; cid < 3; ++cid) {
    int fd = attach_port("/dev/ttyUSB2");
    // An open failure returns false even when earlier contexts were already written.
    if (fd < 0) return false;
    std::string command = "AT+CGDCONT=" + std::to_string(cid) + ",\"IP\",\"" + apn + "\"\r\n";
    printf("%s", command.c_str());
    write_all(fd, command);
    read_reply(fd, [](uint8_t byte) { return byte != '\n'; });
    ::close(fd);
  }
  return true;
}

void modem_dial() {
  std::string apn, user, password;
  uint32_t auth_type;
  {
    std::lock_guard<std::recursive_mutex> hold(config_mutex());
    if (config.g4_enable == 0) return;
    apn = config.g4_apn.str();
    user = config.g4_username.str();
    password = config.g4_password.str();
    auth_type = config.g4_auth_type;
  }
  std::string command = "AT^NDISDUP=1,1";
  std::string shown = command;
  // APN, user and password go in only when all three are set and valid; the log line shows *** in
  // place of the password.
  if (!apn.empty() && !user.empty() && !password.empty()) {
    if (is_valid_apn(apn) && is_valid_modem_credential(user) && is_valid_modem_credential(password)) {
      std::string tail = ",\"" + apn + "\",\"" + user + "\",\"";
      command += tail + password + "\"," + std::to_string(auth_type);
      shown += tail + "***\"," + std::to_string(auth_type);
    } else {
      printf("4G: APN or credentials refused, dialling without them\n");
    }
  }
  printf("%s\n", shown.c_str());
  send_command(command + "\r\n");
}

void modem_query_signal() {
  if (g4_enabled()) send_command("AT^HCSQ?\r\n");
}

void modem_query_state() {
  if (g4_enabled()) send_command("AT^NDISSTATQRY?\r\n");
}

void modem_on_byte(uint8_t byte) {
  if (byte == '\r') return;
  std::string line;
  {
    std::lock_guard<std::mutex> hold(line_lock);
    if (byte != '\n') {
      if (line_bytes.size() < max_line_length)
        line_bytes += static_cast<char>(byte);
      else
        line_too_long = true;
      return;
    }
    bool dropped = line_too_long;
    line.swap(line_bytes);
    line_too_long = false;
    // An overlong line is discarded whole rather than parsed truncated.
    if (dropped) {
      printf("4G: reply line over %zu bytes dropped\n", max_line_length);
      return;
    }
  }
  // Parsed after line_lock is released, since a state report can dial and spawn DHCP commands.
  if (!line.empty()) modem_on_line(line);
}

void modem_on_line(const std::string& line) {
  static const char state_prefix[] = "^NDISSTATQRY:";
  static const char signal_prefix[] = "^HCSQ:";
  static const char error_prefix[] = "+CME ERROR:";
  size_t next = 0;
  if (starts_with(line, state_prefix)) {
    std::string fields = reply_fields(line, sizeof state_prefix - 1);
    int32_t state = std::atoi(first_field(fields, next).c_str());
    link_state = state;
    // A state of 0 redials, restarts the DHCP client on usb0 and clears the connected time.
    if (state == 0) {
      modem_dial();
      stop_udhcpc(data_interface);
      start_udhcpc(data_interface);
      connected_since_ms = 0;
      board_show_modem_link(0);
    } else {
      board_show_modem_link(1);
      int64_t zero = 0;
      // Only the first nonzero report after a 0 sets the start time; max with 1 keeps the stored
      // time from ever being 0, the down mark.
      connected_since_ms.compare_exchange_strong(zero, std::max<int64_t>(monotonic_ms(), 1));
    }
  } else if (starts_with(line, signal_prefix)) {
    std::string fields = reply_fields(line, sizeof signal_prefix - 1);
    std::string mode = first_field(fields, next);
    // The mode is the first field as written, quotes included; the level is the second field, 0
    // when absent or not numeric.
    std::string rest = next < fields.size() ? fields.substr(next) : std::string();
    {
      std::lock_guard<std::mutex> hold(text_lock);
      system_mode = mode;
    }
    signal_level = std::atoi(first_field(rest, next).c_str());
  } else if (starts_with(line, error_prefix)) {
    cme_error = std::atoi(reply_fields(line, sizeof error_prefix - 1).c_str());
  }
}

modem_status modem_get_status() {
  modem_status status;
  {
    std::lock_guard<std::mutex> hold(text_lock);
    status.mode = system_mode;
  }
  status.signal = signal_level;
  status.state = link_state;
  status.cme_error = cme_error;
  int64_t since = connected_since_ms;
  // Example: a start at 10000 ms and a current time of 75500 ms give 65 seconds.
  status.seconds_connected = since == 0 ? 0 : (monotonic_ms() - since) / 1000;
  return status;
}

std::string modem_get_imei() {
  std::lock_guard<std::mutex> hold(text_lock);
  return imei;
}

// Exactly 1: other nonzero states count as up for the link display and the connected time, but not
// here.
bool modem_is_connected() { return link_state.load() == 1; }

void modem_reset_state() {
  {
    std::lock_guard<std::mutex> hold(text_lock);
    system_mode.clear();
    imei.clear();
    // Clearing imei_read makes the next modem_start read the IMEI again.
    imei_read = false;
  }
  {
    std::lock_guard<std::mutex> hold(line_lock);
    line_bytes.clear();
    line_too_long = false;
  }
  signal_level = 0;
  link_state = 0;
  cme_error = 0;
  connected_since_ms = 0;
}

void modem_start() {
  board_show_modem_link(0);
  std::string apn;
  {
    std::lock_guard<std::recursive_mutex> hold(config_mutex());
    if (config.g4_dev_exist == 0 || config.g4_enable == 0) return;
    apn = config.g4_apn.str();
  }
  bool first;
  {
    std::lock_guard<std::mutex> hold(text_lock);
    // The flag is set before the read, so the IMEI is read once even when starts overlap; the
    // digits are stored later.
    first = !imei_read;
    imei_read = true;
  }
  if (first) {
    std::string digits = modem_read_imei();
    {
      std::lock_guard<std::mutex> hold(text_lock);
      imei = digits;
    }
    printf("imei:%s\n", digits.c_str());
  }
  if (!apn.empty()) modem_set_apn(apn);
  // The modem port opens before modem_dial, whose command goes out through it.
  tty_open_modem();
  modem_dial();
  run_network_command({"ifconfig", data_interface, "up"});
  start_udhcpc(data_interface);
}

bool parse_interface_traffic(const std::string& proc_net_dev, const std::string& ifname, uint64_t& received,
                             uint64_t& sent) {
  std::istringstream lines(proc_net_dev);
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The name is the text between the leading blanks and the colon and must match in full, so
    // usb0 does not match usb01.
    size_t start = line.find_first_not_of(' ');
    if (start >= colon || line.compare(start, colon - start, ifname) != 0 || colon - start != ifname.size())
      continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t values[9] = {};
    // Nine numbers are needed: the receive bytes come first and the transmit bytes ninth, after
    // the eight receive columns; fewer fails the whole parse.
    for (uint64_t& value : values)
      if (!(fields >> value)) return false;
    received = values[0];
    sent = values[8];
    return true;
  }
  return false;
}

void get_interface_traffic(const std::string& ifname, uint64_t& received_kib, uint64_t& sent_kib) {
  received_kib = 0;
  // Both stay 0 when the file cannot be read or the interface is not listed.
  sent_kib = 0;
  FILE* file = platform::fopen_path("/proc/net/dev", "r");
  if (!file) return;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  fclose(file);
  uint64_t received = 0, sent = 0;
  if (!parse_interface_traffic(text, ifname, received, sent)) return;
  // Bytes to KiB, rounded down: 5000 bytes give 4.
  received_kib = received >> 10;
  sent_kib = sent >> 10;
}

// Caches the counters so modem_get_traffic reads them without touching /proc.
void modem_refresh_traffic() {
  uint64_t received = 0, sent = 0;
  get_interface_traffic(data_interface, received, sent);
  traffic_received_kib = received;
  traffic_sent_kib = sent;
}

void modem_get_traffic(uint64_t& received_kib, uint64_t& sent_kib) {
  received_kib = traffic_received_kib;
  sent_kib = traffic_sent_kib;
}
