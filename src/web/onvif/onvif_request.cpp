/*
 * Parses one ONVIF SOAP request into an xml_document and checks its parts: parse finds the
 * Envelope, its optional Header and the Body's first child, and the free functions then read
 * values from that tree. Token and date texts go through read_number, which accepts only bare
 * digits, so signs, spaces inside the value or overlong values all give -1. check_username_token
 * walks Header/Security/UsernameToken, decodes the nonce and digest, checks Created against now,
 * recomputes the SHA-1 digest, and only then spends the nonce in wsse_nonces. A request that fails
 * any earlier check never records its nonce.
 */
#include "web/onvif/onvif_request.h"

#include "core/config.h"
#include "core/request_helpers.h"

#include <cstdlib>

namespace {

const char* const soap12_namespace = "http://www.w3.org/2003/05/soap-envelope";
const char* const soap11_namespace = "http://schemas.xmlsoap.org/soap/envelope/";
const char* const login_user = "vomut";
constexpr std::time_t token_window_seconds = 300;

// A whole number of at most max_digits digits; -1 otherwise.
int read_number(const std::string& text, size_t max_digits) {
  std::string t = xml_trim(text);
  if (t.empty() || t.size() > max_digits) return -1;
  int value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Rejects every year up to and including 2017.
bool valid_date(const onvif_date& d) {
  if (d.year <= 2017 || d.year > 9999 || d.month < 1 || d.month > 12) return false;
  if (d.day < 1 || d.day > days_in_month(d.year, d.month)) return false;
  return d.hour >= 0 && d.hour <= 23 && d.minute >= 0 && d.minute <= 59 && d.second >= 0 && d.second <= 59;
}

// Every byte pair is ORed into difference instead of stopping at the first mismatch. Only a
// difference in length returns early.
bool same_bytes(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

const xml_node* path(const xml_document& doc, const xml_node* from, std::initializer_list<const char*> locals) {
  for (const char* local : locals) {
    if (!from) return nullptr;
    from = doc.child(*from, local);
  }
  return from;
}

}  // namespace

bool onvif_request::parse(const std::string& text) {
  // Both pointers are cleared first, so after a failed parse header() is null and no stale action
  // remains.
  header_ = action_ = nullptr;
  xml_limits limits;
  limits.max_bytes = 1u << 20;
  if (!document_.parse(text, limits)) return false;
  const xml_node* envelope = document_.root();
  if (envelope->local != "Envelope" || (envelope->ns != soap12_namespace && envelope->ns != soap11_namespace))
    return false;
  // Header and Body are looked up in the envelope's own namespace, so a SOAP 1.1 envelope with
  // SOAP 1.2 children finds neither.
  header_ = document_.child(*envelope, envelope->ns, "Header");
  const xml_node* body = document_.child(*envelope, envelope->ns, "Body");
  action_ = body ? document_.first_child(*body) : nullptr;
  return action_ != nullptr;
}

// Dereferences action_, so this may only be called after parse returned true.
std::string onvif_request::argument(const std::string& local) const {
  const xml_node* node = document_.child(*action_, local);
  return node ? xml_trim(node->text) : std::string();
}

// For "XProfile15" the digits are "15", giving 15. "XProfile07" fails the leading-zero rule, and
// "XProfile16" fails the range check.
int onvif_stream_token(const std::string& text, const char* prefix) {
  std::string t = xml_trim(text);
  std::string p = prefix;
  if (t.compare(0, p.size(), p) != 0) return -1;
  std::string digits = t.substr(p.size());
  if (digits.empty() || digits.size() > 2 || (digits.size() == 2 && digits[0] == '0')) return -1;
  int value = read_number(digits, 2);
  return value >= 0 && value <= 15 ? value : -1;
}

date_request read_date_request(const onvif_request& request, onvif_date& date) {
  std::string type = request.argument("DateTimeType");
  // NTP returns without writing date, so the caller must not read it in that case.
  if (type == "NTP") return date_request::ntp;
  if (type != "Manual") return date_request::invalid;
  const xml_document& doc = request.document();
  const xml_node* utc = doc.child(request.action(), "UTCDateTime");
  const xml_node* time = utc ? doc.child(*utc, "Time") : nullptr;
  const xml_node* day = utc ? doc.child(*utc, "Date") : nullptr;
  if (!time || !day) return date_request::invalid;
  auto number = [&doc](const xml_node* parent, const char* local, size_t digits) {
    const xml_node* node = doc.child(*parent, local);
    return node ? read_number(node->text, digits) : -1;
  };
  date.hour = number(time, "Hour", 2);
  date.minute = number(time, "Minute", 2);
  date.second = number(time, "Second", 2);
  date.year = number(day, "Year", 4);
  date.month = number(day, "Month", 2);
  date.day = number(day, "Day", 2);
  return valid_date(date) ? date_request::manual : date_request::invalid;
}

// For "2030-01-02T03:04:05+01:00" the offset is 3600, which is subtracted, giving the instant
// 02:04:05 UTC. A second of 60 is accepted and rolls into the next minute.
bool parse_xsd_datetime(const std::string& text, std::time_t& when) {
  std::string t = xml_trim(text);
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':')
    return false;
  int year = read_number(t.substr(0, 4), 4), month = read_number(t.substr(5, 2), 2);
  int day = read_number(t.substr(8, 2), 2), hour = read_number(t.substr(11, 2), 2);
  int minute = read_number(t.substr(14, 2), 2), second = read_number(t.substr(17, 2), 2);
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60)
    return false;
  size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    size_t digits = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    // A '.' must be followed by at least one digit. The fraction is skipped and does not change
    // the result.
    if (at == digits) return false;
  }
  long long offset = 0;
  if (at < t.size()) {
    std::string zone = t.substr(at);
    if (zone == "Z" || zone == "z") {
      offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
      int h = read_number(zone.substr(1, 2), 2), m = read_number(zone.substr(4, 2), 2);
      if (h < 0 || h > 14 || m < 0 || m > 59) return false;
      offset = (h * 60LL + m) * 60 * (zone[0] == '+' ? 1 : -1);
    } else {
      return false;
    }
  }
  long long seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400LL +
                      hour * 3600LL + minute * 60LL + second - offset;
  when = static_cast<std::time_t>(seconds);
  return true;
}

