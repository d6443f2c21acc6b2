#include "web/chunked_body.h"

#include <cstdint>

namespace {

constexpr size_t longest_size_line = 1024;   // chunk size and extensions
constexpr size_t longest_trailer = 8u << 10;  // all trailer fields
constexpr size_t raw_slack = 64u << 10;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// No control character but HTAB: a bare CR or LF never ends a line here.
bool plain_text(const std::string& text, size_t at, size_t end) {
  for (size_t i = at; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// chunk-size [ chunk-ext ]: hexadecimal digits, then nothing or ';' and the
// extensions (dropped).
bool parse_size_line(const std::string& text, size_t at, size_t end, uint64_t& size) {
  size = 0;
  size_t i = at;
  for (; i < end && hex_value(text[i]) >= 0; ++i) {
    if (size > (UINT64_MAX >> 4)) return false;
    size = size << 4 | static_cast<uint64_t>(hex_value(text[i]));
  }
  if (i == at) return false;
  while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
  return (i == end || text[i] == ';') && plain_text(text, i, end);
}

// The CRLF that ends the line at `at`; npos while it is arriving. `too_long`
// when the line is longer than `longest`, arrived or not.
size_t line_end(const std::string& text, size_t at, size_t longest, bool& too_long) {
  size_t end = text.find("\r\n", at);
  too_long = (end == std::string::npos ? text.size() : end) - at > longest;
  return end;
}

}  // namespace

chunked_body::state chunked_body::read(const std::string& received, size_t max_bytes) {
  bool too_long = false;
  while (trailer_start_ == 0) {
    size_t end = line_end(received, at_, longest_size_line, too_long);
    if (too_long) return state::bad;
    if (end == std::string::npos) return arriving(received, max_bytes);
    uint64_t size = 0;
    if (!parse_size_line(received, at_, end, size)) return state::bad;
    if (size > max_bytes - data_.size()) return state::too_large;
    size_t data_at = end + 2;
    if (size == 0) {
      at_ = trailer_start_ = data_at;
      break;
    }
    if (received.size() < data_at + size + 2) return arriving(received, max_bytes);
    if (received.compare(data_at + size, 2, "\r\n") != 0) return state::bad;
    data_.append(received, data_at, size);
    at_ = data_at + size + 2;
    if (over_raw_limit(at_, max_bytes)) return state::too_large;
  }
  for (;;) {  // trailer fields up to the empty line
    size_t used = at_ - trailer_start_;
    size_t end = line_end(received, at_, used < longest_trailer ? longest_trailer - used : 0, too_long);
    if (too_long) return state::bad;
    if (end == std::string::npos) return arriving(received, max_bytes);
    if (!plain_text(received, at_, end)) return state::bad;
    bool empty = end == at_;
    at_ = end + 2;
    if (empty) return state::complete;
  }
}

// Tiny chunks with long extensions cannot make the raw bytes grow without end.
bool chunked_body::over_raw_limit(size_t end, size_t max_bytes) const {
  return end - start_ > 2 * max_bytes + raw_slack;
}

chunked_body::state chunked_body::arriving(const std::string& received, size_t max_bytes) const {
  return over_raw_limit(received.size(), max_bytes) ? state::too_large : state::arriving;
}
