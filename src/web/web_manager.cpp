/*
 * Runs the device's web server: one web_manager listens through an accept_service, keeps an
 * http_connection per TCP id, and fills the route table with UI paths first, then stream and ONVIF
 * routes. TCP callbacks pass received data to the connection, then decide whether to end the reply
 * and which idle phase applies. A process-wide singleton is created and started under a mutex, and
 * an atomic current pointer lets the free delivery feed functions reach its stream clients from
 * another thread. The upload receiver must be set on the context before start; start_web_manager
 * does this in that order.
 */
#include "web/web_manager.h"

#include "core/config.h"
#include "core/utilities.h"
#include "device/reboot.h"
#include "web/upload_receiver.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

// Read with acquire and written with release, so a feed thread that sees the pointer also sees a
// fully built manager.
std::atomic<web_manager*> g_current{nullptr};

// Serialises start_web_manager and stop_web_manager so that only one singleton is ever created or
// destroyed at a time.
std::mutex g_singleton_lock;
std::unique_ptr<web_manager> g_singleton;

// A UI path whose handler is not in place: the request goes on to the files.
bool ui_pending(const std::string&, param_list, http_reply&, const std::string&, const std::string&, uint64_t, int32_t,
                uint32_t) {
  return false;
}

}  // namespace

// The list is built once on first use. "/" is included so that no stream URI can take the start
// page.
const std::vector<std::string>& web_ui_paths() {
  static const std::vector<std::string> paths = {
      "/reboot",    "/reset",     "/get_version", "/get_sys",     "/set_sys", "/get_adv", "/set_adv",
      "/get_input", "/set_input", "/get_output",  "/set_output",  "/get_osd", "/set_osd", "/get_status",
      "/get_wifi",  "/set_time",  "/set_misc",    "/up_progress", "/threads", "/debug",   "/"};
  return paths;
}

bool stream_uri_allowed(const std::string& uri) {
  // A lone "/" is refused by the length check. The upper bound is 255 characters.
  if (uri.size() < 2 || uri.size() > 255 || uri[0] != '/') return false;
  for (const std::string& ui : web_ui_paths())
    if (uri == ui) return false;
  // Any ".." is refused, even inside a segment, so no stream URI can climb out of the stream
  // routes.
  if (uri.find("/onvif/") != std::string::npos || uri.find("..") != std::string::npos) return false;
  for (unsigned char c : uri)
    if (c <= ' ' || c == 0x7f || c == '?' || c == '#' || c == '\\' || c == '%') return false;
  return true;
}

// Members are built in declaration order, so routes_ and nonces_ already exist when context_ and
// onvif_ take references to them.
web_manager::web_manager(const web_manager_options& options)
    : server_(options.tcp),
      sender_(server_),
      streams_(sender_),
      context_{sender_, routes_, nonces_, options.web_root.empty() ? get_exe_path() + "web" : options.web_root,
               upload_receiver(), options.http, body_budget()},
      onvif_(sender_, nonces_) {
  add_ui_routes();
  streams_.register_routes(routes_);
  onvif_.register_routes(routes_);
  // An id with no connection answers false. Otherwise the connection decides whether to refuse an
  // ONVIF action coming from another site's page.
  onvif_.set_foreign_page_check([this](uint64_t id, const std::string& action) {
    auto found = connections_.find(id);
    return found != connections_.end() && found->second->refuse_foreign_page("ONVIF " + action, browser_source::optional);
  });
}

web_manager::~web_manager() {
  // Clearing the current pointer first means feed calls that load it afterwards get null instead
  // of a manager being torn down.
  if (current() == this) set_current(nullptr);
  server_.stop();
  // Detaching the handle before close_all keeps the closes from calling back into a half-destroyed
  // manager.
  server_.set_handle(nullptr);
  server_.close_all();
}

// Entered before the stream routes, so a stream URI equal to a UI path never
// takes that path over.
void web_manager::add_ui_routes() {
  using with_params = bool (web_manager::*)(const param_list&, http_reply&);
  using without_params = bool (web_manager::*)(http_reply&);
  // Wraps a member function as an http_handler that ignores the path, credentials, connection id
  // and local port and passes only the parameters and reply.
  auto bind = [this](with_params member) -> http_handler {
    return [this, member](const std::string&, param_list params, http_reply& reply, const std::string&,
                          const std::string&, uint64_t, int32_t, uint32_t) { return (this->*member)(params, reply); };
  };
  auto bind_plain = [this](without_params member) -> http_handler {
    return [this, member](const std::string&, param_list, http_reply& reply, const std::string&, const std::string&,
                          uint64_t, int32_t, uint32_t) { return (this->*member)(reply); };
  };
  // Every UI path missing from this map is given ui_pending, so its request falls through to the
  // files.
  const std::map<std::string, http_handler> handlers = {
      {"/get_sys", bind_plain(&web_manager::handle_get_sys)},
      {"/get_adv", bind_plain(&web_manager::handle_get_adv)},
      {"/get_input", bind(&web_manager::handle_get_input)},
      {"/get_output", bind(&web_manager::handle_get_output)},
      {"/get_osd", bind(&web_manager::handle_get_osd)},
      {"/set_input", bind(&web_manager::handle_set_input)},
      {"/set_output", bind(&web_manager::handle_set_output)},
      {"/set_osd", bind(&web_manager::handle_set_osd)},
      {"/get_version", bind_plain(&web_manager::handle_get_version)},
      {"/threads", bind_plain(&web_manager::handle_threads)},
      {"/", bind_plain(&web_manager::handle_index)},
      {"/reboot", bind_plain(&web_manager::handle_reboot)},
      {"/set_adv", bind(&web_manager::handle_set_adv)},
      {"/debug", bind(&web_manager::handle_debug)},
      {"/reset", bind_plain(&web_manager::handle_reset)},
      {"/set_sys", bind(&web_manager::handle_set_sys)},
      {"/set_time", bind(&web_manager::handle_set_time)},
      {"/set_misc", bind(&web_manager::handle_set_time)},
      {"/get_wifi", bind_plain(&web_manager::handle_get_wifi)},
      {"/get_status",
       [this](const std::string&, param_list, http_reply& reply, const std::string&, const std::string&, uint64_t,
              int32_t, uint32_t local_address) { return handle_get_status(local_address, reply); }},
  };
  // "/up_progress" is registered with its free handler here, before the loop over the UI paths.
  routes_.add_route("/up_progress", &handle_up_progress, route_kind::ui);
  for (const std::string& path : web_ui_paths()) {
    auto found = handlers.find(path);
    routes_.add_route(path, found != handlers.end() ? found->second : http_handler(&ui_pending), route_kind::ui);
  }
}

