// The device's HTTP server: a tcp_handle on its own accept_service (port 80 and
// http_port) that keeps one http_connection per connection, the route tables
// (UI paths, the stream paths, ONVIF), the stream clients and the login state.
// Every callback runs on the accept_service's single dispatcher thread.
#pragma once

#include "core/tcp_service.h"
#include "web/http_connection.h"
#include "web/http_login.h"
#include "web/http_service.h"
#include "web/http_stream_clients.h"
#include "web/onvif/onvif_service.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct web_manager_options {
  tcp_limits tcp;
  http_limits http;
  std::string web_root;  // "" for the "web" folder beside the program
};

class web_manager : public tcp_handle {
 public:
  explicit web_manager(const web_manager_options& options = web_manager_options());
  ~web_manager() override;
  web_manager(const web_manager&) = delete;
  web_manager& operator=(const web_manager&) = delete;

  // 0 when listening (port1 equal to port0 counts as one port), -1 otherwise.
  int start(int32_t port0, int32_t port1);

  void on_tcp_accept(uint32_t id, int32_t port) override;
  void on_tcp_close(uint32_t id) override;
  void on_tcp_data(uint32_t id, kord::shared_buffer& record) override;
  bool on_tcp_peer_end(uint32_t id) override;

  // The receiver of authorised multipart uploads; set before start.
  void set_upload_receiver(upload_receiver receiver) { context_.uploads = std::move(receiver); }

  accept_service& server() { return server_; }
  http_service& routes() { return routes_; }
  http_stream& streams() { return streams_; }
  onvif_service& onvif() { return onvif_; }
  const std::string& web_root() const { return context_.web_root; }
  // Bytes that unfinished request bodies hold.
  size_t held_body_bytes() const { return context_.bodies.held(); }

  // Settings documents and setters of the pages (dispatcher thread).
  bool handle_get_sys(http_reply& reply);
  bool handle_get_adv(http_reply& reply);
  bool handle_get_input(const param_list& params, http_reply& reply);
  bool handle_get_output(const param_list& params, http_reply& reply);
  bool handle_get_osd(const param_list& params, http_reply& reply);
  bool handle_set_input(const param_list& params, http_reply& reply);
  bool handle_set_output(const param_list& params, http_reply& reply);
  bool handle_set_osd(const param_list& params, http_reply& reply);
  bool handle_get_version(http_reply& reply);
  bool handle_threads(http_reply& reply);
  bool handle_index(http_reply& reply);  // false when the start page cannot be read
  bool handle_reboot(http_reply& reply);
  bool handle_set_adv(const param_list& params, http_reply& reply);
  bool handle_debug(const param_list& params, http_reply& reply);
  bool handle_reset(http_reply& reply);
  bool handle_set_sys(const param_list& params, http_reply& reply);
  bool handle_set_time(const param_list& params, http_reply& reply);
  bool handle_get_wifi(http_reply& reply);
  // local_address: the address (host order) the request arrived on, 0 unknown.
  bool handle_get_status(uint32_t local_address, http_reply& reply);

  // The server the delivery feeds reach (the started singleton, or a test's).
  static web_manager* current();
  static void set_current(web_manager* manager);

 private:
  void add_ui_routes();

  accept_service server_;
  http_sender sender_;  // every reply of the web server leaves through it
  http_service routes_;
  http_stream streams_;
  digest_nonces nonces_;
  http_server_context context_;
  onvif_service onvif_;
  std::map<uint64_t, std::unique_ptr<http_connection>> connections_;
};

// The UI paths of the device. A stream URI may never take one of them.
const std::vector<std::string>& web_ui_paths();
// Whether a stream URI setting may be stored: a path of its own that is no
// UI, ONVIF or start-page path and cannot reach outside the stream routes.
bool stream_uri_allowed(const std::string& uri);

// The file work of the factory reset: "/enc/enc.ini" deleted, "/tmp/enc.ini"
// copied in its place (when there is one), "/enc/logo*.*" removed.
void restore_factory_files();

// Creates and starts the one server on port 80 and http_port, retrying (and
// asking for a reboot) while it cannot listen; 0.
int start_web_manager();
void stop_web_manager();

// Feeds of the delivery road (main thread), forwarded to the running server.
void ts_clients_send(int stream, const uint8_t* data, int length);
void ts_clients_frame(int stream, bool begin, bool video);
void private_clients_send(int stream, const uint8_t* packet, int length);
void mjpeg_distribute(int stream, const uint8_t* picture, int length);
void flv_distribute(int stream, const uint8_t* bytes, int length, int kind);
void hls_store_segment(int stream, const kord::shared_buffer& segment);
