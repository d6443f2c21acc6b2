// Loading, defaults and saving of the settings object.
#include "core/config.h"

#include "core/utilities.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <unordered_map>

// The single settings object shared by the whole program; config_mutex() serialises the multi-step
// work done on it.
app_config config;

// This is a function-local static, so the mutex exists on first use. It is recursive because
// load_config holds it while set_config_defaults, normalize_config and save_config lock it again.
std::recursive_mutex& config_mutex() {
  static std::recursive_mutex lock;
  return lock;
}

namespace {

const char* const enc_dir = "/enc/";
const char* const fallback_mac = "00:08:08:0a:1b:66";

// Optional sign and decimal digits only; false on anything else or overflow.
bool parse_decimal(const std::string& text, bool& negative, unsigned long long& magnitude,
                   unsigned long long limit) {
  // Digits accumulate left to right and are checked against limit after each one, so magnitude
  // stays at most limit*10+9 and cannot wrap. For example, "+42" gives pos 1, then 4, then 42.
  size_t pos = 0;
  negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  // A sign alone, or an empty string, has no digits and is refused.
  if (pos == text.size()) return false;
  magnitude = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    if (magnitude > limit) return false;
  }
  return true;
}

// A '-' gives the value negated modulo 2^32, so "-1" is 4294967295.
bool parse_u32(const std::string& text, uint32_t& value) {
  bool negative;
  unsigned long long magnitude;
  if (!parse_decimal(text, negative, magnitude, UINT32_MAX)) return false;
  // With a '-', only zero passes: "-0" gives 0 and "-5" is refused.
  if (negative && magnitude != 0) return false;  // no wrapping round to a huge number
  value = static_cast<uint32_t>(magnitude);
  return true;
}

bool parse_s32(const std::string& text, int32_t& value) {
  bool negative;
  unsigned long long magnitude;
  // The limit is 2^31 so that "-2147483648" is accepted; the next line refuses the same magnitude
  // when it has no sign.
  if (!parse_decimal(text, negative, magnitude, 2147483648ULL)) return false;
  if (!negative && magnitude > INT32_MAX) return false;
  // The magnitude is negated as a long long, where 2147483648 fits, and only then narrowed, so
  // INT32_MIN comes out without overflowing int32_t.
  value = negative ? static_cast<int32_t>(-static_cast<long long>(magnitude)) : static_cast<int32_t>(magnitude);
  return true;
}

// Applies a non-empty file value to a setting; false (the setting unchanged)
// when the value does not convert to the setting's type.
bool apply_value(const setting_field& field, const std::string& value) {
  // An empty value counts as success, so a key with nothing after its colon keeps its setting and
  // prints no message.
  if (value.empty()) return true;
  // The lambda is instantiated once for each pointer type in the variant; the last branch is the
  // byte list, which accepts any text.
  return std::visit(
      [&value](auto* member) {
        using type = std::remove_pointer_t<decltype(member)>;
        if constexpr (std::is_same_v<type, uint32_t>) {
          return parse_u32(value, *member);
        } else if constexpr (std::is_same_v<type, int32_t>) {
          return parse_s32(value, *member);
        } else if constexpr (std::is_same_v<type, config_text>) {
          return member->set(value);
        } else {
          split_uint_list(value, *member);
          return true;
        }
      },
      field);
}

// A file value for the setting named `key`; one that does not convert is reported.
void apply_file_value(const std::string& key, const setting_field& field, const std::string& value) {
  // The message is printed after the refusal, and by then the member already holds its old value.
  if (!apply_value(field, value)) printf("settings: %s the value does not fit the setting, kept as it was\n", key.c_str());
}

std::string format_value(const setting_field& field) {
  return std::visit(
      [](auto* member) -> std::string {
        using type = std::remove_pointer_t<decltype(member)>;
        if constexpr (std::is_same_v<type, uint32_t> || std::is_same_v<type, int32_t>) {
          // Both integer types print in decimal with their sign, which parse_u32 and parse_s32
          // read back unchanged.
          return std::to_string(*member);
        } else if constexpr (std::is_same_v<type, config_text>) {
          return member->str();
        } else {
          std::string text;
          // Every byte gets a trailing comma, and split_uint_list skips empty pieces, so the saved
          // text reads back as the same bytes.
          join_uint_list(*member, text);
          return text;
        }
      },
      field);
}

