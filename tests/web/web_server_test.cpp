#include "web_server_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using web_test::body_of;
using web_test::client;
using web_test::get;
using web_test::web_server;
using namespace std::chrono_literals;

const char* const not_found =
    "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nContent-Type: */*\r\n\r\n";

TEST_F(web_server, answers_files_404_and_401_by_path) {
  start();
  struct row {
    std::string request;
    std::string status;
    std::string body;
  } rows[] = {
      {get("/index.html"), "HTTP/1.1 200 OK", "<html>index</html>"},
      {get("/sub/page.htm"), "HTTP/1.1 200 OK", "<p>page</p>"},
      {get("/style.css"), "HTTP/1.1 200 OK", "body{}"},
      {get("/missing.css"), "HTTP/1.1 404 Not Found", ""},
      {get("/outside.html"), "HTTP/1.1 404 Not Found", ""},
      {get("/../webtest/secret.txt?user=vomut&pass=vomut"), "HTTP/1.1 404 Not Found", ""},
      {get("/data.ini"), "HTTP/1.1 401 UNAUTHORIZED", ""},
      {get("/data.ini?user=vomut&pass=vomut"), "HTTP/1.1 200 OK", "a:1\n"},
      {get("/data.ini?user=vomut&pass=wrong"), "HTTP/1.1 401 UNAUTHORIZED", ""},
      {get("/get_sys"), "HTTP/1.1 401 UNAUTHORIZED", ""},
      {get("/"), "HTTP/1.1 401 UNAUTHORIZED", ""},
      {get("/", "User-Agent: Mozilla/5.0 Edge/18\r\n"), "HTTP/1.1 200 OK", "<html>index</html>"},
      {get("/onvif/none"), "HTTP/1.1 404 Not Found", ""},
  };
  for (const row& r : rows) {
    std::string reply = ask(r.request);
    EXPECT_EQ(status_line(reply), r.status) << r.request;
    EXPECT_EQ(body_of(reply), r.body) << r.request;
  }
  EXPECT_EQ(ask(get("/missing.css")), not_found);
  std::string file = ask(get("/index.html"));
  EXPECT_NE(file.find("Content-Length: 18\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos);
}

TEST_F(web_server, pipelined_and_split_requests_are_answered_in_order) {
  start();
  client c(port);
  ASSERT_TRUE(c.send(get("/style.css") + get("/missing.html") + get("/index.html")));
  EXPECT_EQ(body_of(c.read_response()), "body{}");
  EXPECT_EQ(c.read_response(), not_found);
  EXPECT_EQ(body_of(c.read_response()), "<html>index</html>");
  std::string split = get("/sub/page.htm");
  c.send(split.substr(0, 7));
  std::this_thread::sleep_for(50ms);
  c.send(split.substr(7, 10));
  EXPECT_EQ(c.read_response(200ms), "");
  c.send(split.substr(17));
  EXPECT_EQ(body_of(c.read_response()), "<p>page</p>");
}

TEST_F(web_server, basic_and_digest_logins_open_protected_paths) {
  start();
  EXPECT_EQ(status_line(ask(get("/data.ini", basic_header("vomut:vomut")))), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(ask(get("/data.ini", basic_header("vomut:bad")))), "HTTP/1.1 401 UNAUTHORIZED");
  EXPECT_EQ(status_line(ask(get("/data.ini", basic_header("root:vomut")))), "HTTP/1.1 401 UNAUTHORIZED");
  // A wrong query login still lets a good Authorization header through.
  EXPECT_EQ(status_line(ask(get("/data.ini?user=vomut&pass=x", basic_header("vomut:vomut")))), "HTTP/1.1 200 OK");

  client c(port);
  c.send(get("/data.ini"));
  std::string challenge = c.read_response();
  std::string nonce = nonce_of(challenge);
  ASSERT_EQ(nonce.size(), 32u) << challenge;
  c.send(get("/data.ini", digest_header(nonce, "/data.ini", "00000001")));
  EXPECT_EQ(body_of(c.read_response()), "a:1\n");
  // The same header again (a replay) is refused, and asks for a new nonce.
  c.send(get("/data.ini", digest_header(nonce, "/data.ini", "00000001")));
  std::string replay = c.read_response();
  EXPECT_EQ(status_line(replay), "HTTP/1.1 401 UNAUTHORIZED");
  EXPECT_NE(replay.find("stale=TRUE"), std::string::npos);
  // A header made for another uri does not open this one.
  c.send(get("/data.ini", digest_header(nonce, "/index.html", "00000002")));
  EXPECT_EQ(status_line(c.read_response()), "HTTP/1.1 401 UNAUTHORIZED");
  // A changed password counts at once.
  config.html_password = "changed";
  c.send(get("/data.ini", digest_header(nonce, "/data.ini", "00000003")));
  EXPECT_EQ(status_line(c.read_response()), "HTTP/1.1 401 UNAUTHORIZED");
  c.send(get("/data.ini", digest_header(nonce, "/data.ini", "00000004", "changed")));
  EXPECT_EQ(status_line(c.read_response()), "HTTP/1.1 200 OK");
}

TEST_F(web_server, a_stream_uri_on_a_ui_path_or_a_file_frees_nothing_else) {
  config.group[0].stream[0].http_flv_uri = "/debug";     // a UI path
  config.group[0].stream[1].http_hls_uri = "/data.ini";  // a protected file, no playlist yet
  start();
  EXPECT_EQ(status_line(ask(get("/debug"))), "HTTP/1.1 401 UNAUTHORIZED");
  EXPECT_EQ(status_line(ask(get("/data.ini"))), "HTTP/1.1 401 UNAUTHORIZED");
  EXPECT_EQ(body_of(ask(get("/data.ini?user=vomut&pass=vomut"))), "a:1\n");
}

TEST_F(web_server, passwords_never_reach_the_log) {
  config.html_password = "s3cretpw";
  start();
  testing::internal::CaptureStdout();
  ask(get("/data.ini?user=vomut&pass=s3cretpw"));
  client c(port);
  c.send(get("/data.ini"));
  std::string nonce = nonce_of(c.read_response());
  c.send(get("/data.ini", digest_header(nonce, "/data.ini", "00000001", "s3cretpw")));
  c.read_response();
  ask(get("/data.ini", basic_header("vomut:s3cretpw")));
  std::this_thread::sleep_for(50ms);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find("s3cretpw"), std::string::npos) << log;
  EXPECT_EQ(log.find(md5_hex("vomut:zelk:s3cretpw")), std::string::npos) << log;
  EXPECT_NE(log.find("get:/data.ini"), std::string::npos) << log;
}

std::string upload_head(const std::string& extra, size_t length) {
  return "POST /upload?id=7 HTTP/1.1\r\nHost: device\r\n" + extra +
         "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST_F(web_server, uploads_are_judged_on_their_header) {
  int calls = 0;
  size_t seen = 0;
  start();
  manager->set_upload_receiver([&](http_connection& connection) {
    ++calls;
    seen = connection.received().size();
    if (seen >= connection.header_length() + connection.content_length()) {
      connection.send_progress_dot(true);
      connection.reset_request();
    }
  });
  {  // no login: refused before any of the body is sent, then closed
    client c(port);
    c.send(upload_head("", 1000));
    EXPECT_EQ(status_line(c.read_response()), "HTTP/1.1 401 UNAUTHORIZED");
    c.send(std::string(1000, 'x'));
    EXPECT_EQ(calls, 0);
  }
  {  // a body over the limit is refused on its header, then closed
    client c(port);
    c.send(upload_head(basic_header("vomut:vomut"), 1u << 30));
    EXPECT_EQ(status_line(c.read_response()), "HTTP/1.1 413 Content Too Large");
    EXPECT_TRUE(c.closed());
  }
  {  // logged in: every arrival goes to the receiver, then the connection serves again
    client c(port);
    std::string head = upload_head(basic_header("vomut:vomut"), 10);
    c.send(head);
    ASSERT_TRUE(web_test::eventually([&] { return calls == 1; }));
    c.send("0123456789");
    ASSERT_TRUE(c.read_bytes(10240));
    EXPECT_EQ(c.buffer(), std::string(10240, '.'));
    c.buffer().clear();
    c.send(get("/style.css"));
    EXPECT_EQ(body_of(c.read_response()), "body{}");
    EXPECT_EQ(seen, head.size() + 10);
  }
}

TEST_F(web_server, a_request_without_header_lines_is_answered) {
  start();
  EXPECT_EQ(status_line(ask("GET /index.html HTTP/1.0\r\n\r\n")), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(ask("GET /index.html HTTP/1.1\r\n\r\n")), "HTTP/1.1 400 Bad Request") << "no Host";
}

TEST_F(web_server, broken_or_oversized_requests_close_the_connection) {
  start();
  const std::string too_large = "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct row {
    const char* name;
    std::string bytes;
    std::string reply;
  } rows[] = {
      {"no request line", "garbage\r\n\r\n", ""},
      {"unknown method", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"header without end", std::string(40000, 'a'), ""},
      {"body over the limit", "POST /set_sys HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", too_large},
      {"SOAP body over the limit",
       "POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n<s:Envelope>", too_large},
  };
  for (const row& r : rows) {
    client c(port);
    c.send(r.bytes);
    EXPECT_TRUE(c.closed()) << r.name;
    EXPECT_EQ(c.buffer(), r.reply) << r.name;
  }
}

