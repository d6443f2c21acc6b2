/*
 * Takes HTTP-style requests apart and builds the small pieces the servers answer with: the request
 * line, query and form pairs, header fields and their framing, bodies still arriving, URL coding,
 * the Basic and Digest authorization fields, the login check, MD5, SHA-1, Base64 and a file CRC.
 * parse_http_request and parse_http_request_session wrap parse_request and parse_session in a
 * catch, so an allocation failure on a huge request becomes a plain false. Both parsers share
 * match_request_line. Pairs are cut by match_pair, url-decoded and appended to the caller's
 * param_list. The Base64 and CRC tables are built on first use and only read after that, and MD5
 * callers must go through init, then any number of updates, then final.
 */
#include "core/request_helpers.h"

#include "core/config.h"
#include "core/utilities.h"
#include "platform/platform.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

namespace {

// The header block ends at the first CRLF CRLF, and every function here that needs the end of the
// head searches for this text.
const std::string blank_line = "\r\n\r\n";

// Compares name against the text at `at` without regard to case, and returns false instead of
// reading out of range when the text is too short, so callers may probe any offset.
bool same_letters(const std::string& text, size_t at, const std::string& name) {
  if (at + name.size() > text.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != std::tolower(static_cast<unsigned char>(name[i])))
      return false;
  return true;
}

// "METHOD TARGET HTTP/1.x\r\n", header lines (none or more) and a blank line.
// The version digit may also be '|' (the historical pattern's bracket accepted it).
bool match_request_line(const std::string& request, std::string& method, std::string& target) {
  // Example "GET /a?x=1 HTTP/1.1\r\n\r\n": the first space is at 3 and the second at 10, "
  // HTTP/1." fills 10..17, the digit sits at 18 and the CRLF at 19. The blank-line search from 19
  // also finds the request line's own CRLF followed by the empty line. Method and target must both
  // be non-empty.
  size_t first = request.find(' ');
  if (first == std::string::npos || first == 0) return false;
  size_t second = request.find(' ', first + 1);
  if (second == std::string::npos || second == first + 1) return false;
  if (request.compare(second, 8, " HTTP/1.") != 0) return false;
  size_t digit = second + 8;
  // strchr also finds its string's terminating NUL, so a NUL byte at the digit would pass that
  // test; the explicit '\0' comparison rejects it.
  if (digit >= request.size() || std::strchr("01|", request[digit]) == nullptr || request[digit] == '\0')
    return false;
  if (request.compare(digit + 1, 2, "\r\n") != 0) return false;
  if (request.find(blank_line, digit + 1) == std::string::npos) return false;
  // The outputs are written only after the whole line and the blank line check out, so on false,
  // method and target keep what they held.
  method = request.substr(0, first);
  target = request.substr(first + 1, second - first - 1);
  return true;
}

// Only these three are separators; everything else, including '|', spaces and '%', may appear
// inside a name or a value.
bool pair_char(char c) { return c != '=' && c != '?' && c != '&'; }

// name=value at `at` (both non-empty runs of pair characters); the end of the value, or npos.
size_t match_pair(const std::string& text, size_t at, size_t& name_end) {
  // name_end is set on every path, failure included, so collect_form_pairs can jump past a name
  // run it has already scanned. Example "ab=&c": the name run ends at 2 and '=' follows, but the
  // value run is empty, so the result is npos with name_end 2.
  size_t i = at;
  while (i < text.size() && pair_char(text[i])) ++i;
  name_end = i;
  if (i == at || i >= text.size() || text[i] != '=') return std::string::npos;
  size_t j = i + 1;
  while (j < text.size() && pair_char(text[j])) ++j;
  return j == i + 1 ? std::string::npos : j;
}

void add_pair(param_list& params, const std::string& text, size_t at, size_t name_end, size_t end) {
  // Name and value are decoded only after the split, so an encoded '=' or '&' stays part of the
  // name or value.
  params.emplace_back(url_decode(text.substr(at, name_end - at)), url_decode(text.substr(name_end + 1, end - name_end - 1)));
}

// Pairs introduced by '?', '&' or '|', scanned left to right.
void collect_query_pairs(const std::string& target, param_list& params) {
  // Example "/a?x=1&y=2": '/' and 'a' are skipped, '?' at 2 gives x=1 ending at 6, then '&' at 6
  // gives y=2 ending at 9. A failed match moves on by one character only.
  size_t at = 0;
  while (at < target.size()) {
    char c = target[at];
    size_t name_end;
    size_t end = c == '?' || c == '|' || c == '&' ? match_pair(target, at + 1, name_end) : std::string::npos;
    if (end == std::string::npos) {
      ++at;
      continue;
    }
    add_pair(params, target, at + 1, name_end, end);
    // Resuming at the value's end lets the separator there introduce the next pair.
    at = end;
  }
}

// Form pairs anywhere in the body; a failed run is skipped whole, so the scan stays linear.
void collect_form_pairs(const std::string& body, param_list& params) {
  // Example "ab=&c=d": at 0 the match fails with name_end 2, so the scan jumps to 2; '=' and '&'
  // are single steps; at 4, c=d matches and is added. Unlike query pairs, no introducer is needed,
  // so the body's first pair counts.
  size_t at = 0;
  while (at < body.size()) {
    size_t name_end;
    size_t end = pair_char(body[at]) ? match_pair(body, at, name_end) : std::string::npos;
    if (end == std::string::npos) {
      // name_end is past `at` here because body[at] is a pair character, so the loop always
      // advances.
      at = pair_char(body[at]) ? name_end : at + 1;
      continue;
    }
    add_pair(params, body, at, name_end, end);
    at = end;
  }
}

// Also false when the text is shorter than the prefix, since compare then sees fewer characters.
bool starts_with(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

// SOAP clients write their envelope under any prefix, with or without a declaration.
bool soap_body_of_onvif_path(const std::string& path, const std::string& body) {
  // Only bodies on paths under /onvif/ are tested this way; elsewhere the fixed prefixes in
  // parse_request decide.
  if (path.compare(0, 7, "/onvif/") != 0) return false;
  size_t first = body.find_first_not_of(" \t\r\n");
  return first != std::string::npos && body[first] == '<';
}

bool is_secret_name(const std::string& name) {
  // Substring test without regard to case: "WifiKey" lowers to "wifikey", which holds "key", so it
  // counts, as does any name that merely contains one of the words.
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"pass", "pwd", "psk", "key", "secret"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// The target as printed: secrets redacted, and cut so a huge request cannot flood the log.
std::string printable_target(const std::string& target) {
  // The cut comes before redaction, so the work stays bounded. A 5000-character target has its
  // first 1024 characters redacted and printed with "..." after them. A value cut in the middle is
  // still masked when its name survives the cut.
  constexpr size_t longest = 1024;
  std::string shown = redact_target(target.size() > longest ? target.substr(0, longest) : target);
  return target.size() > longest ? shown + "..." : shown;
}

bool parse_request(const std::string& request, std::string& method, std::string& path, param_list& params) {
  std::string target;
  // A line that fails to match clears method, so a malformed request can be told apart from one
  // with an unserved method or an empty path, which keeps its method.
  if (!match_request_line(request, method, target)) {
    method.clear();
    return false;
  }
  if (target.empty()) return false;
  // The path is the target up to the first '?', so "?x=1" gives an empty path and is refused.
  path = target.substr(0, target.find('?'));
  if (path.empty()) return false;
  if (method == "GET") {
    printf("get:%s\n", printable_target(target).c_str());
    // Pairs are appended to whatever params already holds; nothing is cleared.
    collect_query_pairs(target, params);
    return true;
  }
  if (method != "POST") return false;  // only GET and POST are served
  printf("post:%s\n", printable_target(target).c_str());
  // The body is everything after the first blank line, without regard to Content-Length.
  size_t end = request.find(blank_line);
  if (end == std::string::npos) return false;
  std::string body = request.substr(end + blank_line.size());
  // A body that starts with an XML declaration or one of these envelope prefixes, or any markup on
  // an ONVIF path, is kept whole as one "xml" parameter instead of being cut into form pairs.
  if (starts_with(body, "<?xml") || starts_with(body, "<s:Envelope") || starts_with(body, "<env:Envelope") ||
      soap_body_of_onvif_path(path, body))
    params.emplace_back("xml", body);
  else
    collect_form_pairs(body, params);
  return true;
}

bool parse_session(const std::string& request, uint32_t& header_length, uint32_t& content_length,
                   std::string& content_type, std::string& boundary, std::string& session_id) {
  // Once an earlier call has found both lengths, later calls only compare sizes. The sum is taken
  // in 64 bits, so a 100-byte head with a length near UINT32_MAX cannot wrap to a small number.
  // With no or zero Content-Length this shortcut is not taken and the head is parsed again on each
  // call.
  if (header_length && content_length) return request.size() >= uint64_t{header_length} + content_length;
  size_t end = request.find(blank_line);
  if (end == std::string::npos) return false;
  // header_length covers the head and its blank line, so the body starts at this offset.
  header_length = static_cast<uint32_t>(end + blank_line.size());
  // When the request line does not match, the request is handled as a GET, which skips the session
  // id and the Content-Type.
  std::string method = "GET", target;
  std::string matched_method;
  if (match_request_line(request, matched_method, target)) method = matched_method;
  // Only the first letter is tested, so any method beginning with 'G' counts as a GET.
  bool get = method[0] == 'G';
  if (!get && !target.empty()) {
    param_list query;
    collect_query_pairs(target, query);
    std::string id;
    // The session id comes only from the "id" query pair of a non-GET request.
    if (get_param(query, "id", id)) {
      session_id = id;
      printf("session id:%s\n", id.c_str());
    }
  }
  uint32_t length;
  // Without Content-Length the request is complete as soon as its head is, and content_length
  // stays 0.
  if (!get_content_length(request, length)) return true;
  content_length = length;  // a GET's body is framed too, and dropped
  // boundary is filled only when the Content-Type carries "; boundary=".
  if (!get) get_content_type(request, content_type, boundary);
  return request.size() >= uint64_t{header_length} + content_length;
}

// A Content-Length value: a list of digit runs that agree with each other and
// with `digits` (the value of an earlier field, leading zeros dropped).
bool agreeing_length(const std::string& value, std::string& digits) {
  // Example: "10, 010" gives "10" twice and passes; "10, 11" fails; "" or "1a" fails; "000"
  // becomes "0". header_framing_sound passes the same digits string for every field, so
  // "Content-Length: 5" followed by "Content-Length: 6" fails on the second.
  size_t at = 0;
  for (;;) {
    size_t comma = value.find(',', at);
    std::string element = trim_blanks(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (element.empty() || element.find_first_not_of("0123456789") != std::string::npos) return false;
    size_t first = element.find_first_not_of('0');
    element = first == std::string::npos ? "0" : element.substr(first);
    if (!digits.empty() && digits != element) return false;
    digits = element;
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

// Same result for equal texts; the time depends only on the given text's length.
bool same_secret(const std::string& given, const std::string& expected) {
  // A size mismatch starts the difference at 1, and the loop still runs over the whole given text.
  // It cycles through expected with i % size, so it never reads past expected, and an empty
  // expected is compared against zeros.
  unsigned char difference = given.size() != expected.size();
  for (size_t i = 0; i < given.size(); ++i) {
    unsigned char want = expected.empty() ? 0 : static_cast<unsigned char>(expected[i % expected.size()]);
    difference |= static_cast<unsigned char>(given[i]) ^ want;
  }
  return difference == 0;
}

const std::array<unsigned char, 256>& base64_table() {
  // Characters outside the alphabet map to 128, which no six-bit value reaches. '=' maps to 0, so
  // padding adds zero bits. The table is built once, on first use.
  static const std::array<unsigned char, 256> table = [] {
    std::array<unsigned char, 256> t;
    t.fill(128);
    for (int i = 0; i < 26; ++i) {
      t['A' + i] = static_cast<unsigned char>(i);
      t['a' + i] = static_cast<unsigned char>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<unsigned char>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    t['='] = 0;
    return t;
  }();
  return table;
}

const std::array<uint16_t, 256>& crc16_table() {
  // A byte-at-a-time table for a right-shifting CRC-16. Entry i is i run through eight shift
  // steps, so file_crc16 can fold in each byte with one lookup.
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> t;
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t crc = static_cast<uint16_t>(i);
      for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
      t[i] = crc;
    }
    return t;
  }();
  return table;
}

// -1 marks a character that is not hexadecimal, and url_decode tests for it before using the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A linear search; when a name appears more than once, the first pair wins.
bool get_param(const param_list& params, const std::string& name, std::string& value) {
  for (const auto& pair : params) {
    if (pair.first == name) {
      value = pair.second;
      return true;
    }
  }
  return false;
}

// atoi yields 0 for text that is not a number, and the call still returns true.
bool get_param_int(const param_list& params, const std::string& name, int32_t& value) {
  std::string text;
  if (!get_param(params, name, text)) return false;
  value = std::atoi(text.c_str());
  return true;
}

// Likewise, trailing non-digits are ignored, so "12ab" gives 12.
bool get_param_uint(const param_list& params, const std::string& name, uint32_t& value) {
  std::string text;
  if (!get_param(params, name, text)) return false;
  value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
  return true;
}

bool parse_http_request(const std::string& request, std::string& method, std::string& path, param_list& params) {
  try {
    // The catch covers allocation failures from the many string copies, and params may already
    // hold some pairs when false comes back this way.
    return parse_request(request, method, path, params);
  } catch (const std::exception&) {  // out of memory on a huge request: not parsed
    return false;
  }
}

bool parse_http_request_session(const std::string& request, uint32_t& header_length, uint32_t& content_length,
                                std::string& content_type, std::string& boundary, std::string& session_id) {
  try {
    return parse_session(request, header_length, content_length, content_type, boundary, session_id);
  } catch (const std::exception&) {
    return false;
  }
}

param_list query_params(const std::string& target) {
  // A fresh list; '?', '&' and '|' all introduce pairs here too.
  param_list params;
  collect_query_pairs(target, params);
  return params;
}

bool header_framing_sound(const std::string& header) {
  // Example "GET / HTTP/1.1\r\nA: 1\r\n\r\n": the request line is checked only for a bare CR or
  // LF, then "A: 1" is checked as a field, and its CRLF is where the blank line starts, which ends
  // the walk with true.
  size_t end = header.find(blank_line);
  if (end == std::string::npos) return false;
  std::string length;
  for (size_t line = 0;;) {
    size_t line_end = header.find("\r\n", line);
    std::string text = header.substr(line, line_end - line);
    // The line's text excludes its closing CRLF, so any CR or LF left in it stands alone.
    if (text.find_first_of("\r\n") != std::string::npos) return false;  // a bare CR or LF
    if (line != 0) {
      if (text.empty() || text[0] == ' ' || text[0] == '\t') return false;  // folded
      size_t colon = text.find(':');
      if (colon == 0 || colon == std::string::npos) return false;
      std::string name = text.substr(0, colon);
      if (name.find_first_of(" \t") != std::string::npos) return false;
      if (ascii_lower(name) == "content-length" && !agreeing_length(text.substr(colon + 1), length)) return false;
    }
    // line_end never passes end, because end is itself a CRLF and the search stops there at the
    // latest.
    if (line_end >= end) return true;
    line = line_end + 2;
  }
}

// Looks only in the header block (up to the blank line) when there is one, so
// the cost does not grow with a body and a body line is never taken for a field.
bool get_http_header(const std::string& request, const std::string& name, std::string& value) {
  // Each CRLF up to the one that opens the blank line is visited, and the text right after it is
  // tried as a field. The request line has no CRLF before it and is never read as a field.
  size_t block_end = request.find(blank_line);
  size_t limit = block_end == std::string::npos ? request.size() : block_end + 2;
  for (size_t line = request.find("\r\n", 1); line != std::string::npos && line < limit;
       line = request.find("\r\n", line + 2)) {
    size_t at = line + 2;
    // The name must be followed directly by ':', so "Content-Lengthy:" and "Content-Length :" do
    // not match.
    if (!same_letters(request, at, name) || at + name.size() >= request.size() || request[at + name.size()] != ':')
      continue;
    size_t start = at + name.size() + 1;
    // Only one leading space is dropped; any further blanks stay in the value.
    if (start < request.size() && request[start] == ' ') ++start;
    size_t end = request.find("\r\n", start);
    // An empty value, or a field whose CRLF ends the request, is passed over, and the search goes
    // on with later lines.
    if (end == std::string::npos || end == start || end + 2 >= request.size()) continue;
    value = request.substr(start, end - start);
    return true;
  }
  return false;
}

std::string get_authorization(const std::string& request) {
  std::string value;
  // Gives an empty string when there is no Authorization field, the same as for an empty one.
  return get_http_header(request, "Authorization", value) ? value : std::string();
}

bool is_edge_browser(const std::string& request) {
  std::string agent;
  // A substring test on the User-Agent value.
  return get_http_header(request, "User-Agent", agent) && agent.find("Edge") != std::string::npos;
}

bool get_content_length(const std::string& request, uint32_t& length) {
  // length is reset first, so it is 0 whenever no digits lead the value, and the call still
  // returns true because the field exists.
  length = 0;
  std::string text;
  if (!get_http_header(request, "Content-Length", text)) return false;
  size_t i = text.find_first_not_of(" \t");
  uint64_t number = 0;
  // Digits are read after leading blanks, up to the first non-digit. The value saturates instead
  // of wrapping, so "99999999999" gives 4294967295.
  for (; i != std::string::npos && i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    number = number * 10 + static_cast<unsigned>(text[i] - '0');
    if (number > UINT32_MAX) {
      number = UINT32_MAX;
      break;
    }
  }
  length = static_cast<uint32_t>(number);
  return true;
}

bool get_content_type(const std::string& request, std::string& type, std::string& boundary) {
  if (!get_http_header(request, "Content-Type", type)) return false;
  static const std::string marker = "; boundary=";
  // type keeps only what comes before "; boundary=" and boundary gets the rest; with no marker,
  // boundary keeps its old value.
  size_t at = type.find(marker);
  if (at != std::string::npos) {
    boundary = type.substr(at + marker.size());
    type.erase(at);
  }
  return true;
}

bool strip_http_header(std::string& text) {
  // Returns false, leaving the text unchanged, when the head is incomplete.
  size_t end = text.find(blank_line);
  if (end == std::string::npos) return false;
  text.erase(0, end + blank_line.size());
  return true;
}

std::string with_header_field(const std::string& message, const std::string& name, const std::string& field) {
  // Example: "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n\r\nbody" with name "x" and field "X: 2" keeps
  // the request line and Host, drops "X: 1" and gives "...Host: a\r\nX: 2\r\n\r\nbody". Field
  // names are lowered before the comparison, so name must be lower case to match.
  size_t end = message.find(blank_line);
  if (end == std::string::npos) return message;
  size_t line = message.find("\r\n");
  std::string head = message.substr(0, line + 2);
  // Each pass moves line to the next CRLF, and the CRLF at end closes the walk, so the blank line
  // itself is never copied.
  while (line < end) {
    size_t next = message.find("\r\n", line + 2);
    std::string kept = message.substr(line + 2, next - line - 2);
    if (ascii_lower(kept.substr(0, kept.find(':'))) != name) head += kept + "\r\n";
    line = next;
  }
  return head + field + "\r\n\r\n" + message.substr(end + blank_line.size());
}

bool has_http_version(const std::string& message, const char* version) {
  std::string ending = std::string(" ") + version;
  // The version must end the first line after a space; a message without a CRLF gives false.
  size_t line_end = message.find("\r\n");
  return line_end != std::string::npos && line_end >= ending.size() &&
         message.compare(line_end - ending.size(), ending.size(), ending) == 0;
}

std::string trim_blanks(const std::string& text) {
  // An empty or all-blank text gives an empty string.
  size_t first = text.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Looks anywhere in the text, with case.
bool has_basic_auth(const std::string& text) { return text.find("Basic ") != std::string::npos; }

bool split_http_url(const std::string& url, std::string& host, std::string& port, std::string& path) {
  static const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  size_t end = url.find_first_of("/:", scheme.size());
  if (end == std::string::npos) end = url.size();
  if (end == scheme.size()) return false;
  host = url.substr(scheme.size(), end - scheme.size());
  if (end < url.size() && url[end] == ':') ++end;
  size_t digits = end;
  while (digits < url.size() && std::isdigit(static_cast<unsigned char>(url[digits]))) ++digits;
  port = digits == end ? "80" : url.substr(end, digits - end);
  path = digits == url.size() ? "/" : url.substr(digits);
  return true;
}

std::string redact_target(const std::string& target) {
  // Example "/set?user=a&Pass=b" becomes "/set?user=a&Pass=***". Each pair between '&' or '?'
  // separators is tested on its decoded name, and the separators are copied back. A target without
  // '?' is returned as it is.
  size_t query = target.find('?');
  if (query == std::string::npos) return target;
  std::string out = target.substr(0, query + 1);
  // The <= bound lets an empty pair after a final separator be visited; at passes the size once
  // the last pair ends at the target's end.
  for (size_t at = query + 1; at <= target.size();) {
    size_t end = target.find_first_of("&?", at);
    if (end == std::string::npos) end = target.size();
    std::string pair = target.substr(at, end - at);
    size_t equals = pair.find('=');
    if (equals != std::string::npos && is_secret_name(url_decode(pair.substr(0, equals))))
      pair = pair.substr(0, equals + 1) + "***";
    out += pair;
    if (end < target.size()) out += target[end];
    at = end + 1;
  }
  return out;
}

bool check_login(const std::string& user, const std::string& password) {
  // Only the fixed user name is accepted, and the password goes through same_secret against the
  // configured value.
  if (user.empty() || user != "vomut") return false;
  return same_secret(password, config.html_password.str());
}

bool parse_basic_auth(const std::string& value, std::string& user, std::string& password) {
  // The first six characters, where the scheme name stands, are dropped without being checked. An
  // empty or overlong remainder yields false.
  std::string text = value.size() > 6 ? value.substr(6) : std::string();
  if (text.size() > 16383) return false;
  unsigned int size = 0;
  // Trailing zero bytes are trimmed, including those that padding produces. The unique_ptr<[]>
  // releases with delete[], matching base64Decode's new[].
  std::unique_ptr<unsigned char[]> decoded(base64Decode(text.c_str(), &size, 1));
  if (size == 0) return false;
  std::string plain(reinterpret_cast<const char*>(decoded.get()), size);
  size_t colon = plain.find(':');
  // The split is at the first colon, so the password may itself contain colons. The user may be
  // empty, which check_login then rejects.
  if (colon == std::string::npos) return false;
  user = plain.substr(0, colon);
  password = plain.substr(colon + 1);
  return true;
}

std::string digest_param(const std::string& value, const std::string& name) {
  // Example: for `Digest username="u1", uri="/a"` and name "username", the field after the name is
  // `="u1"`. Spaces and quotes are dropped and then the first '=' is removed, leaving u1. A name
  // not preceded by a space or a comma is not found, and the result is empty.
  size_t at = value.find(" " + name);
  if (at == std::string::npos) at = value.find("," + name);
  if (at == std::string::npos) return std::string();
  size_t start = at + 1 + name.size();
  size_t comma = value.find(',', start);
  std::string field = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
  std::string kept;
  for (char c : field)
    if (c != ' ' && c != '"') kept += c;
  size_t equals = kept.find('=');
  if (equals != std::string::npos) kept.erase(equals, 1);
  return kept;
}

bool parse_digest_auth(const std::string& value, std::string& username, std::string& uri, std::string& nc,
                       std::string& cnonce, std::string& qop, std::string& response) {
  // Missing parameters come back empty, and the call returns true regardless.
  username = digest_param(value, "username");
  uri = digest_param(value, "uri");
  nc = digest_param(value, "nc");
  cnonce = digest_param(value, "cnonce");
  qop = digest_param(value, "qop");
  response = digest_param(value, "response");
  return true;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool path_contains(const std::string& text, const std::string& part) {
  // True only when part occurs and "../" appears nowhere in the text.
  return text.find(part) != std::string::npos && text.find("../") == std::string::npos;
}

int url_decode(char* buffer, int length) {
  // The write index never passes the read index, so the bytes are decoded in place. out ends no
  // larger than length, which is why the NUL may need byte length.
  int out = 0;
  for (int i = 0; i < length; ++i) {
    char c = buffer[i];
    if (c == '+') {
      buffer[out++] = ' ';
    } else if (c == '%' && i + 2 < length && hex_value(buffer[i + 1]) >= 0 && hex_value(buffer[i + 2]) >= 0) {
      buffer[out++] = static_cast<char>(hex_value(buffer[i + 1]) * 16 + hex_value(buffer[i + 2]));
      i += 2;
    } else {
      buffer[out++] = c;
    }
  }
  buffer[out] = '\0';
  return out;
}

std::string url_decode(const std::string& text) {
  // The extra NUL byte gives the in-place form the length + 1 bytes it writes into.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  int length = url_decode(buffer.data(), static_cast<int>(text.size()));
  return std::string(buffer.data(), static_cast<size_t>(length));
}

char* url_encode(const unsigned char* bytes, int length, int* result_length) {
  static const char digits[] = "0123456789ABCDEF";
  if (length < 0) length = 0;
  // Three bytes per input byte plus one cover the worst case, where every byte becomes %XX, and
  // the zero fill leaves the text terminated. A space becomes '+', '/' becomes "%2F", and letters,
  // digits, '-', '.' and '_' stay as they are.
  auto* out = static_cast<char*>(std::calloc(3 * static_cast<size_t>(length) + 1, 1));
  if (!out) return nullptr;
  int n = 0;
  for (int i = 0; i < length; ++i) {
    unsigned char c = bytes[i];
    if (c == ' ') {
      out[n++] = '+';
    } else if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out[n++] = static_cast<char>(c);
    } else {
      out[n++] = '%';
      out[n++] = digits[c >> 4];
      out[n++] = digits[c & 15];
    }
  }
  if (result_length) *result_length = n;
  return out;
}

bool file_crc16(const std::string& path, std::string& text) {
  // The deleter closes the file on every return path.
  std::unique_ptr<FILE, int (*)(FILE*)> file(platform::fopen_path(path, "rb"), &std::fclose);
  if (!file) return false;
  const auto& table = crc16_table();
  // Reads in 204800-byte chunks. A short read, at end of file or on an error, ends the loop after
  // its bytes are folded in. An empty file gives "0".
  std::vector<unsigned char> chunk(204800);
  uint16_t crc = 0;
  for (;;) {
    size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
    for (size_t i = 0; i < got; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ chunk[i]) & 0xFF]);
    if (got < chunk.size()) break;
  }
  text = std::to_string(crc);
  return true;
}

// ---- MD5 (RFC 1321) ----

namespace {

// The per-step additive constants, indexed by the step number 0..63 in md5_transform.
const uint32_t md5_sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Rotation amounts, with the row chosen by the round and the column by the step mod 4.
const int md5_shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Every call shown passes an amount from 1 to 30.
uint32_t rotate_left(uint32_t x, int n) { return x << n | x >> (32 - n); }

// Little-endian: the low byte of each word is written first.
void encode_words(uint8_t* out, const uint32_t* words, size_t count) {
  for (size_t i = 0; i < count; ++i)
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
}

}  // namespace

void md5_init(md5_context& context) {
  // count holds the message length in bits across two words, and buffer holds the partial block
  // not yet transformed.
  context.count[0] = context.count[1] = 0;
  context.state[0] = 0x67452301;
  context.state[1] = 0xefcdab89;
  context.state[2] = 0x98badcfe;
  context.state[3] = 0x10325476;
  std::memset(context.buffer, 0, sizeof context.buffer);
}

void md5_transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t m[16];
  // Words are loaded little-endian. Each round has its own mixing function and message order: at
  // step 17, g is (5*17+1)%16 = 6; at step 33 it is (3*33+5)%16 = 8; at step 50 it is (7*50)%16 =
  // 14.
  for (int i = 0; i < 16; ++i)
    m[i] = block[i * 4] | block[i * 4 + 1] << 8 | block[i * 4 + 2] << 16 | static_cast<uint32_t>(block[i * 4 + 3]) << 24;
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    int round = i / 16;
    if (round == 0) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (round == 1) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (round == 2) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t next = b + rotate_left(a + f + md5_sines[i] + m[g], md5_shifts[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // The block's result is added to the prior state, so transforms chain from block to block.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void md5_update(md5_context& context, const uint8_t* input, size_t length) {
  // The number of bytes already buffered: the byte count so far, mod 64.
  size_t index = (context.count[0] >> 3) & 0x3F;
  // The bit count is summed in 64 bits and split back, so a carry reaches the high word.
  uint64_t bits = (static_cast<uint64_t>(context.count[1]) << 32 | context.count[0]) + (static_cast<uint64_t>(length) << 3);
  context.count[0] = static_cast<uint32_t>(bits);
  context.count[1] = static_cast<uint32_t>(bits >> 32);
  // Example: with 10 bytes buffered and 100 new, part is 54. Those 54 bytes fill the buffer, which
  // is transformed; no full 64-byte block remains, since 54 + 63 is not below 100; the last 46
  // bytes go to the buffer start.
  size_t part = 64 - index;
  size_t i = 0;
  if (length >= part) {
    std::memcpy(&context.buffer[index], input, part);
    md5_transform(context.state, context.buffer);
    for (i = part; i + 63 < length; i += 64) md5_transform(context.state, &input[i]);
    index = 0;
  }
  if (length > i) std::memcpy(&context.buffer[index], &input[i], length - i);
}

void md5_final(uint8_t digest[16], md5_context& context) {
  static const uint8_t padding[64] = {0x80};
  uint8_t bits[8];
  // The length is encoded before padding, because padding passes through md5_update and raises
  // count.
  encode_words(bits, context.count, 2);
  size_t index = (context.count[0] >> 3) & 0x3F;
  // Pads to 56 mod 64 so that the 8 length bytes end a block: index 50 gets 6 bytes, and index 60
  // gets 60, reaching 120.
  md5_update(context, padding, index < 56 ? 56 - index : 120 - index);
  md5_update(context, bits, 8);
  encode_words(digest, context.state, 4);
  // The context is wiped, so md5_init is needed before it is used again.
  std::memset(&context, 0, sizeof context);
}

std::string md5_hex(const std::string& text) {
  md5_context context;
  md5_init(context);
  md5_update(context, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  uint8_t digest[16];
  md5_final(digest, context);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : digest) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

// ---- SHA-1 ----

namespace {

void sha1_block(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[80];
  // Words are loaded big-endian, unlike MD5, and expanded to 80 schedule words.
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 | uint32_t{block[4 * i + 2]} << 8 |
           block[4 * i + 3];
  for (int i = 16; i < 80; ++i) w[i] = rotate_left(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  // Four stages of 20 steps, each with its own function and constant.
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t next = rotate_left(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotate_left(b, 30);
    b = a;
    a = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

std::string sha1_digest(const std::string& text) {
  uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string message = text;
  // Example: a 3-byte text plus the 0x80 byte is 4 bytes, zero-padded to 56, and 8 length bytes
  // make one 64-byte block; a 56-byte text needs two blocks.
  uint64_t bits = uint64_t{text.size()} * 8;
  message += static_cast<char>(0x80);
  while (message.size() % 64 != 56) message += '\0';
  for (int shift = 56; shift >= 0; shift -= 8) message += static_cast<char>(bits >> shift & 0xFF);
  for (size_t at = 0; at < message.size(); at += 64) sha1_block(state, reinterpret_cast<const uint8_t*>(&message[at]));
  // The result is raw bytes, not hex: 20 bytes, with each word's high byte first.
  std::string digest;
  for (uint32_t word : state)
    for (int shift = 24; shift >= 0; shift -= 8) digest += static_cast<char>(word >> shift & 0xFF);
  return digest;
}

bool base64_decode_exact(const std::string& text, std::string& bytes) {
  bytes.clear();
  // Only whole groups of four are accepted, so unpadded input of any other length fails.
  if (text.size() % 4 != 0) return false;
  const auto& table = base64_table();
  for (size_t j = 0; j < text.size(); j += 4) {
    bool last = j + 4 == text.size();
    int padding = 0;
    uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[j + k];
      if (c == '=') {
        // '=' is allowed only in the last group, in its third or fourth place, and shifting by 6
        // keeps the group's 24-bit layout. "ab=c" fails because data follows the '=', and "a==="
        // fails because '=' is in the second place.
        if (!last || k < 2) return false;
        ++padding;
        group <<= 6;
        continue;
      }
      unsigned char v = table[static_cast<unsigned char>(c)];
      if (v == 128 || padding) return false;  // not in the alphabet, or data after '='
      group = group << 6 | v;
    }
    // Padding decides the number of bytes the group yields: none gives 3, one gives 2 and two give
    // 1.
    bytes += static_cast<char>(group >> 16 & 0xFF);
    if (padding < 2) bytes += static_cast<char>(group >> 8 & 0xFF);
    if (padding < 1) bytes += static_cast<char>(group & 0xFF);
  }
  return true;
}

// ---- Base64 and strings, exported ----

unsigned char* base64Decode(const char* in, unsigned int* result_size, int trim_trailing_zeros) {
  // A loose decoding: characters outside the alphabet become 0, and characters past the last whole
  // group of four are ignored. '=' also decodes as 0, so a padded group can end in zero bytes,
  // which trim_trailing_zeros removes together with any real trailing zeros.
  const auto& table = base64_table();
  size_t n = in ? std::strlen(in) : 0;
  std::vector<unsigned char> out;
  out.reserve(n / 4 * 3);
  for (size_t j = 0; j + 3 < n; j += 4) {
    unsigned char c[4];
    for (int k = 0; k < 4; ++k) {
      unsigned char v = table[static_cast<unsigned char>(in[j + k])];
      c[k] = v == 128 ? 0 : v;
    }
    out.push_back(static_cast<unsigned char>(c[0] << 2 | c[1] >> 4));
    out.push_back(static_cast<unsigned char>(c[1] << 4 | c[2] >> 2));
    out.push_back(static_cast<unsigned char>(c[2] << 6 | c[3]));
  }
  if (trim_trailing_zeros)
    while (!out.empty() && out.back() == 0) out.pop_back();
  // Even an empty result is a fresh new[] block, so the caller always delete[]s a pointer.
  auto* result = new unsigned char[out.size()];
  if (!out.empty()) std::memcpy(result, out.data(), out.size());
  if (result_size) *result_size = static_cast<unsigned int>(out.size());
  return result;
}

char* base64Encode(const char* data, unsigned int length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!data) return nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  // Example: length 4 makes 2 groups and 9 bytes, and the second group, holding one byte, ends
  // with "==".
  size_t groups = (static_cast<size_t>(length) + 2) / 3;
  auto* out = new char[groups * 4 + 1];
  size_t n = 0;
  for (size_t i = 0; i < length; i += 3) {
    uint32_t word = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < length) word |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < length) word |= bytes[i + 2];
    out[n++] = alphabet[word >> 18 & 63];
    out[n++] = alphabet[word >> 12 & 63];
    // A missing byte leaves zero bits in word, and its output character becomes '='.
    out[n++] = i + 1 < length ? alphabet[word >> 6 & 63] : '=';
    out[n++] = i + 2 < length ? alphabet[word & 63] : '=';
  }
  out[n] = '\0';
  return out;
}

char* strDup(const char* text) {
  if (!text) return nullptr;
  // length counts the terminator, so the copy is terminated.
  size_t length = std::strlen(text) + 1;
  auto* copy = new char[length];
  std::memcpy(copy, text, length);
  return copy;
}

// The block is left unfilled for the caller to copy into.
char* strDupSize(const char* text) { return text ? new char[std::strlen(text) + 1] : nullptr; }
