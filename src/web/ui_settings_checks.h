// The checking part shared by the settings setters: every value of a request
// is checked against the setting it would change, accepted changes are queued,
// and only a request without a refusal is applied, normalised and saved.
#pragma once

#include "core/config.h"
#include "media/media_pipeline.h"
#include "web/ui_params.h"
#include "web/http_service.h"

#include <cstdint>
#include <mutex>
#include <string>

enum class compare { none, raw, stored };

// Holds the group's media lock, then the settings lock, from the first change
// to the save: a group restart or the input monitor sees all of it or nothing.
struct settings_locks {
  explicit settings_locks(int group) : media(group_media_mutex(group)), settings(config_mutex()) {}
  std::lock_guard<std::recursive_mutex> media;
  std::lock_guard<std::recursive_mutex> settings;
};

// Checks the values of one request against the settings it would change and
// queues the accepted changes; tracks whether a compared setting changes.
class setting_checks {
 public:
  explicit setting_checks(ui::ui_request& request) : rq(request) {}

  // A number of type 'u' or 'i'. The value shown (equal to the stored one) is
  // always taken and changes nothing.
  template <class T>
  void ranged(const char* name, char type, long long low, long long high, T& field, compare mode = compare::none) {
    long long value = 0;
    if (!read(name, type, value) || value == static_cast<long long>(field)) return;
    if (value < low || value > high) return rq.refuse(name);
    if (mode != compare::none) unchanged = false;
    rq.change([&field, value] { field = static_cast<T>(value); });
  }

  // Any non-zero value stores 1.
  template <class T>
  void flag(const char* name, char type, T& field, compare mode = compare::none) {
    long long value = 0;
    if (!read(name, type, value)) return;
    const T stored = value != 0 ? 1 : 0;
    if (mode == compare::raw && value != static_cast<long long>(field)) unchanged = false;
    if (stored == field) return;
    if (mode == compare::stored) unchanged = false;
    rq.change([&field, stored] { field = stored; });
  }

  // A text checked by `accept`, which may rewrite it into its stored form.
  template <class Check>
  void text(const char* name, config_text& field, Check accept, compare mode = compare::none, bool secret = false) {
    std::string value;
    if (!(secret ? rq.get_secret(name, value) : rq.get_text(name, value))) return;
    const std::string stored = field.str();
    if (value == stored) return;
    if (mode == compare::raw) unchanged = false;
    if (!accept(value)) return rq.refuse(name);
    if (value == stored) return;
    if (mode == compare::stored) unchanged = false;
    rq.change([&field, value] { field = value; });
  }

  bool read(const char* name, char type, long long& value) {
    if (type == 'i') {
      int32_t number = 0;
      if (!rq.get_i(name, number)) return false;
      value = number;
    } else {
      uint32_t number = 0;
      if (!rq.get_u(name, number)) return false;
      value = number;
    }
    return true;
  }

  ui::ui_request& rq;
  bool unchanged = true;
};


// Refusals answer "failed" with nothing changed; else the changes are applied,
// normalised and saved ("failed" too when the file cannot be written). False
// when the request was refused.
inline bool finish_changes(ui::ui_request& rq, http_reply& reply) {
  reply.first = ui::type_html;
  if (rq.refused()) {
    rq.print_refusals();
    reply.second = ui::reply_failed;
    return false;
  }
  rq.apply();
  normalize_config();
  reply.second = save_config() ? ui::reply_succeed : ui::reply_failed;
  return true;
}