int web_manager::start(int32_t port0, int32_t port1) {
  // The handle is set before listening, so the first accept already reaches this manager.
  server_.set_handle(this);
  // A second port equal to the first is passed as 0, which means only one port is opened.
  return server_.start(port0, port1 == port0 ? 0 : port1) ? 0 : -1;
}

void web_manager::on_tcp_accept(uint32_t id, int32_t port) {
  printf("on_tcp_accept %u, port:%d\n", id, port);
  // A reused id replaces nothing: emplace keeps any entry already stored under that id.
  connections_.emplace(id, std::make_unique<http_connection>(id, port, context_));
}

void web_manager::on_tcp_close(uint32_t id) {
  printf("on_tcp_close %u\n", id);
  // Dropping the connection destroys its parser state; the stream client list is cleared as well,
  // so no later feed writes to the id.
  connections_.erase(id);
  streams_.remove_client(id);
}

void web_manager::on_tcp_data(uint32_t id, kord::shared_buffer& record) {
  auto found = connections_.find(id);
  // Data for an id that was never accepted, or already closed, is ignored.
  if (found == connections_.end()) return;
  http_connection& connection = *found->second;
  connection.on_data(record);
  bool streaming = streams_.has_client(id);
  // A stream's reply has no end of its own: it lasts until the viewer leaves.
  if (connection.take_ending() && !streaming) sender_.end_after_send(id);
  // A stream viewer is never closed for its silence.
  request_timer::phase phase = streaming ? request_timer::streaming : connection.phase();
  connection.timer().update(server_, id, phase, context_.limits.idle_ms);
}

// A client that stops sending gets its replies, then the end. A stream reply
// never ends, so a viewer that ends its side has left: it goes at once,
// whether or not its stream is sending.
bool web_manager::on_tcp_peer_end(uint32_t id) {
  // Returning true lets the server finish sending replies to an ordinary client. A stream viewer
  // is closed here, and false tells the server it has already been handled.
  if (!streams_.has_client(id)) return true;
  server_.close(id);
  return false;
}

web_manager* web_manager::current() { return g_current.load(std::memory_order_acquire); }

void web_manager::set_current(web_manager* manager) { g_current.store(manager, std::memory_order_release); }

int start_web_manager() {
  std::lock_guard<std::mutex> hold(g_singleton_lock);
  // A second call does nothing and still reports 0.
  if (g_singleton) return 0;
  g_singleton = std::make_unique<web_manager>();
  // The receiver is set before start, as the header requires.
  g_singleton->set_upload_receiver(&receive_upload);
  web_manager::set_current(g_singleton.get());
  // The loop only ends once listening succeeds, so the function returns 0 on every path.
  while (g_singleton->start(80, static_cast<int32_t>(config.http_port)) != 0) {
    puts("start web_manager failed");
    reboot_system();
    // The reboot takes a moment; trying in a tight loop would only spin.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  printf("http:%d\n", 80);
  return 0;
}

void stop_web_manager() {
  std::lock_guard<std::mutex> hold(g_singleton_lock);
  if (!g_singleton) return;
  // Feeds are cut off before the server is destroyed.
  web_manager::set_current(nullptr);
  g_singleton.reset();
}

// Each feed below drops the call when no server is current or the length is not positive, then
// widens the length to size_t.
void ts_clients_send(int stream, const uint8_t* data, int length) {
  web_manager* manager = web_manager::current();
  if (manager && length > 0) manager->streams().ts_send(stream, data, static_cast<size_t>(length));
}

void ts_clients_frame(int stream, bool begin, bool video) {
  web_manager* manager = web_manager::current();
  if (!manager) return;
  if (begin)
    manager->streams().ts_frame_begin(stream, video);
  else
    manager->streams().ts_frame_end(stream);
}

void private_clients_send(int stream, const uint8_t* packet, int length) {
  web_manager* manager = web_manager::current();
  if (manager && length > 0) manager->streams().private_send(stream, packet, static_cast<size_t>(length));
}

void mjpeg_distribute(int stream, const uint8_t* picture, int length) {
  web_manager* manager = web_manager::current();
  if (manager && length > 0) manager->streams().mjpeg_distribute(stream, picture, static_cast<size_t>(length));
}

void flv_distribute(int stream, const uint8_t* bytes, int length, int kind) {
  web_manager* manager = web_manager::current();
  if (manager && length > 0) manager->streams().flv_push(stream, bytes, static_cast<size_t>(length), kind);
}

void hls_store_segment(int stream, const kord::shared_buffer& segment) {
  web_manager* manager = web_manager::current();
  if (manager) manager->streams().hls_add_segment(stream, segment);
}
