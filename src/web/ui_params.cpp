/*
 * Implements the parameter conventions declared in ui_params.h: fixed reply and content-type
 * texts, whole-string number parsers built on one digit scanner with an upper limit, UTF-8 and
 * address checks, and the ui_request methods. A ui_request reads each named value from the
 * parameter list it references. Any present value that fails its parser is recorded by refuse
 * instead of being stored. Setters queue closures with change, and finish_changes checks refused()
 * before calling apply, which runs the queue in insertion order and empties it. A refused request
 * can therefore be answered without any queued change taking effect.
 */
#include "web/ui_params.h"

#include "core/utilities.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>

namespace ui {

const char* const reply_succeed = "succeed";
const char* const reply_failed = "failed";
const char* const xml_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
const char* const type_html = "text/html";
const char* const type_xml = "text/xml";
const char* const type_txt = "text/txt";
const char* const secret_placeholder = "********";

// An empty stored secret shows as empty so the page can tell an unset secret from a set one; any
// other value shows the placeholder, never the secret itself.
std::string shown_secret(const std::string& stored) { return stored.empty() ? std::string() : secret_placeholder; }

namespace {

// Digits only, at most `limit`.
bool parse_magnitude(const std::string& text, size_t from, unsigned long long limit, unsigned long long& value) {
  // An empty range (start at or past the end) is no number, so "" and a lone "-" are refused.
  if (from >= text.size()) return false;
  value = 0;
  for (size_t pos = from; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after every digit, so the scan stops as soon as the total passes limit; for
    // parse_u32, "4294967296" fails on its last digit.
    if (value > limit) return false;
  }
  return true;
}

// One octet of the IPv4 pattern: 1 to 3 digits, at most 255.
bool pattern_octet(const std::string& text, int& value) {
  // Three characters at most, so "0255" is refused even though its value fits.
  if (text.empty() || text.size() > 3) return false;
  unsigned long long number = 0;
  if (!parse_magnitude(text, 0, 255, number)) return false;
  value = static_cast<int>(number);
  return true;
}

bool split_ipv4(const std::string& text, int octets[4], std::string pieces[4]) {
  size_t start = 0;
  for (int n = 0; n < 4; ++n) {
    // The first three pieces end at the next '.', and the fourth runs to the end of the text, so
    // "1.2.3.4.5" leaves "4.5" as the last piece and fails on its '.'.
    size_t dot = n < 3 ? text.find('.', start) : text.size();
    if (dot == std::string::npos) return false;
    pieces[n] = text.substr(start, dot - start);
    if (!pattern_octet(pieces[n], octets[n])) return false;
    start = dot + 1;
  }
  return true;
}

}  // namespace

bool parse_u32(const std::string& text, uint32_t& value) {
  unsigned long long number = 0;
  if (!parse_magnitude(text, 0, UINT32_MAX, number)) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

bool parse_s32(const std::string& text, int32_t& value) {
  const bool negative = !text.empty() && text[0] == '-';
  unsigned long long number = 0;
  // A leading '-' allows one more in magnitude: "-2147483648" is accepted, "2147483648" is not.
  if (!parse_magnitude(text, negative ? 1 : 0, negative ? 2147483648ULL : INT32_MAX, number)) return false;
  // Negated in long long so that 2147483648 becomes INT32_MIN without overflowing int32_t.
  value = negative ? static_cast<int32_t>(-static_cast<long long>(number)) : static_cast<int32_t>(number);
  return true;
}

bool valid_text(const std::string& text) {
  for (size_t pos = 0; pos < text.size();) {
    // A length of 0 marks a malformed sequence at pos, which fails the whole text.
    const size_t length = utf8_char_length(text, pos);
    if (length == 0) return false;
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    // Single bytes below 0x20 and DEL are refused, so tabs and line breaks are refused too.
    if (length == 1 && (c < 0x20 || c == 0x7f)) return false;
    // C1 controls, U+0080 to U+009F.
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(text[pos + 1]) < 0xA0) return false;
    pos += length;
  }
  return true;
}

bool matches_ipv4_pattern(const std::string& text) {
  int octets[4];
  std::string pieces[4];
  return split_ipv4(text, octets, pieces);
}

bool canonical_ipv4(const std::string& text, std::string& canonical) {
  int octets[4];
  std::string pieces[4];
  if (!split_ipv4(text, octets, pieces)) return false;
  // Rebuilt from the parsed numbers, which drops leading zeros; split_ipv4 fills the octets before
  // canonical is written, so text and canonical may be the same string.
  canonical = std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
              std::to_string(octets[3]);
  return true;
}

bool is_canonical_ipv4(const std::string& text) {
  std::string canonical;
  return canonical_ipv4(text, canonical) && canonical == text;
}

bool valid_host_name(const std::string& text) {
  // Only the first character is checked against '-' and '.', so a trailing '-' or '.' still
  // passes.
  if (text.empty() || text.size() > 253 || text[0] == '-' || text[0] == '.') return false;
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; });
}

