/*
 * Wraps a tcp_service engine and forwards its calls, but while a request is being answered it
 * rewrites the Connection fields of the first final reply head sent to that connection.
 * begin_reply records the connection id, the mark and the answering thread; marked_head claims the
 * mark once with a compare-exchange on head_mark_, so only one head per reply is rewritten even
 * when several threads send to that id. note sets refused_ when the engine refuses a send made by
 * the answering thread to the replying connection, and end_reply clears the state and reports that
 * flag. Single-record, piece and batch sends all pass through the same marking.
 */
#include "web/http_sender.h"

#include "core/request_helpers.h"
#include "core/utilities.h"

#include <cstring>

namespace {

// Whether the comma-separated field value holds the token (any case).
bool has_token(const std::string& value, const char* token) {
  size_t start = 0;
  // Running while start is at most the size lets an empty last item after a final comma still be
  // checked; "Keep-Alive, Upgrade" yields "keep-alive" and "upgrade" after trimming and lowering.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (ascii_lower(trim_blanks(item)) == token) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

// A final reply head: an interim 1xx one ("100 Continue") leaves the mark to it.
bool is_reply_head(const void* data, size_t length) {
  if (!data || length < 7 || std::memcmp(data, "HTTP/1.", 7) != 0) return false;
  // Byte 9 is the first digit of the status code, so "HTTP/1.1 100 Continue" is not a final head;
  // a head under 10 bytes counts as final.
  return length < 10 || static_cast<const char*>(data)[9] != '1';
}

// The reply head with its Connection fields replaced by one saying `value`.
std::string head_saying(const std::string& reply, const char* value) {
  return with_header_field(reply, "connection", std::string("Connection: ") + value);
}

}  // namespace

bool request_ends_connection(const std::string& header_block) {
  std::string connection;
  get_http_header(header_block, "Connection", connection);
  // A "close" token ends the connection whatever the version says.
  if (has_token(connection, "close")) return true;
  // An HTTP/1.0 request ends its connection unless it lists keep-alive.
  return has_http_version(header_block, "HTTP/1.0") && !has_token(connection, "keep-alive");
}

reply_connection reply_connection_for(const std::string& header_block) {
  if (request_ends_connection(header_block)) return reply_connection::close;
  // HTTP/1.1 kept open leaves the handler's head as is; HTTP/1.0 kept open needs keep-alive
  // written into the head.
  return has_http_version(header_block, "HTTP/1.0") ? reply_connection::keep_alive : reply_connection::as_sent;
}

std::string close_reply_head(const std::string& reply) { return head_saying(reply, "close"); }

std::string keep_alive_reply_head(const std::string& reply) {
  // Without the blank line there is no whole head, and the reply goes back unchanged.
  size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  // The head keeps its closing blank line so the header lookups stop there and never read the
  // body.
  std::string head = reply.substr(0, end + 4);
  std::string connection, length;
  // A body without a length (a stream) ends with its connection.
  bool closes = get_http_header(head, "Connection", connection) && has_token(connection, "close");
  // Only a head that does not close and has a Content-Length is rewritten; otherwise the client
  // finds the body's end only when the connection closes.
  return closes || !get_http_header(head, "Content-Length", length) ? reply : head_saying(reply, "keep-alive");
}

void http_sender::begin_reply(uint32_t id, reply_connection mark) {
  // Recording the answering thread keeps sends made by feed threads to the same id from counting
  // as refusals.
  answering_ = std::this_thread::get_id();
  refused_ = false;
  mark_ = mark;
  // For as_sent the mark stays 0, which matches no connection since ids are never 0, so heads pass
  // untouched.
  head_mark_ = mark == reply_connection::as_sent ? 0 : id;
  replying_ = id;
}

bool http_sender::end_reply() {
  replying_ = 0;
  head_mark_ = 0;
  answering_ = std::thread::id();
  // exchange reads the flag and resets it, so the next reply starts clear.
  return refused_.exchange(false);
}

bool http_sender::note(uint32_t id, bool queued) {
  // The queued result is passed back unchanged, whether or not it is noted.
  if (!queued && id == replying_.load() && answering_.load() == std::this_thread::get_id()) refused_ = true;
  return queued;
}

bool http_sender::marked_head(uint32_t id, const void* data, size_t length, std::string& head) {
  // The relaxed load only screens cheaply; the compare-exchange below decides which sender takes
  // the mark.
  if (head_mark_.load(std::memory_order_relaxed) != id || !is_reply_head(data, length)) return false;
  uint32_t expected = id;
  // Of two threads sending heads to the same id at once, only the one that swaps id for 0 rewrites
  // its head.
  if (!head_mark_.compare_exchange_strong(expected, 0)) return false;
  std::string given(static_cast<const char*>(data), length);
  // head_mark_ is set only for close or keep_alive, so mark_ here is one of those two.
  head = mark_ == reply_connection::close ? close_reply_head(given) : keep_alive_reply_head(given);
  return true;
}

bool http_sender::send_pieces(uint32_t id, const void* p0, size_t l0, const void* p1, size_t l1, const void* p2,
                              size_t l2, const void* p3, size_t l3) {
  std::string head;
  // Only the first piece is checked for a head; p0 then points into head, which lives until the
  // engine call below returns.
  if (marked_head(id, p0, l0, head)) {
    p0 = head.data();
    l0 = head.size();
  }
  return note(id, engine_.send_pieces(id, p0, l0, p1, l1, p2, l2, p3, l3));
}

bool http_sender::send_pieces_close(uint32_t id, const void* p0, size_t l0, const void* p1, size_t l1,
                                    const void* p2, size_t l2, const void* p3, size_t l3) {
  std::string head;
  if (marked_head(id, p0, l0, head)) {
    p0 = head.data();
    l0 = head.size();
  }
  return note(id, engine_.send_pieces_close(id, p0, l0, p1, l1, p2, l2, p3, l3));
}

namespace {

// A record holding the marked head, with the header words of the one it replaces.
bool marked_copy(const kord::shared_buffer& record, const std::string& head, kord::shared_buffer& copy) {
  if (!copy.reserve(static_cast<uint32_t>(head.size()))) return false;
  std::memcpy(copy.data(), head.data(), head.size());
  // The copy keeps the header words of the record it replaces, only its bytes differ.
  std::memcpy(copy.header, record.header, sizeof copy.header);
  return true;
}

}  // namespace

bool http_sender::send(uint32_t id, const kord::shared_buffer& record) {
  std::string head;
  kord::shared_buffer copy;
  // Without a mark, or when the copy cannot be reserved, the record goes out unmarked.
  if (!marked_head(id, record.data(), record.size(), head) || !marked_copy(record, head, copy))
    return note(id, engine_.send(id, record));
  return note(id, engine_.send(id, copy));
}

bool http_sender::send_batch(uint32_t id, const std::vector<kord::shared_buffer>& records) {
  std::string head;
  if (records.empty() || !marked_head(id, records[0].data(), records[0].size(), head))
    return note(id, engine_.send_batch(id, records));
  // Only the first record is replaced; if its copy fails the batch goes out with the unmarked head
  // although the mark is already taken.
  std::vector<kord::shared_buffer> marked = records;
  kord::shared_buffer copy;
  if (marked_copy(records[0], head, copy)) marked[0] = copy;
  return note(id, engine_.send_batch(id, marked));
}
