/*
 * Serves files from a folder by request path. send_static_file tries the backup archive first,
 * then resolve_static_file, which refuses unsafe paths, resolves links with realpath, and checks
 * that the result stays under the root and is a regular file. The file is read whole into memory
 * and goes out with ok_header as two pieces of one send_pieces call. When any step fails, the
 * fixed 404 reply goes out instead.
 */
#include "web/static_files.h"

#include "core/config.h"
#include "core/utilities.h"
#include "platform/platform.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

const char* const not_found_reply =
    "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nContent-Type: */*\r\n\r\n";

namespace {

// Largest file sent; the whole file is held in memory while it goes out.
constexpr long max_file_bytes = 256L << 20;

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// No segment "..", no NUL and no backslash; a leading '/'.
bool safe_request_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return false;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    // Each '/'-separated segment is compared, and only a segment of exactly ".." is refused:
    // "/a/../b" fails, "/..x" passes; at runs to size+1 so the last segment is checked too.
    if (path.compare(at, end - at, "..") == 0 && end - at == 2) return false;
    at = end + 1;
  }
  return true;
}

bool read_whole(const std::string& path, std::string& contents) {
  // The 'e' mode flag (glibc) opens with close-on-exec; the unique_ptr closes the file on every
  // return.
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "rbe"), &fclose);
  if (!file) return false;
  constexpr size_t chunk = 204800;
  for (;;) {
    size_t at = contents.size();
    // The cap is tested before each chunk, so once more than max_file_bytes have been read and the
    // file goes on, reading stops with false.
    if (at > static_cast<size_t>(max_file_bytes)) return false;
    contents.resize(at + chunk);
    size_t got = fread(&contents[at], 1, chunk, file.get());
    // contents is shrunk back to what fread delivered; a short read ends the loop, true only
    // without a stream error.
    contents.resize(at + got);
    if (got < chunk) return !ferror(file.get());
  }
}

// The firmware backup that the program offers as "/up.rar" when it runs from "/tmp/".
std::string backup_archive(const std::string& path) {
  if (path != "/up.rar" || get_exe_path() != "/tmp/") return std::string();
  std::string enc;
  get_enc_dir(enc);
  return platform::map_path(enc + "obj.rar");
}

}  // namespace

std::string resolve_static_file(const std::string& root, const std::string& path) {
  if (!safe_request_path(path)) return std::string();
  std::string base = real_path(root);
  if (base.empty()) return std::string();
  std::string file = real_path(base + path);
  // The resolved path must lie strictly below base: the '/' check refuses "/app/webx/a" for base
  // "/app/web", and the size check refuses base itself.
  if (file.size() <= base.size() + 1 || file.compare(0, base.size(), base) != 0 || file[base.size()] != '/')
    return std::string();
  struct stat info;
  if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::string();
  return file;
}

const char* static_content_type(const std::string& path) {
  // Substrings are tested in this order anywhere in the path, so the first listed match wins.
  if (path.find(".htm") != std::string::npos) return "text/html; charset=utf-8";
  if (path.find(".css") != std::string::npos) return "text/css; charset=utf-8";
  if (path.find(".xml") != std::string::npos) return "text/xml; charset=utf-8";
  if (path.find(".js") != std::string::npos) return "application/x-javascript; charset=utf-8";
  if (path.find(".ini") != std::string::npos || path.find(".rar") != std::string::npos)
    return "application/octet-stream";
  return "*/*";
}

std::string ok_header(size_t length, const std::string& content_type) {
  char header[2048];
  snprintf(header, sizeof header,
           "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: %zu\r\nContent-Type: %s\r\n"
           "Access-Control-Allow-Origin: *\r\n\r\n",
           length, content_type.c_str());
  return header;
}

void send_static_file(tcp_service& server, uint32_t id, const std::string& root, const std::string& path) {
  std::string file = backup_archive(path);
  if (file.empty()) file = resolve_static_file(root, path);
  std::string contents;
  if (file.empty() || !read_whole(file, contents)) {
    printf("not find file %s\n", (root + path).c_str());
    server.send_pieces(id, not_found_reply, strlen(not_found_reply));
    return;
  }
  printf("send file %s\n", file.c_str());
  std::string header = ok_header(contents.size(), static_content_type(path));
  server.send_pieces(id, header.data(), header.size(), contents.data(), contents.size());
}
