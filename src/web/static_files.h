// The configuration pages: files below the program's "web" folder, read whole
// and sent with their header in one record. A request path never leaves that
// folder: "..", NUL, backslash and links that lead outside give "".
#pragma once

#include "core/tcp_service.h"

#include <cstdint>
#include <string>

// The real path of the regular file that a request path names below `root`,
// or "" when there is none or the path would leave the folder.
std::string resolve_static_file(const std::string& root, const std::string& path);
// Content type by the first of ".htm", ".css", ".xml", ".js", ".ini"/".rar" found in the path.
const char* static_content_type(const std::string& path);

// The fixed 404 reply (empty body).
extern const char* const not_found_reply;

// The generic 200 header for a body of `length` bytes.
std::string ok_header(size_t length, const std::string& content_type);

// Sends the file that the request path names below `root` (or the backup
// archive that "/up.rar" names when the program runs from "/tmp/"), else 404.
void send_static_file(tcp_service& server, uint32_t id, const std::string& root, const std::string& path);