bool digit_id(const std::string& text) {
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

bool plain_file_name(const std::string& text) {
  // ".." is refused anywhere in the name, so "a..b" fails as well as "..".
  return !text.empty() && text.find_first_of("/\\") == std::string::npos && text.find("..") == std::string::npos;
}

bool fix_uri_path(std::string& path) {
  if (path.empty()) return false;
  // "/" alone is refused; any longer path starting with '/' is kept as given.
  if (path[0] == '/') return path.size() > 1;
  path.insert(path.begin(), '/');
  return true;
}

int clamped_selection(const param_list& params, const std::string& name, int high) {
  std::string text;
  if (!get_param(params, name, text)) return 0;
  const bool negative = !text.empty() && text[0] == '-';
  unsigned long long number = 0;
  // A lone '-' or any non-digit gives 0; a digit string too long for the scan still clamps, e.g.
  // with high 3, "99999999999999999999999" gives 3 and "-7" gives 0.
  if (!parse_magnitude(text, negative ? 1 : 0, ULLONG_MAX / 10, number)) {
    // Digits past any range still clamp; anything else is no number.
    if (text.size() > (negative ? 1u : 0u) &&
        std::all_of(text.begin() + (negative ? 1 : 0), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return negative ? 0 : high;
    return 0;
  }
  if (negative) return 0;
  // With high 5: "3" gives 3, "8" gives 5.
  return number > static_cast<unsigned long long>(high) ? high : static_cast<int>(number);
}

bool ui_request::has(const std::string& name) const {
  std::string ignored;
  return get_param(params_, name, ignored);
}

bool ui_request::get_u(const std::string& name, uint32_t& value) {
  std::string text;
  if (!get_param(params_, name, text)) return false;
  if (parse_u32(text, value)) return true;
  // A present value that does not parse is recorded by name; value keeps what it held, since
  // parse_u32 writes only on success.
  refuse(name);
  return false;
}

bool ui_request::get_i(const std::string& name, int32_t& value) {
  std::string text;
  if (!get_param(params_, name, text)) return false;
  if (parse_s32(text, value)) return true;
  refuse(name);
  return false;
}

bool ui_request::get_text(const std::string& name, std::string& value) {
  std::string text;
  if (!get_param(params_, name, text)) return false;
  if (!valid_text(text)) {
    refuse(name);
    return false;
  }
  value = text;
  return true;
}

bool ui_request::get_secret(const std::string& name, std::string& value) {
  std::string text;
  // The placeholder returns false without a refusal, so a page that sends back what it showed
  // keeps the stored secret; other text is read again and checked as by get_text.
  if (!get_param(params_, name, text) || text == secret_placeholder) return false;
  return get_text(name, value);
}

bool ui_request::selection(const std::string& name, int high, int& value) {
  value = 0;
  std::string text;
  // Absent is not an error: value stays 0 and the result is true.
  if (!get_param(params_, name, text)) return true;
  uint32_t number = 0;
  // Signed or negative text fails parse_u32, so "-1" is refused rather than clamped, unlike in
  // clamped_selection.
  if (parse_u32(text, number) && number <= static_cast<uint32_t>(high)) {
    value = static_cast<int>(number);
    return true;
  }
  refuse(name);
  return false;
}

void ui_request::refuse(const std::string& name) {
  // Each name is kept once, in the order it was first refused.
  if (std::find(refused_.begin(), refused_.end(), name) == refused_.end()) refused_.push_back(name);
}

void ui_request::print_refusals() const {
  if (refused_.empty()) return;
  std::string keys;
  // Keys joined with ", ", e.g. "set_sys: refused ip, mac; nothing changed".
  for (const std::string& key : refused_) keys += (keys.empty() ? "" : ", ") + key;
  printf("%s: refused %s; nothing changed\n", handler_, keys.c_str());
}

void ui_request::apply() {
  for (auto& one : changes_) one();
  // Cleared after running, so a second apply() does nothing.
  changes_.clear();
}

}  // namespace ui
