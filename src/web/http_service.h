// The route tables of the web server: exact paths first, then substrings, each
// entry remembering what kind of handler it is, so the login decision can tell
// a stream handler from a UI one for the same path.
#pragma once

#include "core/request_helpers.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

// (content type, body). A handler that sent its own reply sets the type "octet".
using http_reply = std::pair<std::string, std::string>;

// Every route: path, parameters, reply, the connection's user and password (from
// its last Authorization header), connection id, listening port, local IPv4
// address (host order). False lets the request fall through to the static files.
using http_handler =
    std::function<bool(const std::string& path, param_list params, http_reply& reply, const std::string& user,
                       const std::string& password, uint64_t id, int32_t port, uint32_t address)>;

// Content type of a reply the handler has already sent itself.
extern const char* const octet_reply;

enum class route_kind { ui, stream, onvif };

struct http_route {
  http_handler handler;
  route_kind kind = route_kind::ui;
  bool endless = false;  // its reply has no end of its own (a live stream)
};

class http_service {
 public:
  // The first handler entered for a path stays; later ones are dropped (false).
  bool add_route(const std::string& path, http_handler handler, route_kind kind = route_kind::ui,
                 bool endless = false);
  void add_substring_route(const std::string& part, http_handler handler, route_kind kind = route_kind::ui);
  // Drops the exact route of the path when it is of that kind. The tables have
  // no lock: only the dispatcher thread changes them once the server runs.
  bool remove_route(const std::string& path, route_kind kind);

  // The route that serves a path: the exact one, else the first substring key
  // (ascending byte order) that occurs in it; null when none.
  const http_route* find(const std::string& path) const;
  // True when an exact route of kind `stream` owns the path.
  bool is_stream_path(const std::string& path) const;

  // Calls the route's handler; false when there is none or it declined.
  bool dispatch(const std::string& path, param_list params, http_reply& reply, const std::string& user,
                const std::string& password, uint64_t id, int32_t port, uint32_t address) const;

  size_t route_count() const { return routes_.size(); }

 private:
  std::map<std::string, http_route> routes_;
  std::map<std::string, http_route> substring_routes_;
};
