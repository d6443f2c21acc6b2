/*
 * Drives up to tty_slot_count serial ports, each held in a fixed slot. tty_open first closes
 * whatever the slot held, opens the path non-blocking, applies "115200 raw" through the stty-style
 * option table and starts one reader thread. That thread passes each byte to tty_dispatch_byte,
 * which routes it by the slot's kind to the modem, the user callback or the report parser. Writers
 * share the slot's mutex with open and close, and tty_close ends the reader before it closes the
 * descriptor. The file also keeps the web pages' learning record and starts the remserial bridge
 * after checking its configured speed and port.
 */
#include "device/tty.h"

#include "core/config.h"
#include "core/thread_registry.h"
#include "device/modem.h"
#include "media/input_report_parser.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// How a table row is applied: the four flag kinds pick a termios flag word through flag_word,
// while raw_preset and line_speed are handled directly in set_tty_options.
enum option_kind { control_flag = 0, input_flag = 1, output_flag = 2, local_flag = 3, raw_preset = 4, line_speed = 5 };

// One stty word: `clear` is the mask removed from the flag word and `set` the bits then added. For
// a multi-bit field the mask covers the whole field, so "cs7" clears CSIZE and then sets CS7. For
// line_speed rows `set` holds the Bxxx speed constant.
struct tty_option {
  const char* name;
  option_kind kind;
  tcflag_t clear;
  tcflag_t set;
};

// Looked up in order; the first row with the name wins.
const tty_option option_table[] = {
    {"0", line_speed, 0, B0},
    {"50", line_speed, 0, B50},
    {"75", line_speed, 0, B75},
    {"110", line_speed, 0, B110},
    {"134", line_speed, 0, B134},
    {"150", line_speed, 0, B150},
    {"200", line_speed, 0, B200},
    {"300", line_speed, 0, B300},
    {"600", line_speed, 0, B600},
    {"1200", line_speed, 0, B1200},
    {"1800", line_speed, 0, B1800},
    {"2400", line_speed, 0, B2400},
    {"4800", line_speed, 0, B4800},
    {"9600", line_speed, 0, B9600},
    {"19200", line_speed, 0, B19200},
    {"38400", line_speed, 0, B38400},
    {"57600", line_speed, 0, B57600},
    {"115200", line_speed, 0, B115200},
    {"230400", line_speed, 0, B230400},
    {"cs7", control_flag, CSIZE, CS7},
    {"cs8", control_flag, CSIZE, CS8},
    {"cstopb", control_flag, CSTOPB, CSTOPB},
    {"cread", control_flag, CREAD, CREAD},
    {"parenb", control_flag, PARENB, PARENB},
    {"parodd", control_flag, PARODD, PARODD},
    {"hubcl", control_flag, HUPCL, HUPCL},
    {"clocal", control_flag, CLOCAL, CLOCAL},
    {"ignbrk", input_flag, IGNBRK, IGNBRK},
    {"brkint", input_flag, BRKINT, BRKINT},
    {"ignpar", input_flag, IGNPAR, IGNPAR},
    {"parmrk", input_flag, PARMRK, PARMRK},
    {"inpck", input_flag, INPCK, INPCK},
    {"istrip", input_flag, ISTRIP, ISTRIP},
    {"inlcr", input_flag, INLCR, INLCR},
    {"igncr", input_flag, IGNCR, IGNCR},
    {"icrnl", input_flag, ICRNL, ICRNL},
    {"iuclc", input_flag, IUCLC, IUCLC},
    {"ixon", input_flag, IXON, IXON},
    {"ixany", input_flag, IXANY, IXANY},
    {"ixoff", input_flag, IXOFF, IXOFF},
    {"imaxbel", input_flag, IMAXBEL, IMAXBEL},
    {"opost", output_flag, OPOST, OPOST},
    {"onlcr", output_flag, ONLCR, ONLCR},
    {"ocrnl", output_flag, OCRNL, OCRNL},
    {"onocr", output_flag, ONOCR, ONOCR},
    {"onlret", output_flag, ONLRET, ONLRET},
    {"ofil", output_flag, OFILL, OFILL},
    {"ofdel", output_flag, OFDEL, OFDEL},
    {"nl0", output_flag, NLDLY, NL0},
    {"nl1", output_flag, NLDLY, NL1},
    {"cr0", output_flag, CRDLY, CR0},
    {"cr1", output_flag, CRDLY, CR1},
    {"cr2", output_flag, CRDLY, CR2},
    {"cr3", output_flag, CRDLY, CR3},
    {"tab0", output_flag, TABDLY, TAB0},
    {"tab1", output_flag, TABDLY, TAB1},
    {"tab2", output_flag, TABDLY, TAB2},
    {"tab3", output_flag, TABDLY, TAB3},
    {"bs0", output_flag, BSDLY, BS0},
    {"bs1", output_flag, BSDLY, BS1},
    {"vt0", output_flag, VTDLY, VT0},
    {"vt1", output_flag, VTDLY, VT1},
    {"ff0", output_flag, FFDLY, FF0},
    {"ff1", output_flag, FFDLY, FF1},
    {"isig", local_flag, ISIG, ISIG},
    {"icanon", local_flag, ICANON, ICANON},
    {"xcase", local_flag, XCASE, XCASE},
    {"echo", local_flag, ECHO, ECHO},
    {"echoe", local_flag, ECHOE, ECHOE},
    {"echok", local_flag, ECHOK, ECHOK},
    {"echonl", local_flag, ECHONL, ECHONL},
    {"noflsh", local_flag, NOFLSH, NOFLSH},
    {"tostop", local_flag, TOSTOP, TOSTOP},
    {"echoctl", local_flag, ECHOCTL, ECHOCTL},
    {"echoprt", local_flag, ECHOPRT, ECHOPRT},
    {"echoke", local_flag, ECHOKE, ECHOKE},
    {"flusho", local_flag, FLUSHO, FLUSHO},
    {"pendin", local_flag, PENDIN, PENDIN},
    {"iexten", local_flag, IEXTEN, IEXTEN},
    {"tostop", local_flag, TOSTOP, TOSTOP},
    {"raw", raw_preset, 0, 0},
};
static_assert(sizeof option_table / sizeof option_table[0] == 81, "the option table has 81 rows");

