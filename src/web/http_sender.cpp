#include "web/http_sender.h"

#include "core/request_helpers.h"
#include "core/utilities.h"

#include <cstring>

namespace {

// Whether the comma-separated field value holds the token (any case).
bool has_token(const std::string& value, const char* token) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t first = item.find_first_not_of(" \t");
    if (first != std::string::npos &&
        ascii_lower(item.substr(first, item.find_last_not_of(" \t") - first + 1)) == token)
      return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

bool is_reply_head(const void* data, size_t length) {
  return length >= 7 && std::memcmp(data, "HTTP/1.", 7) == 0;
}

}  // namespace

bool request_ends_connection(const std::string& header_block) {
  std::string connection;
  get_http_header(header_block, "Connection", connection);
  if (has_token(connection, "close")) return true;
  size_t line_end = header_block.find("\r\n");
  bool http10 =
      line_end != std::string::npos && line_end >= 9 && header_block.compare(line_end - 9, 9, " HTTP/1.0") == 0;
  return http10 && !has_token(connection, "keep-alive");
}

std::string close_reply_head(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  size_t line = reply.find("\r\n");
  if (end == std::string::npos) return reply;
  std::string head = reply.substr(0, line + 2);
  while (line < end) {
    size_t next = reply.find("\r\n", line + 2);
    std::string field = reply.substr(line + 2, next - line - 2);
    if (ascii_lower(field.substr(0, field.find(':'))) != "connection") head += field + "\r\n";
    line = next;
  }
  return head + "Connection: close\r\n\r\n" + reply.substr(end + 4);
}

bool http_sender::takes_head(uint32_t id, const void* data, size_t length) {
  if (final_reply_.load(std::memory_order_relaxed) != id || !is_reply_head(data, length)) return false;
  uint32_t expected = id;
  return final_reply_.compare_exchange_strong(expected, 0);
}

bool http_sender::send_pieces(uint32_t id, const void* p0, size_t l0, const void* p1, size_t l1, const void* p2,
                              size_t l2, const void* p3, size_t l3) {
  if (!p0 || !takes_head(id, p0, l0)) return engine_.send_pieces(id, p0, l0, p1, l1, p2, l2, p3, l3);
  std::string head = close_reply_head(std::string(static_cast<const char*>(p0), l0));
  return engine_.send_pieces(id, head.data(), head.size(), p1, l1, p2, l2, p3, l3);
}

bool http_sender::send_pieces_close(uint32_t id, const void* p0, size_t l0, const void* p1, size_t l1,
                                    const void* p2, size_t l2, const void* p3, size_t l3) {
  if (!p0 || !takes_head(id, p0, l0)) return engine_.send_pieces_close(id, p0, l0, p1, l1, p2, l2, p3, l3);
  std::string head = close_reply_head(std::string(static_cast<const char*>(p0), l0));
  return engine_.send_pieces_close(id, head.data(), head.size(), p1, l1, p2, l2, p3, l3);
}

namespace {

// A copy of the record with its head marked; its header words kept.
bool closing_copy(const kord::shared_buffer& record, kord::shared_buffer& copy) {
  std::string head = close_reply_head(std::string(reinterpret_cast<const char*>(record.data()), record.size()));
  if (!copy.reserve(static_cast<uint32_t>(head.size()))) return false;
  std::memcpy(copy.data(), head.data(), head.size());
  std::memcpy(copy.header, record.header, sizeof copy.header);
  return true;
}

}  // namespace

bool http_sender::send(uint32_t id, const kord::shared_buffer& record) {
  kord::shared_buffer copy;
  if (!takes_head(id, record.data(), record.size()) || !closing_copy(record, copy)) return engine_.send(id, record);
  return engine_.send(id, copy);
}

bool http_sender::send_batch(uint32_t id, const std::vector<kord::shared_buffer>& records) {
  if (records.empty() || !takes_head(id, records[0].data(), records[0].size())) return engine_.send_batch(id, records);
  std::vector<kord::shared_buffer> marked = records;
  kord::shared_buffer copy;
  if (closing_copy(records[0], copy)) marked[0] = copy;
  return engine_.send_batch(id, marked);
}
