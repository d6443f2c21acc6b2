/*
 * Takes in a file upload that arrives over several calls to receive_upload. Each call records a
 * progress figure for the session, sends a fixed reply header on the first call and then sends one
 * progress dot per call. Once header plus content have all arrived, save_upload locates the
 * "upgrade" part, chooses a target from its name and bytes, and passes the request bytes to
 * start_upload_task. handle_up_progress returns the stored figure for a session id as text.
 */
#include "web/upload_receiver.h"

#include "web/long_progress.h"
#include "web/progress_registry.h"
#include "web/upload_target.h"

#include <cstdio>

namespace {

constexpr int32_t reply_dots = 10240;
constexpr int32_t dots_kept_for_the_end = 31;
// The announced Content-Length equals reply_dots, so the dots sent over the upload make up the
// reply body.
const std::string upload_reply_header =
    "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n\r\n";

void send_reply_header(http_connection& connection) {
  connection.server().send_pieces(connection.id(), upload_reply_header.data(), upload_reply_header.size());
}

}  // namespace

void receive_upload(http_connection& connection) {
  if (connection.content_length() == 0) return;
  const uint64_t whole = uint64_t{connection.header_length()} + connection.content_length();
  const uint64_t received = connection.received().size();
  set_progress(connection.session_id(), upload_receive_figure(received, connection.content_length()));
  if (connection.reply_counter() == 0) send_reply_header(connection);
  // Dots stop once 31 or fewer of the 10240 remain, keeping that room for the closing
  // send_progress_dot(true).
  if (reply_dots - connection.reply_counter() > dots_kept_for_the_end) connection.send_progress_dot(false);
  if (received < whole) return;

  const std::string session = connection.session_id();
  // A failed save stores -1 as the session's progress.
  if (!save_upload(connection)) set_progress(session, -1);
  connection.send_progress_dot(true);
  connection.reset_request();
}

bool save_upload(http_connection& connection) {
  upload_part part;
  if (!find_upload_part(connection.received(), connection.header_length(), connection.boundary(), part)) {
    puts("upload without an \"upgrade\" part");
    return false;
  }
  std::string name = upload_short_name(part.file_name);
  upload_bytes bytes;
  bytes.begin = part.begin;
  bytes.length = part.length;
  bytes.request = connection.take_request();
  // Refuses a part whose begin plus length reaches past the request taken from the connection.
  if (bytes.request.size() < part.begin + part.length) return false;
  std::string target = choose_upload_target(name, bytes.data(), bytes.length);
  if (target.empty()) return false;
  start_upload_task(connection.session_id(), target, std::move(bytes));
  return true;
}

bool handle_up_progress(const std::string&, param_list params, http_reply& reply, const std::string&,
                        const std::string&, uint64_t, int32_t, uint32_t) {
  std::string id;
  get_param(params, "id", id);
  int32_t value = get_progress(id);
  // The progress value is printed for each poll before being turned into text.
  printf("session id (%s) = %d\n", id.c_str(), value);
  reply.first = "text/html";
  reply.second = progress_text(value);
  return true;
}