// Linear search by exact name, so for a repeated name only the first row is ever returned; nullptr
// for an unknown word, which callers skip or treat as false.
const tty_option* find_option(const std::string& name) {
  for (const tty_option& row : option_table)
    if (name == row.name) return &row;
  return nullptr;
}

// Reference into the termios flag word for a flag kind; local_flag and every other kind fall to
// c_lflag, so callers pass only the four flag kinds.
tcflag_t& flag_word(termios& attributes, option_kind kind) {
  switch (kind) {
    case control_flag: return attributes.c_cflag;
    case input_flag: return attributes.c_iflag;
    case output_flag: return attributes.c_oflag;
    default: return attributes.c_lflag;
  }
}

constexpr auto write_limit = std::chrono::milliseconds(500);
constexpr auto error_pause = std::chrono::seconds(1);
// The reader wakes at least this often to see a set stopping flag, which bounds how long tty_close
// waits for the join.
constexpr int poll_interval_ms = 200;

// One port: path, fd and kind are guarded by lock; reader runs run_reader until stopping is set;
// pause_lock and pause_wake let tty_close cut short the one-second pause after a read error.
struct tty_slot {
  std::mutex lock;  // fd and path; writers hold it for a whole write
  std::string path;
  int fd = -1;      // -1 while closed
  int kind = 0;
  std::thread reader;
  std::atomic<bool> stopping{false};
  std::mutex pause_lock;
  std::condition_variable pause_wake;
};

// Function-local static, so the slots are built once on first use from whichever thread calls
// first.
std::array<tty_slot, tty_slot_count>& slots() {
  static std::array<tty_slot, tty_slot_count> all;
  return all;
}

// Atomic so set_tty_user_callback can swap the target while a reader thread is dispatching;
// nullptr drops user bytes.
std::atomic<tty_byte_callback> user_callback{nullptr};

// The web pages' learning request, filled by tty_command and guarded by learning_lock.
struct learning_record {
  int32_t index = 0;
  int32_t kind = 0;
  int32_t state = 0;
  int32_t word0 = 0;
  int32_t word1 = 0;
};
std::mutex learning_lock;
learning_record learning;

// Waits up to the pause unless the slot is being closed; false when it is.
bool pause_unless_stopping(tty_slot& slot) {
  std::unique_lock<std::mutex> hold(slot.pause_lock);
  // wait_for with a predicate returns the predicate's value. A set stopping flag therefore yields
  // false at once or on notify, and a full second without it yields true. Checking the flag under
  // pause_lock keeps tty_close's set-then-notify from slipping between the check and the wait.
  return !slot.pause_wake.wait_for(hold, error_pause, [&] { return slot.stopping.load(); });
}