bool is_comment(const std::string& line) {
  // Only the first character decides, so an indented ';' does not mark a comment.
  return !line.empty() && (line[0] == ';' || line[0] == '#' || line[0] == '!');
}

// The value after the key on the first non-comment line that begins with it.
bool find_value(const std::vector<std::string>& lines, const std::string& key, std::string& value) {
  for (const auto& line : lines) {
    // This is a prefix match over key.size() characters; a line shorter than the key compares
    // unequal.
    if (is_comment(line) || line.compare(0, key.size(), key) != 0) continue;
    // Everything after the key's colon is the value, including any spaces.
    value = line.substr(key.size());
    return true;
  }
  return false;
}

// Keys end with their only colon, so a line begins with a key exactly when its
// text up to the first colon is that key: one pass finds every key's first line.
std::unordered_map<std::string, size_t> index_lines(const std::vector<std::string>& lines) {
  std::unordered_map<std::string, size_t> first;
  for (size_t n = 0; n < lines.size(); ++n) {
    size_t colon = lines[n].find(':');
    if (colon == std::string::npos || is_comment(lines[n])) continue;
    // emplace keeps the first index for a key, so a later duplicate line is ignored, as in
    // find_value.
    first.emplace(lines[n].substr(0, colon + 1), n);
  }
  return first;
}

