/*
 * Keeps two ordered maps of routes, one keyed by exact path and one by a part that must occur in
 * the path, each entry holding its handler, its kind and whether its reply is endless. find tries
 * the exact map first and then scans the substring map in key order, and dispatch calls the
 * handler find returns.
 */
#include "web/http_service.h"

const char* const octet_reply = "octet";

bool http_service::add_route(const std::string& path, http_handler handler, route_kind kind, bool endless) {
  // emplace never overwrites, so the first handler for a path wins and a later one reports false.
  return routes_.emplace(path, http_route{std::move(handler), kind, endless}).second;
}

bool http_service::remove_route(const std::string& path, route_kind kind) {
  auto found = routes_.find(path);
  // The kind must match, so a stream refresh cannot remove a UI or ONVIF route entered at the same
  // path.
  if (found == routes_.end() || found->second.kind != kind) return false;
  routes_.erase(found);
  return true;
}

void http_service::add_substring_route(const std::string& part, http_handler handler, route_kind kind) {
  // A second handler for the same part is dropped without notice.
  substring_routes_.emplace(part, http_route{std::move(handler), kind});
}

const http_route* http_service::find(const std::string& path) const {
  auto exact = routes_.find(path);
  if (exact != routes_.end()) return &exact->second;
  // The scan goes in ascending key order: with keys ".ts" and "/a/", the path "/a/1_5.ts" takes
  // ".ts" because '.' sorts below '/'.
  for (const auto& entry : substring_routes_)
    if (path.find(entry.first) != std::string::npos) return &entry.second;
  return nullptr;
}

bool http_service::is_stream_path(const std::string& path) const {
  auto exact = routes_.find(path);
  return exact != routes_.end() && exact->second.kind == route_kind::stream;
}

bool http_service::dispatch(const std::string& path, param_list params, http_reply& reply, const std::string& user,
                            const std::string& password, uint64_t id, int32_t port, uint32_t address) const {
  const http_route* route = find(path);
  // A route entered with an empty handler declines like a missing one.
  if (!route || !route->handler) return false;
  return route->handler(path, std::move(params), reply, user, password, id, port, address);
}