// The body in chunks of `size` bytes, the first with an extension, then a trailer field.
std::string chunked(const std::string& body, size_t size) {
  std::string chunks;
  for (size_t at = 0; at < body.size(); at += size) {
    std::string part = body.substr(at, size);
    char line[32];
    std::snprintf(line, sizeof line, "%zx%s\r\n", part.size(), at == 0 ? ";name=\"a b\"" : "");
    chunks += line + part + "\r\n";
  }
  return chunks + "0\r\nX-Check: 1\r\n\r\n";
}

std::string post(const std::string& target, const std::string& fields, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: device\r\n" + fields + "\r\n" + body;
}

std::string osd_form(int x) { return "input=0&enc_chn=0&osd_chn=0&x=" + std::to_string(x); }

std::string sized(const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n"; }

const std::string chunked_field = "Transfer-Encoding: chunked\r\n";

// RFC 9112, 6.1 and 7.1: a chunked body is read whole however its bytes
// arrive, and the connection goes on; a body that cannot be read is refused
// and the connection ends.
TEST_F(web_server, chunked_bodies_are_read_and_bad_framing_refused) {
  web_manager_options options;
  options.http.max_body_bytes = 1000;
  start(options);
  const std::string login = basic_header("vomut:vomut");
  const std::string setter = login + chunked_field;
  const std::string ok = "HTTP/1.1 200 OK", bad = "HTTP/1.1 400 Bad Request";
  const std::string too_large = "HTTP/1.1 413 Content Too Large";
  std::string long_extensions;  // 70 bytes in chunks of 1, with 1000 bytes of extension each
  for (int i = 0; i < 70; ++i) long_extensions += "1;" + std::string(1000, 'e') + "\r\na\r\n";
  struct row {
    const char* what;
    std::string request;
    std::string status;
    int x;         // the overlay's x after it
    size_t piece;  // sent in writes of this many bytes; 0: at once
  } rows[] = {
      {"a chunked setter", post("/set_osd", setter, chunked(osd_form(21), 7)), ok, 21, 0},
      {"in writes of 3 bytes", post("/set_osd", setter, chunked(osd_form(22), 5)), ok, 22, 3},
      {"one chunk, the coding in capitals",
       post("/set_osd", login + "Transfer-Encoding: Chunked\r\n", chunked(osd_form(23), 100)), ok, 23, 0},
      {"a chunk size not in hexadecimal", post("/set_osd", setter, "zz\r\nabc\r\n0\r\n\r\n"), bad, 23, 0},
      {"an empty chunk size", post("/set_osd", setter, "\r\nabc\r\n0\r\n\r\n"), bad, 23, 0},
      {"a chunk size past 64 bits", post("/set_osd", setter, "10000000000000000\r\nabc\r\n0\r\n\r\n"), bad, 23, 0},
      {"chunk data without its CRLF", post("/set_osd", setter, "3\r\nabcd\r\n0\r\n\r\n"), bad, 23, 0},
      {"a chunk-size line without end", post("/set_osd", setter, "1;" + std::string(2000, 'e')), bad, 23, 0},
      {"another coding", post("/set_osd", login + "Transfer-Encoding: gzip\r\n", osd_form(24)),
       "HTTP/1.1 501 Not Implemented", 23, 0},
      {"another coding before chunked",
       post("/set_osd", login + "Transfer-Encoding: gzip\r\n" + chunked_field, chunked(osd_form(24), 100)),
       "HTTP/1.1 501 Not Implemented", 23, 0},
      {"with Content-Length", post("/set_osd", setter + sized(osd_form(24)), chunked(osd_form(24), 100)), bad, 23, 0},
      {"by HTTP/1.0", "POST /set_osd HTTP/1.0\r\n" + setter + "\r\n" + chunked(osd_form(24), 100), bad, 23, 0},
      {"an upload",
       post("/upload?id=7", setter + "Content-Type: multipart/form-data; boundary=XyZ\r\n", chunked("--XyZ--", 100)),
       "HTTP/1.1 411 Length Required", 23, 0},
      {"a chunk over the limit", post("/set_osd", setter, "3e9\r\n"), too_large, 23, 0},
      {"chunks over the limit together", post("/set_osd", setter, chunked(std::string(1001, 'a'), 500)), too_large,
       23, 0},
      {"raw bytes far over the limit", post("/set_osd", setter, long_extensions), too_large, 23, 0},
  };
  const osd_config& osd = config.group[0].stream[0].osd[0];
  for (const row& r : rows) {
    client c(port);
    std::string bytes = r.request + get("/index.html");
    if (r.piece)
      c.send_in_pieces(bytes, r.piece);
    else
      c.send(bytes);  // may be cut short where the server refuses
    std::string reply = c.read_response(10s);
    EXPECT_EQ(status_line(reply), r.status) << r.what;
    EXPECT_EQ(osd.x, r.x) << r.what;
    if (r.status == ok) {
      EXPECT_EQ(body_of(c.read_response()), "<html>index</html>") << r.what;
      continue;
    }
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << r.what << "\n" << reply;
    EXPECT_TRUE(c.closed()) << r.what;
    EXPECT_EQ(c.buffer(), "") << r.what;
  }
}

// RFC 9110, 10.1.1: "100 Continue" comes as soon as the header shows that the
// body will be read, never before a final answer on the header, and not to
// HTTP/1.0; the final reply head still says how the connection goes on.
TEST_F(web_server, expect_100_continue_is_answered_before_the_body) {
  start();
  std::atomic<int> arrivals{0};
  manager->set_upload_receiver([&](http_connection& connection) {
    ++arrivals;
    if (connection.received().size() < connection.header_length() + connection.content_length()) return;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\n\r\n";
    connection.server().send_pieces(connection.id(), head.data(), head.size());
    connection.send_progress_dot(true);
    connection.reset_request();
  });
  const std::string login = basic_header("vomut:vomut");
  const std::string expect = "Expect: 100-continue\r\n";
  const std::string continued = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string form = osd_form(31);
  const std::string soap =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tds=\"http://www.onvif.org/ver10/"
      "device/wsdl\"><s:Body><tds:GetSystemDateAndTime/></s:Body></s:Envelope>";
  const std::string upload = "--XyZ\r\nContent-Disposition: form-data; name=\"upgrade\"; filename=\"a.ini\"\r\n\r\n"
                             "a:1\r\n--XyZ--\r\n";
  const std::string ok = "HTTP/1.1 200 OK";
  struct row {
    const char* what;
    std::string head;
    std::string body;
    bool continues;  // "100 Continue" before any of the body
    std::string status;
    bool closes;
  } rows[] = {
      {"a setter", post("/set_osd", login + expect + sized(form), ""), form, true, ok, false},
      {"a chunked setter", post("/set_osd", login + expect + chunked_field, ""), chunked(form, 8), true, ok, false},
      {"an ONVIF request", post("/onvif/device_service", expect + sized(soap), ""), soap, true, ok, false},
      {"an upload", upload_head(login + expect, upload.size()), upload, true, ok, false},
      {"a setter that asks to close", post("/set_osd", login + expect + "Connection: close\r\n" + sized(form), ""),
       form, true, ok, true},
      {"an upload without the login", upload_head(expect, upload.size()), "", false, "HTTP/1.1 401 UNAUTHORIZED",
       true},
      {"an upload by HTTP/1.0",
       "POST /upload?id=7 HTTP/1.0\r\n" + login + expect + "Content-Type: multipart/form-data; boundary=XyZ\r\n" +
           sized(upload) + "\r\n",
       upload, false, ok, true},
  };
  for (const row& r : rows) {
    client c(port);
    int seen = arrivals;
    ASSERT_TRUE(c.send(r.head)) << r.what;
    if (r.continues) {
      ASSERT_TRUE(c.read_bytes(continued.size())) << r.what;
      EXPECT_EQ(c.buffer(), continued) << r.what;
      c.buffer().clear();
    } else if (!r.body.empty()) {  // a 100 would come before the upload's header reaches its receiver
      ASSERT_TRUE(web_test::eventually([&] { return arrivals > seen; })) << r.what;
    }
    c.send(r.body);
    std::string reply = c.read_response();
    EXPECT_EQ(status_line(reply), r.status) << r.what;
    std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    EXPECT_EQ(head.find("\r\nConnection: close\r\n") != std::string::npos, r.closes) << r.what << "\n" << head;
    if (r.closes) {
      EXPECT_TRUE(c.closed()) << r.what;
    }
  }
  EXPECT_EQ(config.group[0].stream[0].osd[0].x, 31);
}

// RFC 9112, 2.2, 5.1, 5.2 and 6.3: a header that a proxy could frame another
// way is refused and its connection ends, so no body is ever answered as a
// request; a sound body is read the same way on every method.
TEST_F(web_server, a_request_framed_in_doubt_is_refused_and_every_body_is_read) {
  start();
  const std::string login = basic_header("vomut:vomut");
  const std::string smuggled = get("/missing.css");  // answered 404 if taken for a request
  const std::string length = sized(smuggled);
  const std::string bad = "HTTP/1.1 400 Bad Request";
  struct row {
    const char* what;
    std::string request;
    std::string status;  // of its reply; the next request is answered unless it is 400
  } rows[] = {
      {"two lengths that disagree", post("/set_osd", login + "Content-Length: 0\r\n" + length, smuggled), bad},
      {"a negative length", post("/set_osd", login + "Content-Length: -1\r\n", smuggled), bad},
      {"a length with a sign", post("/set_osd", login + "Content-Length: +" + std::to_string(smuggled.size()) + "\r\n",
                                    smuggled), bad},
      {"a length in hexadecimal", post("/set_osd", login + "Content-Length: 0x2b\r\n", smuggled), bad},
      {"a list of lengths that disagree", post("/set_osd", login + "Content-Length: 0, 4\r\n", smuggled), bad},
      {"a blank before the colon of Transfer-Encoding",
       post("/set_osd", login + "Transfer-Encoding : chunked\r\n" + length, chunked(smuggled, 100)), bad},
      {"a blank before the colon of Content-Length",
       post("/set_osd", login + "Content-Length : " + std::to_string(smuggled.size()) + "\r\n", smuggled), bad},
      {"a folded coding", post("/set_osd", login + chunked_field + " , identity\r\n", chunked(smuggled, 100)), bad},
      {"a folded line anywhere", get("/style.css", "X-A: b\r\n\tc\r\n" + length) + smuggled, bad},
      {"a bare LF hiding a field", post("/set_osd", login + "X-A: b\n" + chunked_field, chunked(smuggled, 100)), bad},
      {"a bare CR", get("/style.css", "X-A: b\rc\r\n"), bad},
      {"a field line without a colon", get("/style.css", "Transfer-Encoding chunked\r\n"), bad},
      {"one length repeated", post("/set_osd", login + length + length, smuggled), "HTTP/1.1 200 OK"},
      {"a list of one length", post("/set_osd", login + "Content-Length: 43, 043\r\n", smuggled), "HTTP/1.1 200 OK"},
      {"a GET with a body", get("/style.css", length) + smuggled, "HTTP/1.1 200 OK"},
      {"a GET with a chunked body", get("/style.css", chunked_field) + chunked(smuggled, 10), "HTTP/1.1 200 OK"},
      {"a sized setter", post("/set_osd", login + sized(osd_form(41)), osd_form(41)), "HTTP/1.1 200 OK"},
  };
  ASSERT_EQ(smuggled.size(), 43u);
  for (const row& r : rows) {
    client c(port);
    c.send(r.request + get("/index.html"));  // may be cut short where the server refuses
    std::string reply = c.read_response(10s);
    EXPECT_EQ(status_line(reply), r.status) << r.what;
    if (r.status == bad) {
      EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << r.what << "\n" << reply;
      EXPECT_TRUE(c.closed()) << r.what;
      EXPECT_EQ(c.buffer(), "") << r.what;
      continue;
    }
    EXPECT_EQ(body_of(c.read_response()), "<html>index</html>") << r.what;
  }
  EXPECT_EQ(config.group[0].stream[0].osd[0].x, 41);
}

// A body is kept only once its request may be answered: a body larger than a
// form has its login judged on its header, a form's login is judged once it
// is whole however it arrives, and what unfinished bodies hold is bounded per
// peer address and in all.
TEST_F(web_server, unfinished_bodies_are_kept_only_after_the_login_and_within_their_bounds) {
  web_manager_options options;
  options.http.max_held_per_peer = 1000;
  options.http.max_held_bytes = 1500;
  options.http.max_form_bytes = 200;
  start(options);
  const std::string expect = "Expect: 100-continue\r\n";
  const std::string form = osd_form(51);
  const std::string large = osd_form(52) + "&pad=" + std::string(300, 'p');  // over a form's size
  const std::string unauthorized = "HTTP/1.1 401 UNAUTHORIZED";
  struct row {
    const char* what;
    std::string head;
  } refused[] = {
      {"a large setter without the login", post("/set_osd", sized(large), "")},
      {"a large setter that waits for 100", post("/set_osd", expect + sized(large), "")},
      {"a large setter with a wrong login", post("/set_osd", basic_header("vomut:wrong") + expect + sized(large), "")},
      {"a GET with a large body to come", get("/get_sys", sized(large))},
      {"a chunked body grown past a form", post("/set_osd", chunked_field, "12c\r\n" + large.substr(0, 250))},
  };
  for (const row& r : refused) {
    client c(port);
    ASSERT_TRUE(c.send(r.head)) << r.what;
    std::string reply = c.read_response();
    EXPECT_EQ(status_line(reply), unauthorized) << r.what << "\n" << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << r.what << "\n" << reply;
    c.send(large);
    EXPECT_TRUE(c.closed()) << r.what;
    EXPECT_EQ(c.buffer(), "") << r.what;
  }
  EXPECT_EQ(manager->held_body_bytes(), 0u);
  // A form's login is in its body, which may come apart from its header: it
  // is judged once the body is whole, and the connection goes on.
  const std::string login = "&user=vomut&pass=vomut";
  struct form_row {
    const char* what;
    std::string head;
    std::string body;
    bool waits;  // for "100 Continue" before its body
    std::string status;
    int x;
  } forms[] = {
      {"a form login", post("/set_osd", sized(osd_form(53) + login), ""), osd_form(53) + login, false, "HTTP/1.1 200 OK",
       53},
      {"a form login that waits for 100", post("/set_osd", expect + sized(osd_form(54) + login), ""),
       osd_form(54) + login, true, "HTTP/1.1 200 OK", 54},
      {"a chunked form login", post("/set_osd", chunked_field, ""), chunked(osd_form(55) + login, 9), false,
       "HTTP/1.1 200 OK", 55},
      {"a form without the login", post("/set_osd", sized(osd_form(56)), ""), osd_form(56), false, unauthorized, 55},
  };
  for (const form_row& r : forms) {
    client c(port);
    if (r.waits) {
      ASSERT_TRUE(c.send(r.head)) << r.what;
      ASSERT_TRUE(c.read_bytes(25)) << r.what;
      EXPECT_EQ(c.buffer(), "HTTP/1.1 100 Continue\r\n\r\n") << r.what;
      c.buffer().clear();
      ASSERT_TRUE(c.send(r.body)) << r.what;
    } else {  // the rest only once the server holds the first bytes alone
      ASSERT_TRUE(c.send(r.head + r.body.substr(0, 10))) << r.what;
      ASSERT_TRUE(web_test::eventually([&] { return manager->held_body_bytes() == 10; })) << r.what;
      ASSERT_TRUE(c.send(r.body.substr(10))) << r.what;
    }
    EXPECT_EQ(status_line(c.read_response()), r.status) << r.what;
    EXPECT_EQ(config.group[0].stream[0].osd[0].x, r.x) << r.what;
    ASSERT_TRUE(c.send(get("/style.css"))) << r.what;
    EXPECT_EQ(body_of(c.read_response()), "body{}") << r.what;
    EXPECT_EQ(manager->held_body_bytes(), 0u) << r.what;
  }
  for (const std::string& body : {form, large}) {  // a Digest login is used once, on the header or with the body
    client c(port);
    std::string nonce = nonce_of(ask(get("/get_sys")));
    c.send(post("/set_osd", digest_header(nonce, "/set_osd", "00000001", "vomut", "POST") + expect + sized(body), ""));
    ASSERT_TRUE(c.read_bytes(25));
    EXPECT_EQ(c.buffer(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.buffer().clear();
    c.send(body);
    EXPECT_EQ(status_line(c.read_response()), "HTTP/1.1 200 OK");
    EXPECT_EQ(config.group[0].stream[0].osd[0].x, body == form ? 51 : 52);
  }
  // ONVIF bodies, whose login is inside them, from three peer addresses.
  const uint32_t first = INADDR_LOOPBACK, second = INADDR_LOOPBACK + 1, third = INADDR_LOOPBACK + 2;
  const std::string soap_head = post("/onvif/device_service", sized(std::string(900, ' ')), "");
  client a(port, first), b(port, second);
  a.send(soap_head + std::string(600, ' '));
  b.send(soap_head + std::string(600, ' '));
  ASSERT_TRUE(web_test::eventually([&] { return manager->held_body_bytes() == 1200; }));
  {  // past the first peer's bound
    client a2(port, first);
    a2.send(soap_head + std::string(500, ' '));
    std::string reply = a2.read_response();
    EXPECT_EQ(status_line(reply), "HTTP/1.1 503 Service Unavailable") << reply;
    EXPECT_NE(reply.find("\r\nRetry-After: 1\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(a2.closed());
  }
  {  // past the bound of all, though within the third peer's own
    client c(port, third);
    c.send(soap_head + std::string(400, ' '));
    EXPECT_EQ(status_line(c.read_response()), "HTTP/1.1 503 Service Unavailable");
  }
  {  // meanwhile another peer's requests are answered
    client c(port, third);
    c.send(get("/style.css"));
    EXPECT_EQ(body_of(c.read_response()), "body{}");
  }
  a.send(std::string(300, ' '));  // whole: answered, and what it held is given back
  EXPECT_NE(a.read_response(10s), "");
  ASSERT_TRUE(web_test::eventually([&] { return manager->held_body_bytes() == 600; }));
  {
    client c(port, third);
    c.send(soap_head + std::string(400, ' '));
    ASSERT_TRUE(web_test::eventually([&] { return manager->held_body_bytes() == 1000; }));
  }  // a connection that ends gives back what it held
  ASSERT_TRUE(web_test::eventually([&] { return manager->held_body_bytes() == 600; }));
}

}  // namespace

namespace {

// An engine whose send queue takes `room` replies and refuses the rest, as
// one over its byte limit does.
class refusing_engine : public tcp_service {
 public:
  explicit refusing_engine(int room) : room_(room) {}
  void set_handle(tcp_handle*) override {}
  bool start(int32_t, int32_t) override { return true; }
  void stop() override {}
  bool send(uint32_t, const kord::shared_buffer&) override { return offer(); }
  void send_group(const std::set<uint32_t>&, const void*, size_t, const void*, size_t, const void*, size_t,
                  const void*, size_t) override {}
  bool send_pieces(uint32_t, const void*, size_t, const void*, size_t, const void*, size_t, const void*,
                   size_t) override {
    return offer();
  }
  bool send_pieces_close(uint32_t, const void*, size_t, const void*, size_t, const void*, size_t, const void*,
                         size_t) override {
    return offer();
  }
  void close(uint32_t) override {}
  void close_all() override {}
  bool send_batch(uint32_t, const std::vector<kord::shared_buffer>&) override { return offer(); }
  int offered = 0;

 private:
  bool offer() { return ++offered <= room_; }
  const int room_;
};

// One connection of a server over such an engine, without routes.
struct lone_connection {
  lone_connection(const std::string& root, int room)
      : engine(room), sender(engine), context{sender, routes, nonces, root, upload_receiver(), http_limits(), body_budget()} {}
  // Hands the bytes over in records of at most `piece` bytes, as the engine does.
  void feed(const std::string& bytes, size_t piece = 10240) {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      kord::shared_buffer record;
      std::string part = bytes.substr(at, piece);
      ASSERT_TRUE(record.reserve(static_cast<uint32_t>(part.size())));
      std::copy(part.begin(), part.end(), record.data());
      connection.on_data(record);
    }
  }
  refusing_engine engine;
  http_sender sender;
  http_service routes;
  digest_nonces nonces;
  http_server_context context;
  http_connection connection{100, 80, context};
};

}  // namespace

// A reply the send queue refuses would leave its client waiting: the
// connection reads nothing further and ends after what is queued.
TEST_F(web_server, a_reply_refused_by_the_send_queue_ends_the_connection) {
  lone_connection one(root, 1);
  std::string requests = get("/style.css") + get("/index.html") + get("/style.css");
  one.feed(requests, requests.size());
  EXPECT_EQ(one.engine.offered, 2) << "the request behind the refused reply was answered";
  EXPECT_TRUE(one.connection.take_ending());
  EXPECT_TRUE(one.connection.closing());
}

// What a large body grew goes once it is answered, decoded from chunks or
// not, so the connection holds its usual buffer while it waits; a request
// behind it keeps its bytes.
TEST_F(web_server, an_answered_body_leaves_its_connection_its_usual_buffer) {
  const std::string body(900u << 10, 'b');
  const std::string next = "GET /style.css HTTP/1.1\r\nHost: dev";
  struct row {
    const char* what;
    std::string bytes;
    std::string left;
  } rows[] = {
      {"a sized body", post("/a.css", sized(body), body), ""},
      {"a chunked body", post("/a.css", chunked_field, chunked(body, 64u << 10)), ""},
      {"a sized body and the start of the next request", post("/a.css", sized(body), body) + next, next},
  };
  for (const row& r : rows) {
    lone_connection one(root, 1000);
    one.feed(r.bytes);
    EXPECT_FALSE(one.connection.closing()) << r.what;
    EXPECT_EQ(one.connection.received(), r.left) << r.what;
    EXPECT_LE(one.connection.received().capacity(), http_kept_buffer_bytes) << r.what;
    EXPECT_EQ(one.context.bodies.held(), 0u) << r.what;
  }
}

TEST_F(web_server, idle_and_unfinished_connections_close_but_a_stream_viewer_stays) {
  web_manager_options options;
  options.http.idle_ms = 300;
  options.tcp.request_ms = 300;
  start(options);
  client idle(port), viewer(port), trickle(port);
  ASSERT_TRUE(idle.send(get("/style.css")));
  EXPECT_EQ(body_of(idle.read_response()), "body{}");
  ASSERT_TRUE(viewer.send(get("/0.ts")));
  ASSERT_TRUE(trickle.send("GET /style.css HTTP/1.1\r\n"));  // the header never ends
  EXPECT_TRUE(idle.closed());
  EXPECT_TRUE(trickle.closed());
  EXPECT_FALSE(viewer.closed(1000ms)) << "a stream viewer was closed for its silence";
}

// RFC 9112, 9.3 and 9.6: the reply to a request that asks to close says so and
// the connection ends right after it, whole whatever its size; so does a reply
// after which the connection cannot go on (an unread upload body). Other
// requests share their connection, and a kept HTTP/1.0 one is told so.
TEST_F(web_server, connection_close_and_http10_end_the_connection_after_the_reply) {
  web_manager_options options;
  options.tcp.send_queue_bytes = 1u << 20;  // far below what the sockets hold of a large reply
  start(options);
  // Larger than the send queue's byte limit: the reply is queued past it.
  std::string large(6u << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  web_test::write_file(root + "/large.js", large);
  const std::string login = basic_header("vomut:vomut");
  const std::string foreign = "Origin: http://evil.example\r\n";
  enum then { kept, ends, kept_or_ends };
  struct row {
    const char* what;
    std::string request;
    const char* says;  // the reply's Connection field, "" for none
    then after;
  } rows[] = {
      {"Connection: close", get("/style.css", "Connection: close\r\n"), "close", ends},
      {"close among other tokens", get("/style.css", "Connection: TE, Close\r\n"), "close", ends},
      {"HTTP/1.0", "GET /style.css HTTP/1.0\r\n\r\n", "close", ends},
      {"HTTP/1.0 with keep-alive", "GET /style.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", kept},
      {"HTTP/1.0 with keep-alive, a 404", "GET /none.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive",
       kept},
      {"HTTP/1.1", get("/style.css"), "", kept},
      {"a 401 that said keep-alive", get("/data.ini", "Connection: close\r\n"), "close", ends},
      {"an ONVIF fault", "POST /onvif/device_service HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "close", ends},
      {"a reply over the send queue's limit", get("/large.js", "Connection: close\r\n"), "close", ends},
      {"the same by HTTP/1.0", "GET /large.js HTTP/1.0\r\n\r\n", "close", ends},
      // A request behind it that finds the queue over its limit ends the
      // connection after the whole reply rather than go unanswered.
      {"a reply over the send queue's limit, kept", get("/large.js"), "", kept_or_ends},
      {"an upload without the login (401)", upload_head("", 100000), "close", ends},
      {"an upload from a foreign page (403)", upload_head(login + foreign, 100000), "close", ends},
      {"an upload nobody takes (404)", upload_head(login, 100000), "close", ends},
      {"no Host (400)", "GET /index.html HTTP/1.1\r\n\r\n", "close", ends},
      {"a refused setter", get("/set_osd?txt=x", login + foreign), "", kept},
  };
  for (const row& r : rows) {
    client c(port);
    // A request pipelined behind a closing one is not answered, nor one sent
    // while the reply arrives.
    ASSERT_TRUE(c.send(r.request + get("/index.html")));
    ASSERT_TRUE(c.read_bytes(1)) << r.what;
    c.send(get("/index.html"));
    std::string reply = c.read_response(10s);
    std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    EXPECT_NE(status_line(reply), "") << r.what;
    std::string said;
    size_t field = head.find("\r\nConnection: ");
    if (field != std::string::npos) said = head.substr(field + 14, head.find("\r\n", field + 2) - field - 14);
    EXPECT_EQ(said, r.says) << r.what << "\n" << head;
    if (field != std::string::npos) {
      EXPECT_EQ(head.find("\r\nConnection: ", field + 2), std::string::npos) << r.what << "\n" << head;
    }
    if (r.request.find("/large.js") != std::string::npos) {
      EXPECT_TRUE(body_of(reply) == large) << r.what << ": " << body_of(reply).size() << " bytes of the body";
    }
    if (r.after == ends) {
      EXPECT_TRUE(c.closed()) << r.what << ": no end-of-file within 3 s";
      EXPECT_EQ(c.buffer().substr(0, 200), "") << r.what;
      continue;
    }
    int answered = 0;
    while (answered < 2 && body_of(c.read_response()) == "<html>index</html>") ++answered;
    if (answered < 2) {  // then only after whole replies, and at once
      EXPECT_EQ(r.after, kept_or_ends) << r.what << ": a request behind the reply went unanswered";
      EXPECT_TRUE(c.closed()) << r.what << ": neither answered nor ended";
      EXPECT_EQ(c.buffer().substr(0, 200), "") << r.what;
    }
  }
  // A stream viewer that asked to close keeps its stream until it leaves.
  client viewer(port);
  ASSERT_TRUE(viewer.send(get("/0.ts", "Connection: close\r\n")));
  ASSERT_TRUE(viewer.read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
  EXPECT_NE(viewer.buffer().find("Connection: close\r\n"), std::string::npos);
  EXPECT_FALSE(viewer.closed(300ms)) << "a stream viewer was closed after its reply header";
  // A live stream ends only with its connection, whatever its head holds (the
  // private stream's says "Content-Length: 0"): a kept HTTP/1.0 viewer is told
  // close, not keep-alive, and keeps its stream.
  const stream_config& st = config.group[0].stream[0];
  for (const std::string& path : {st.http_ts_uri.str(), st.http_private_uri.str(), st.http_mjpg_uri.str(),
                                  st.http_flv_uri.str()}) {
    client viewer10(port);
    ASSERT_TRUE(viewer10.send("GET " + path + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_TRUE(viewer10.read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
    std::string head = viewer10.buffer().substr(0, viewer10.buffer().find("\r\n\r\n") + 2);
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK") << path;
    EXPECT_EQ(head.find("keep-alive"), std::string::npos) << path << "\n" << head;
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << path << "\n" << head;
    EXPECT_FALSE(viewer10.closed(300ms)) << path << ": a stream viewer was closed after its reply header";
  }
}

// A client that shuts its sending side after its request (nc, socat) gets the
// whole reply, then the end.
TEST_F(web_server, a_client_that_ends_its_sending_side_gets_the_whole_reply) {
  web_manager_options options;
  options.tcp.send_queue_bytes = 1u << 20;
  start(options);
  std::string large(3u << 20, '\0');  // over the send queue's limit
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  web_test::write_file(root + "/large.js", large);
  struct row {
    const char* what;
    std::string request;
    std::string body;
  } rows[] = {
      {"HTTP/1.0", "GET /style.css HTTP/1.0\r\n\r\n", "body{}"},
      {"HTTP/1.1 with Connection: close", get("/style.css", "Connection: close\r\n"), "body{}"},
      {"HTTP/1.1 kept alive", get("/style.css"), "body{}"},
      {"a file larger than the send queue", get("/large.js"), large},
  };
  for (const row& r : rows) {
    client c(port);
    ASSERT_TRUE(c.send(r.request));
    ASSERT_TRUE(c.end_sending());
    std::string reply = c.read_response(10s);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << r.what;
    EXPECT_TRUE(body_of(reply) == r.body) << r.what << ": " << body_of(reply).size() << " bytes of the body";
    EXPECT_TRUE(c.closed()) << r.what << ": no end-of-file after the reply";
    EXPECT_EQ(c.buffer(), "") << r.what;
  }
}