// Hands every byte to the slot's consumer in order; a port that fails (an
// unplugged modem gives EOF or EIO for ever) is read again only after a pause.
void run_reader(tty_slot& slot, int fd, int kind) {
  set_thread_name("tty_read");
  uint8_t bytes[256];
  while (!slot.stopping.load()) {
    pollfd watch{fd, POLLIN, 0};
    // The port is non-blocking, so the reader only ever blocks here, for at most 200 ms at a time.
    int ready = ::poll(&watch, 1, poll_interval_ms);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    // A poll error other than EINTR is treated like a failed read: got becomes -1 and errno is
    // still poll's.
    ssize_t got = ready > 0 ? ::read(fd, bytes, sizeof bytes) : -1;
    if (got > 0) {
      // Bytes are dispatched one by one on this thread, so consumers see them in arrival order and
      // a slow consumer delays the next read.
      for (ssize_t i = 0; i < got; ++i) tty_dispatch_byte(kind, bytes[i]);
      continue;
    }
    // EAGAIN after POLLIN, or an interrupted read, retries at once; EOF (got 0) and other errors
    // fall through to the pause.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Without the pause a port stuck at EOF would spin; a false result means tty_close is waiting
    // to join.
    if (!pause_unless_stopping(slot)) break;
  }
  unregister_thread(0);
}

// Accepts 0 to tty_slot_count - 1, that is 0, 1 or 2.
bool valid_slot(int slot) { return slot >= 0 && slot < tty_slot_count; }

}  // namespace

// Reads the current attributes, applies each whitespace-separated word in order so later words
// override earlier ones, and writes them back once with TCSANOW. For "9600 -parenb cs8": the speed
// row sets both directions, "-parenb" has its dash stripped and only clears PARENB, and "cs8"
// clears CSIZE and then sets CS8.
int set_tty_options(int fd, const std::string& text) {
  termios attributes;
  if (::tcgetattr(fd, &attributes) != 0) return -1;
  std::istringstream words(text);
  std::string token;
  while (words >> token) {
    // operator>> never yields an empty word, so token[0] is in range.
    bool negated = token[0] == '-';
    const tty_option* row = find_option(negated ? token.substr(1) : token);
    if (!row) continue;
    switch (row->kind) {
      // raw clears every input, output and local flag but leaves c_cflag, and makes a read return
      // as soon as one byte is there (VMIN 1, VTIME 0).
      case raw_preset:
        attributes.c_iflag = 0;
        attributes.c_oflag = 0;
        attributes.c_lflag = 0;
        attributes.c_cc[VMIN] = 1;
        attributes.c_cc[VTIME] = 0;
        break;
      case line_speed:
        ::cfsetispeed(&attributes, row->set);
        ::cfsetospeed(&attributes, row->set);
        break;
      default: {
        tcflag_t& word = flag_word(attributes, row->kind);
        word &= ~row->clear;
        // A negated word only clears; for a multi-bit row such as "-cs7" that zeroes the whole
        // CSIZE field.
        if (!negated) word |= row->set;
      }
    }
  }
  // The result reflects tcsetattr only; unknown words never cause -1.
  return ::tcsetattr(fd, TCSANOW, &attributes) == 0 ? 0 : -1;
}

bool is_tty_speed(uint32_t speed) {
  // Example: 57600 becomes "57600" and matches a line_speed row; 100000 matches nothing and gives
  // false.
  const tty_option* row = find_option(std::to_string(speed));
  return row && row->kind == line_speed;
}