bool wsse_nonces::use(const std::string& nonce, std::time_t now) {
  // A token is fresh for 5 minutes either way: 10 minutes cover every nonce
  // that could still pass the time check.
  while (!order_.empty() && (now - order_.front().first > 2 * token_window_seconds || now < order_.front().first - 2 * token_window_seconds)) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  // A full table refuses new nonces, and with them their tokens, until entries age out.
  if (seen_.count(nonce) || seen_.size() >= capacity_) return false;
  seen_.emplace(nonce, now);
  order_.emplace_back(now, nonce);
  return true;
}

token_verdict check_username_token(const onvif_request& request, wsse_nonces& nonces, std::time_t now) {
  const xml_document& doc = request.document();
  const xml_node* token = path(doc, request.header(), {"Security", "UsernameToken"});
  if (!token) return token_verdict::absent;
  const xml_node* user = doc.child(*token, "Username");
  const xml_node* password = doc.child(*token, "Password");
  const xml_node* nonce = doc.child(*token, "Nonce");
  const xml_node* created = doc.child(*token, "Created");
  if (!user || !password || !nonce || !created) return token_verdict::refused;
  std::string type;
  // Without a Type the password would be clear text: only the digest form is taken.
  if (!xml_document::attribute(*password, "Type", type) || type.size() < 15 ||
      type.compare(type.size() - 15, 15, "#PasswordDigest") != 0)
    return token_verdict::refused;
  std::string nonce_bytes, digest;
  std::string created_text = xml_trim(created->text);
  std::time_t when = 0;
  // The nonce must decode to 1 to 64 bytes, and the digest must be exactly 20 bytes, the length of
  // a SHA-1 value.
  if (!base64_decode_exact(xml_trim(nonce->text), nonce_bytes) || nonce_bytes.empty() || nonce_bytes.size() > 64 ||
      !base64_decode_exact(xml_trim(password->text), digest) || digest.size() != 20 ||
      !parse_xsd_datetime(created_text, when))
    return token_verdict::refused;
  // Created may lie up to 300 s before or after now.
  if (when > now + token_window_seconds || when < now - token_window_seconds) return token_verdict::refused;
  // The digest covers the raw nonce bytes and Created exactly as trimmed, not a reformatted time.
  std::string expected = sha1_digest(nonce_bytes + created_text + config.html_password.str());
  // The user comparison runs before the digest test so that both comparisons always run.
  bool user_ok = same_bytes(xml_trim(user->text), login_user);
  if (!same_bytes(expected, digest) || !user_ok) return token_verdict::refused;
  // The nonce is spent only after the user and digest have matched, so a replay of the same nonce
  // within the window is refused.
  return nonces.use(nonce_bytes, now) ? token_verdict::passed : token_verdict::refused;
}