std::string key_text(const char* pattern, std::initializer_list<int> indexes) {
  char key[256];
  const int* i = indexes.begin();
  switch (indexes.size()) {
    // With no indexes the pattern is the key verbatim, and any '%' in it is not interpreted.
    case 0: return pattern;
    case 1: snprintf(key, sizeof key, pattern, i[0]); break;
    case 2: snprintf(key, sizeof key, pattern, i[0], i[1]); break;
    // With more than three indexes, only the first three are used. Keys longer than 255 characters
    // are cut off by snprintf.
    default: snprintf(key, sizeof key, pattern, i[0], i[1], i[2]); break;
  }
  return key;
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A call interrupted by a signal before writing anything is retried.
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure; otherwise the loop could spin forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void sync_folder_of(const std::string& mapped_path) {
  // rfind + 1 keeps the trailing slash. With no slash, npos + 1 is 0, the folder is empty and the
  // open fails.
  std::string folder = mapped_path.substr(0, mapped_path.rfind('/') + 1);
  // Syncing the folder makes the rename itself durable, not only the file's contents.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Whole file or nothing: written beside it, flushed, then renamed over it.
// Mode 0600 because the settings hold passwords.
bool replace_file(const std::string& system_path, const std::string& text) {
  const std::string target = platform::map_path(system_path);
  const std::string temporary = target + ".tmp";
  // O_TRUNC empties a temporary file left over from an earlier failed save.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // fchmod is needed because open's mode applies only when it creates the file, and is reduced by
  // the umask.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  // close runs even after an earlier failure, and a failed close also fails the save.
  ok = ::close(fd) == 0 && ok;
  // rename replaces the target in one step on the same file system, so readers see either the old
  // file or the whole new one.
  if (ok && ::rename(temporary.c_str(), target.c_str()) == 0) {
    sync_folder_of(target);
    return true;
  }
  ::unlink(temporary.c_str());
  return false;
}

// Every saved setting but the MAC, in file order, and the MAC line apart.
void format_config(std::string& text, std::string& last_lines) {
  // The 4G settings are written only when the modem was probed present at defaults time.
  const bool with_4g = config.g4_dev_exist == 1;
  visit_settings(config, false, [&](const setting_ref& ref) {
    if ((ref.flags & setting_4g) && !with_4g) return;
    // The MAC line is collected apart so that save_config can append it to one file only.
    std::string& out = (ref.flags & setting_last_line) ? last_lines : text;
    out += ref.key;
    out += format_value(ref.field);
    out += '\n';
  });
}

void reset_run_time_members() {
  for (auto& grp : config.group) {
    grp.signal_present = 1;
    grp.nosig_shown = 0;
    for (auto& st : grp.stream) {
      st.venc_enable = 1;
      st.venc_idle = 0;
      st.venc_width = st.venc_height = st.venc_framerate = 0;
    }
  }
  config.wifi_network_index = 0;
  config.debug_off_stream = 0;
  config.flv_in_use = 0;
  // These members are set with store because other threads read them.
  for (auto* word : {&config.disk_mount, &config.record, &config.recording, &config.exist, &config.unformat,
                     &config.full, &config.slow})
    word->store(0);
  config.is_usb.store(1);
  config.last_split_time = 0;
  config.net_packet_dropped = 0;
  config.net_packet_sent = 0;
}

device_probes g_probes;

void probe_devices() {
  config.wifi_ifname = "wlan0";
  std::string wifi_mac;
  // An unset probe counts as absent, and the Wi-Fi MAC is kept only when mac_text returns
  // non-zero.
  config.wifi_dev_exist = g_probes.mac_text && g_probes.mac_text("wlan0", wifi_mac) ? 1 : 0;
  config.wifi_mac = config.wifi_dev_exist ? wifi_mac : std::string();
  config.g4_ifname = "usb0";
  config.g4_dev_exist = g_probes.modem_present && g_probes.modem_present() ? 1 : 0;
  config.device_id = 0;
  std::string mac;
  // This also sets config.device_id when the board identity is readable, replacing the 0 set just
  // above.
  get_default_mac(mac);
  config.mac = mac;
}

}  // namespace

void set_device_probes(const device_probes& probes) {
  std::lock_guard<std::recursive_mutex> hold(config_mutex());
  g_probes = probes;
}

void get_enc_dir(std::string& dir) { dir = enc_dir; }

bool is_fpga_audio() { return false; }

void get_default_mac(std::string& mac) {
  uint8_t identity[8];
  uint16_t device_id = 0;
  // Without a board identity the fixed MAC is used and device_id keeps its value.
  if (!platform::board_identity(identity, device_id)) {
    mac = fallback_mac;
    return;
  }
  // A zero byte would make a MAC too easily shared between boards.
  uint8_t bytes[6] = {0x00};
  // MAC byte 0 is 0x00 and bytes 1–5 come from identity bytes 3–7. A zero there becomes 16 plus
  // its position, so a zero at identity[5] becomes 21.
  for (int pos = 3; pos < 8; ++pos) bytes[pos - 2] = identity[pos] ? identity[pos] : static_cast<uint8_t>(16 + pos);
  mac = format_mac(bytes);
  config.device_id = device_id;
}

void set_config_defaults() {
  std::lock_guard<std::recursive_mutex> hold(config_mutex());
  reset_run_time_members();
  probe_devices();
  visit_settings(config, true, [](const setting_ref& ref) {
    std::visit(
        [&ref](auto* member) {
          using type = std::remove_pointer_t<decltype(member)>;
          // Byte lists start empty whatever their default text is.
          if constexpr (std::is_same_v<type, std::vector<uint8_t>>) {
            member->clear();
          } else if constexpr (std::is_same_v<type, config_text>) {
            member->set(ref.default_value);
          } else {
            // Numbers go through the file parser. A default that does not parse leaves the member
            // unchanged and prints nothing.
            apply_value(ref.field, ref.default_value);
          }
        },
        ref.field);
  });
}

bool read_config_lines(const std::string& path, std::vector<std::string>& lines) {
  lines.clear();
  FILE* file = platform::fopen_path(path, "rb");
  if (!file) return false;
  std::string data;
  char chunk[65536];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, file)) > 0;) data.append(chunk, n);
  fclose(file);
  // An empty file is treated like a missing one, so every setting keeps its value.
  if (data.empty()) return false;
  for (size_t start = 0; start < data.size();) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    // Only one '\r' directly before the '\n' is dropped.
    size_t stop = (end > start && data[end - 1] == '\r') ? end - 1 : end;
    lines.emplace_back(data, start, stop - start);
    // When the data ends with '\n' the loop stops at data.size(), so no empty last line is added.
    start = end + 1;
  }
  return true;
}

