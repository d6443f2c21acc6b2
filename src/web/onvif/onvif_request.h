// Reading one ONVIF SOAP request: the envelope, the action (the exact local
// name of the Body's first child), the stream tokens, the date to set and the
// WS-Security UsernameToken with its PasswordDigest.
#pragma once

#include "web/onvif/xml_reader.h"

#include <chrono>
#include <cstddef>
#include <ctime>
#include <deque>
#include <map>
#include <string>

class onvif_request {
 public:
  // False when the text is no SOAP envelope with a Body holding an element.
  bool parse(const std::string& text);

  const xml_document& document() const { return document_; }
  const xml_node* header() const { return header_; }
  const xml_node& action() const { return *action_; }
  const std::string& action_name() const { return action_->local; }
  // The trimmed text of the action's child with that local name; "" when absent.
  std::string argument(const std::string& local) const;

 private:
  xml_document document_;
  const xml_node* header_ = nullptr;
  const xml_node* action_ = nullptr;
};

// The stream index of a token that is exactly prefix + 0..15 (no sign, no
// leading zero, white space around it ignored); -1 otherwise.
int onvif_stream_token(const std::string& text, const char* prefix);

struct onvif_date {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
enum class date_request { ntp, manual, invalid };
// SetSystemDateAndTime: NTP (nothing to set), a valid Manual UTCDateTime
// (month 1-12, a real day, hour 0-23, minute and second 0-59, year above
// 2017 and below 10000), or invalid.
date_request read_date_request(const onvif_request& request, onvif_date& date);

// xsd:dateTime ("2030-01-02T03:04:05.678Z", an offset or none meaning UTC) as
// seconds since the epoch; false when it is not one.
bool parse_xsd_datetime(const std::string& text, std::time_t& when);

// Nonces of accepted UsernameTokens, each good once while its token could
// still be fresh. Used only on the web server's dispatcher thread.
class wsse_nonces {
 public:
  explicit wsse_nonces(size_t capacity = 4096) : capacity_(capacity) {}
  // True and remembered when the nonce is new and there is room.
  bool use(const std::string& nonce, std::time_t now);
  size_t size() const { return seen_.size(); }

 private:
  size_t capacity_;
  std::map<std::string, std::time_t> seen_;
  std::deque<std::pair<std::time_t, std::string>> order_;
};

enum class token_verdict { absent, passed, refused };
// The request's UsernameToken for the fixed user: PasswordDigest =
// Base64(SHA-1(nonce + Created + html_password)), Created within 5 minutes of
// now, the nonce not used before.
token_verdict check_username_token(const onvif_request& request, wsse_nonces& nonces, std::time_t now);
