// Conventions shared by the settings handlers of the web pages: reply texts and
// types, strict parameter parsing, text and address checks, the secret
// placeholder, and ui_request, which collects a request's changes and applies
// them only when no value of the request was refused.
#pragma once

#include "core/request_helpers.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ui {

extern const char* const reply_succeed;    // "succeed"
extern const char* const reply_failed;     // "failed"
extern const char* const xml_declaration;  // <?xml ...?> line with CR LF
extern const char* const type_html;        // "text/html"
extern const char* const type_xml;         // "text/xml"
extern const char* const type_txt;         // "text/txt"

// What the documents show in place of a stored secret; a setter given exactly
// this text keeps the stored secret.
extern const char* const secret_placeholder;
// The placeholder, or "" when nothing is stored.
std::string shown_secret(const std::string& stored);

// Whole-text decimal numbers: digits only (a leading '-' for the signed form),
// within 32 bits; anything else is false.
bool parse_u32(const std::string& text, uint32_t& value);
bool parse_s32(const std::string& text, int32_t& value);

// Well-formed UTF-8 without control characters.
bool valid_text(const std::string& text);
// The whole text matches the IPv4 pattern of the settings pages (leading zeros allowed).
bool matches_ipv4_pattern(const std::string& text);
// The pattern's text in canonical dotted form ("010.1.1.1" gives "10.1.1.1").
bool canonical_ipv4(const std::string& text, std::string& canonical);
bool is_canonical_ipv4(const std::string& text);
// Letters, digits, '.' and '-', not starting with '-' or '.', at most 253 bytes.
bool valid_host_name(const std::string& text);
// 1 to 20 decimal digits.
bool digit_id(const std::string& text);
// A file name without folder: no '/', no '\\', no "..", not empty.
bool plain_file_name(const std::string& text);
// Stream paths: "" and "/" false; a missing leading '/' is added.
bool fix_uri_path(std::string& path);

// Selections of the documents: absent or not a number gives 0, values clamp to 0..high.
int clamped_selection(const param_list& params, const std::string& name, int high);

class ui_request {
 public:
  ui_request(const char* handler, const param_list& params) : handler_(handler), params_(params) {}

  bool has(const std::string& name) const;
  // True with the value when present and valid; a present, invalid value is
  // refused and false; absent is false.
  bool get_u(const std::string& name, uint32_t& value);
  bool get_i(const std::string& name, int32_t& value);
  // Checked with valid_text.
  bool get_text(const std::string& name, std::string& value);
  // As get_text; the placeholder counts as absent.
  bool get_secret(const std::string& name, std::string& value);
  // A selection for a setter: absent gives 0; out of 0..high or not a number is refused.
  bool selection(const std::string& name, int high, int& value);

  void refuse(const std::string& name);
  bool refused() const { return !refused_.empty(); }
  // One line naming the refused keys.
  void print_refusals() const;

  // Queued until apply(), which runs them in order.
  void change(std::function<void()> apply) { changes_.push_back(std::move(apply)); }
  void apply();
  bool changes_pending() const { return !changes_.empty(); }

 private:
  const char* handler_;
  const param_list& params_;
  std::vector<std::string> refused_;
  std::vector<std::function<void()>> changes_;
};

}  // namespace ui
