/*
 * Checks how static web files are served: request paths resolved strictly inside a test web root,
 * a content type chosen by the first known suffix, and the fixed not-found reply and 200 header
 * text.
 */
#include "web/static_files.h"
#include "web_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Expected values come from resolving the target file itself, so the root's absolute path never
// appears; /inside.html must give the same result as /index.html, while refused rows must give "".
TEST(static_files, request_paths_never_leave_the_web_folder) {
  std::string root = web_test::make_web_root();
  struct row {
    std::string path;
    std::string file;  // "" when refused
  } rows[] = {
      {"/index.html", "/index.html"},
      {"/sub/page.htm", "/sub/page.htm"},
      {"//sub//page.htm", "/sub/page.htm"},
      {"/inside.html", "/index.html"},
      {"/outside.html", ""},
      {"/up/secret.txt", ""},
      {"/../secret.txt", ""},
      {"/sub/../index.html", ""},
      {"/..", ""},
      {std::string("/index.html\0.png", 16), ""},
      {"/back\\slash.html", ""},
      {"/sub", ""},
      {"/", ""},
      {"/missing.html", ""},
      {"index.html", ""},
      {"/...html", ""},
  };
  for (const row& r : rows) {
    std::string expected = r.file.empty() ? std::string() : resolve_static_file(root, r.file);
    if (!r.file.empty()) {
      // An empty expectation here would let a refused path count as a match, so the test stops.
      ASSERT_FALSE(expected.empty()) << r.file;
    }
    EXPECT_EQ(resolve_static_file(root, r.path), expected) << r.path;
  }
}

TEST(static_files, content_type_follows_the_first_known_suffix) {
  struct row {
    const char* path;
    const char* type;
  } rows[] = {
      {"/a.html", "text/html; charset=utf-8"},
      {"/a.css", "text/css; charset=utf-8"},
      {"/a.xml", "text/xml; charset=utf-8"},
      {"/a.js", "application/x-javascript; charset=utf-8"},
      {"/enc.ini", "application/octet-stream"},
      {"/up.rar", "application/octet-stream"},
      {"/a.png", "*/*"},
      {"/a.htm.js", "text/html; charset=utf-8"},
  };
  for (const row& r : rows) EXPECT_STREQ(static_content_type(r.path), r.type) << r.path;
}

TEST(static_files, not_found_reply_is_the_fixed_86_bytes) {
  // The not-found reply is a fixed text whose length must stay 86 bytes.
  EXPECT_EQ(std::string(not_found_reply).size(), 86u);
  std::string header = ok_header(12, "text/html");
  EXPECT_EQ(header,
            "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 12\r\nContent-Type: text/html\r\n"
            "Access-Control-Allow-Origin: *\r\n\r\n");
}

}  // namespace
