#include "web/request_origin.h"

#include "core/request_helpers.h"
#include "core/utilities.h"


namespace {

// The field's value without surrounding blanks; "" when absent.
std::string field(const std::string& header_block, const char* name) {
  std::string value;
  if (!get_http_header(header_block, name, value)) return std::string();
  size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

// "host[:port]" in lower case, the default port dropped.
std::string canonical_authority(const std::string& authority) {
  std::string text = ascii_lower(authority);
  if (text.size() > 3 && text.compare(text.size() - 3, 3, ":80") == 0) text.resize(text.size() - 3);
  return text;
}

// The authority of an "http://" URL; `whole` asks that nothing follows it (an
// Origin). "" when the text is no such URL.
std::string http_authority(const std::string& url, bool whole) {
  static const std::string scheme = "http://";
  if (ascii_lower(url.substr(0, scheme.size())) != scheme) return std::string();
  size_t end = url.find_first_of("/?#", scheme.size());
  if (whole && end != std::string::npos) return std::string();
  size_t length = end == std::string::npos ? std::string::npos : end - scheme.size();
  return canonical_authority(url.substr(scheme.size(), length));
}

bool names_this_device(const std::string& url, bool whole, const std::string& host) {
  std::string authority = http_authority(url, whole);
  return !authority.empty() && authority == host;
}

}  // namespace

bool path_changes_device(const std::string& path) {
  return path.compare(0, 5, "/set_") == 0 || path == "/reboot" || path == "/reset" || path == "/debug";
}

bool request_from_own_origin(const std::string& header_block, browser_source rule) {
  std::string site = ascii_lower(field(header_block, "Sec-Fetch-Site"));
  if (site == "cross-site" || site == "same-site") return false;
  std::string host = canonical_authority(field(header_block, "Host"));
  std::string origin = field(header_block, "Origin");
  if (!origin.empty()) return names_this_device(origin, true, host);
  std::string referer = field(header_block, "Referer");
  if (!referer.empty()) return names_this_device(referer, false, host);
  // Every browser's User-Agent holds "Mozilla/", and no page can change it.
  return rule == browser_source::optional || field(header_block, "User-Agent").find("Mozilla/") == std::string::npos;
}
