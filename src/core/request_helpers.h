// Free functions shared by the web and RTSP servers: taking HTTP-style requests
// apart, URL coding, the Basic and Digest authorization fields, the device's one
// login rule, MD5 and Base64. Parsing is linear and bounded: no backtracking
// over request bodies, and nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// (name, value) pairs in the order found; parsers append, never clear.
using param_list = std::vector<std::pair<std::string, std::string>>;

// Parameters: the first pair with that exact name; false (value untouched) when none.
bool get_param(const param_list& params, const std::string& name, std::string& value);
bool get_param_int(const param_list& params, const std::string& name, int32_t& value);    // atoi
bool get_param_uint(const param_list& params, const std::string& name, uint32_t& value);  // strtoul, base 10

// Request line, path and parameters (query pairs of a GET, form pairs or a whole
// XML body of a POST). False when the request line and header block do not parse.
bool parse_http_request(const std::string& request, std::string& method, std::string& path, param_list& params);
// True once the request (header and Content-Length body) has fully arrived.
bool parse_http_request_session(const std::string& request, uint32_t& header_length, uint32_t& content_length,
                                std::string& content_type, std::string& boundary, std::string& session_id);
// The query pairs of a request target, as a GET's parameters.
param_list query_params(const std::string& target);
// Whether a header block (request line to its blank line) frames its message
// one way only: every line ends with CRLF (no bare CR or LF), no line is
// folded, no blank stands between a field name and its colon, and every
// Content-Length is digits alone and agrees with every other.
bool header_framing_sound(const std::string& header);
// A header field after the first line; the name is matched without regard to case.
bool get_http_header(const std::string& request, const std::string& name, std::string& value);
std::string get_authorization(const std::string& request);
bool is_edge_browser(const std::string& request);
bool get_content_length(const std::string& request, uint32_t& length);
bool get_content_type(const std::string& request, std::string& type, std::string& boundary);
bool strip_http_header(std::string& text);
// The message (a head and what follows it) with every header field of that
// name (lower case) dropped and `field` ("Name: value") added as the head's
// last; unchanged when it holds no whole head.
std::string with_header_field(const std::string& message, const std::string& name, const std::string& field);
// Whether the message's first line ends with " " and `version` ("HTTP/1.1").
bool has_http_version(const std::string& message, const char* version);
// The text without its leading and trailing spaces and tabs.
std::string trim_blanks(const std::string& text);
bool has_basic_auth(const std::string& text);
bool split_http_url(const std::string& url, std::string& host, std::string& port, std::string& path);
// The request target as it may be printed: values of secret parameters
// (names containing "pass", "pwd", "psk", "key" or "secret") replaced by "***".
std::string redact_target(const std::string& target);

// Logins: the fixed user "vomut" and the setting html_password, compared in
// time that does not depend on where the passwords differ.
bool check_login(const std::string& user, const std::string& password);
bool parse_basic_auth(const std::string& value, std::string& user, std::string& password);
std::string digest_param(const std::string& value, const std::string& name);
bool parse_digest_auth(const std::string& value, std::string& username, std::string& uri, std::string& nc,
                       std::string& cnonce, std::string& qop, std::string& response);

// MD5 (RFC 1321).
struct md5_context {
  uint32_t count[2];  // bit count, low word first
  uint32_t state[4];
  uint8_t buffer[64];
};
void md5_init(md5_context& context);
void md5_update(md5_context& context, const uint8_t* input, size_t length);
void md5_final(uint8_t digest[16], md5_context& context);
void md5_transform(uint32_t state[4], const uint8_t block[64]);
// 32 lower-case hexadecimal characters.
std::string md5_hex(const std::string& text);

// SHA-1 (FIPS 180-1): the 20-byte digest of the text's bytes.
std::string sha1_digest(const std::string& text);
// Strict Base64 (RFC 4648 alphabet, '=' padding only at the end, no other
// characters); false when the text is not exactly that.
bool base64_decode_exact(const std::string& text, std::string& bytes);

// Path tests.
bool ends_with(const std::string& text, const std::string& suffix);
bool path_contains(const std::string& text, const std::string& part);

// URL coding. url_decode works in place and writes a NUL after the result, so
// the buffer needs length + 1 bytes; it returns the new length.
int url_decode(char* buffer, int length);
std::string url_decode(const std::string& text);
// A calloc'd text (caller frees); result_length may be null.
char* url_encode(const unsigned char* bytes, int length, int* result_length);

// CRC-16/ARC of a whole file as decimal text; false when it cannot be opened.
bool file_crc16(const std::string& path, std::string& text);

// Exported with plain C names: a library loaded at run time binds to them.
extern "C" {
// Decodes groups of four characters (invalid ones count as 0); the result is
// new[]'d with exactly *result_size bytes (not terminated; caller delete[]s).
// trim_trailing_zeros removes every trailing 0 byte.
unsigned char* base64Decode(const char* in, unsigned int* result_size, int trim_trailing_zeros);
// Standard Base64 with padding, new[]'d and NUL-terminated; null for null input.
char* base64Encode(const char* data, unsigned int length);
// new[]'d copy including the terminator; null for null.
char* strDup(const char* text);
// Uninitialised new[]'d block of strlen(text) + 1 bytes; null for null.
char* strDupSize(const char* text);
}