void load_config_file(const std::string& path) {
  std::vector<std::string> lines;
  if (!read_config_lines(path, lines)) return;
  // The index is built before the lock is taken, so scanning the file never holds the settings.
  const auto first = index_lines(lines);
  std::lock_guard<std::recursive_mutex> hold(config_mutex());
  visit_settings(config, false, [&](const setting_ref& ref) {
    auto found = first.find(ref.key);
    // Each key takes the rest of its first line. A found key whose value does not convert is
    // reported and keeps its value.
    if (found != first.end()) apply_file_value(ref.key, ref.field, lines[found->second].substr(ref.key.size()));
  });
}

namespace {
std::atomic<bool> saves_forbidden{false};
}  // namespace

void forbid_config_saves() { saves_forbidden = true; }

bool save_config() {
  std::lock_guard<std::recursive_mutex> hold(config_mutex());
  // Once forbidden, every later save is refused, including the one made by load_config.
  if (saves_forbidden) {
    printf("save config skipped: factory settings restored\n");
    return false;
  }
  std::string text, mac_line;
  format_config(text, mac_line);
  // The results of the two web copies are ignored; only the "/enc/" file decides the return value.
  replace_file("/tmp/web/enc_persistent.ini", text);
  replace_file("/tmp/web/enc.ini", text);
  if (replace_file(std::string(enc_dir) + "enc.ini", text + mac_line)) return true;
  printf("save config failed\n");
  return false;
}

void load_config() {
  std::lock_guard<std::recursive_mutex> hold(config_mutex());
  // Defaults come first so keys absent from both files keep them. enc.ini is loaded after the
  // persistent file, so it wins for keys in both. Normalising runs before the save so the
  // corrected values are written.
  set_config_defaults();
  load_config_file(std::string(enc_dir) + "enc_persistent.ini");
  load_config_file(std::string(enc_dir) + "enc.ini");
  normalize_config();
  save_config();
}

bool get_config_string(const std::vector<std::string>& lines, const char* pattern,
                       std::initializer_list<int> indexes, std::string& value) {
  std::string found;
  if (!find_value(lines, key_text(pattern, indexes), found)) return false;
  // An empty value changes nothing, yet the key still counts as found.
  if (!found.empty()) value = found;
  return true;
}

bool get_config_string(const std::vector<std::string>& lines, const char* pattern,
                       std::initializer_list<int> indexes, config_text& value) {
  std::string found;
  std::string key = key_text(pattern, indexes);
  if (!find_value(lines, key, found)) return false;
  apply_file_value(key, &value, found);
  return true;
}

bool get_config_int(const std::vector<std::string>& lines, const char* pattern,
                    std::initializer_list<int> indexes, uint32_t& value) {
  std::string found;
  std::string key = key_text(pattern, indexes);
  if (!find_value(lines, key, found)) return false;
  apply_file_value(key, &value, found);
  return true;
}

bool get_config_signed(const std::vector<std::string>& lines, const char* pattern,
                       std::initializer_list<int> indexes, int32_t& value) {
  std::string found;
  std::string key = key_text(pattern, indexes);
  if (!find_value(lines, key, found)) return false;
  apply_file_value(key, &value, found);
  return true;
}

void split_uint_list(const std::string& text, std::vector<uint8_t>& bytes) {
  bytes.clear();
  // The loop runs while start <= size so the piece after the last comma is visited; empty pieces
  // fail comma > start.
  for (size_t start = 0; start <= text.size();) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) {
      std::string piece = text.substr(start, comma - start);
      // strtoul stops at the first non-digit and gives 0 when there is none; the cast keeps the
      // low 8 bits, so "300" becomes 44.
      bytes.push_back(static_cast<uint8_t>(strtoul(piece.c_str(), nullptr, 10)));
    }
    start = comma + 1;
  }
}

void join_uint_list(const std::vector<uint8_t>& bytes, std::string& text) {
  text.clear();
  for (uint8_t byte : bytes) text += std::to_string(byte) + ",";
}