int tty_open(int slot_index, const std::string& path, int kind) {
  if (!valid_slot(slot_index)) return -1;
  // Closing first joins any earlier reader of this slot, so a reused slot never has two readers.
  tty_close(slot_index);
  tty_slot& slot = slots()[slot_index];
  // O_NOCTTY: an unplugged modem must not send us SIGHUP as our terminal.
  int fd = platform::open_path(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  {
    // Path and kind are stored even when the open failed; fd then stays -1, so tty_is_open and
    // tty_write treat the slot as closed.
    std::lock_guard<std::mutex> hold(slot.lock);
    slot.path = path;
    slot.kind = kind;
    slot.fd = fd;
  }
  if (fd < 0) {
    printf("open %s failed\n", path.c_str());
    return -1;
  }
  // The result of the settings is not checked; the reader starts either way.
  set_tty_options(fd, "115200 raw");
  // Cleared only after tty_close has joined the old reader, so the new thread does not start with
  // a stale true.
  slot.stopping = false;
  // The reader gets fd and kind by value, so it never takes slot.lock while reading.
  slot.reader = std::thread(run_reader, std::ref(slot), fd, kind);
  return 0;
}

int tty_open_modem() { return tty_open(0, "/dev/ttyUSB0", tty_kind_modem); }

// Installs the empty default callback, so user bytes are dropped until set_tty_user_callback
// installs another.
int tty_open_aux() {
  set_tty_user_callback(&tty_default_callback);
  return tty_open(1, "/dev/ttyAMA2", tty_kind_user);
}

// Shares slot 1 with tty_open_aux: opening either one first closes the other's port and reader.
int tty_open_mcu() { return tty_open(1, "/dev/ttyAMA3", tty_kind_report); }

void tty_close(int slot_index) {
  if (!valid_slot(slot_index)) return;
  tty_slot& slot = slots()[slot_index];
  {
    // stopping is set while pause_lock is held, so a reader between its predicate check and its
    // wait cannot miss the notify.
    std::lock_guard<std::mutex> hold(slot.pause_lock);
    slot.stopping = true;
  }
  slot.pause_wake.notify_all();
  // Join before close: the reader still polls the descriptor, and closing it first could let a new
  // open reuse the number under the running reader. On a never-opened slot the join is skipped and
  // fd stays -1.
  if (slot.reader.joinable()) slot.reader.join();
  std::lock_guard<std::mutex> hold(slot.lock);
  if (slot.fd >= 0) ::close(slot.fd);
  slot.fd = -1;
}

void tty_close_all() {
  for (int slot = 0; slot < tty_slot_count; ++slot) tty_close(slot);
}

bool tty_is_open(int slot_index) {
  if (!valid_slot(slot_index)) return false;
  tty_slot& slot = slots()[slot_index];
  std::lock_guard<std::mutex> hold(slot.lock);
  return slot.fd >= 0;
}

// Unknown kinds drop the byte. The callback is loaded once per byte, so a swap takes effect from
// the next byte.
void tty_dispatch_byte(int kind, uint8_t byte) {
  switch (kind) {
    case tty_kind_modem: modem_on_byte(byte); break;
    case tty_kind_user:
      if (tty_byte_callback callback = user_callback.load()) callback(byte);
      break;
    case tty_kind_report: on_input_report_byte(byte); break;
    default: break;
  }
}

void set_tty_user_callback(tty_byte_callback callback) { user_callback = callback; }

void tty_default_callback(uint8_t) {}

int tty_write(int slot_index, const uint8_t* bytes, int length) {
  if (!valid_slot(slot_index) || !bytes || length <= 0) return 0;
  tty_slot& slot = slots()[slot_index];
  // Holding slot.lock for the whole write keeps two writers' bytes from interleaving and keeps
  // tty_close from closing the fd mid-write. Other writers may wait up to the 500 ms limit.
  std::lock_guard<std::mutex> hold(slot.lock);
  if (slot.fd < 0) return 0;
  // A port that does not drain must not hold the caller (the supervision thread).
  auto deadline = std::chrono::steady_clock::now() + write_limit;
  int written = 0;
  // Example: 100 bytes, where the first write takes 60 and the second returns EAGAIN. The loop
  // polls for POLLOUT with what is left of the 500 ms and writes the last 40 once the port drains.
  // At the deadline it gives up and returns 60.
  while (written < length) {
    ssize_t n = ::write(slot.fd, bytes + written, static_cast<size_t>(length - written));
    if (n > 0) {
      written += static_cast<int>(n);
      continue;
    }
    // Hard errors stop at once; n == 0, EAGAIN and EINTR wait for room until the deadline.
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd watch{slot.fd, POLLOUT, 0};
    ::poll(&watch, 1, static_cast<int>(left.count()));
  }
  if (written < length)
    printf("tty_write %s: %d of %d bytes dropped\n", slot.path.c_str(), length - written, length);
  return written;
}

int tty_write_modem(const uint8_t* bytes, int length) { return tty_write(0, bytes, length); }

int tty_write_aux(const uint8_t* bytes, int length) { return tty_write(1, bytes, length); }

void tty_send_probe() {
  for (uint8_t byte : {uint8_t{0x10}, uint8_t{0x20}, uint8_t{0x30}}) {
    tty_write(1, &byte, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Kind 1 replaces the whole record, so a new index discards any earlier request; other kinds
// change nothing and return 0.
int32_t tty_command(int kind, int index) {
  if (index >= 20) return -1;
  std::lock_guard<std::mutex> hold(learning_lock);
  switch (kind) {
    case 1:
      learning = learning_record{index, 1, 0, 0, 0};
      return 0;
    case 2: return index == learning.index ? learning.state : -1;
    default: return 0;
  }
}

void tty_init() {}

void tty_apply_settings() {}

int start_remserial() {
  uint32_t speed;
  uint32_t port;
  {
    // The config values are copied under its mutex and used after it is released.
    std::lock_guard<std::recursive_mutex> hold(config_mutex());
    speed = config.remserial_baudrate;
    port = config.remserial_tcp_port;
  }
  if (!is_tty_speed(speed)) {
    printf("remserial: speed %u is not a serial line speed, bridge not started\n", speed);
    return -1;
  }
  // Example: a port of 0 or 70000 is refused with a message; 2000 passes.
  if (port < 1 || port > 65535) {
    printf("remserial: port %u is outside 1..65535, bridge not started\n", port);
    return -1;
  }
  // The speed and "raw" travel as one argument, such as "115200 raw"; /dev/ttyAMA1 is a port that
  // none of the tty_open helpers here uses.
  return platform::spawn_argv(
      {"./remserial", "-p", std::to_string(port), "-s", std::to_string(speed) + " raw", "/dev/ttyAMA1"});
}
