/*
 * Table-driven checks of the HTTP request helpers: request parsing into method, path and
 * parameters, header lookup, upload-session completeness, password redaction in the log, URL
 * coding, Basic and Digest authorization parsing, login checks against the configured password,
 * and the MD5, SHA-1, base64 and CRC-16 helpers. Most tests loop over a const array of cases and
 * stream the case name into each expectation, so a failure names its row. The two wrappers turn
 * the raw, heap-returning base64 functions into std::string. password_scope swaps the global
 * config password for one case and puts it back when the case ends.
 */
#include "core/request_helpers.h"

#include "core/config.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Encodes the bytes of text and copies the result into a std::string; unique_ptr<char[]> releases
// the returned buffer with delete[] after the copy.
std::string b64(const std::string& text) {
  std::unique_ptr<char[]> encoded(base64Encode(text.data(), static_cast<unsigned>(text.size())));
  return encoded.get();
}

std::string b64_decode(const char* text, bool trim) {
  // Whatever base64Decode leaves in size becomes the length of the returned string, so the decoder
  // has to write it; with a nonzero preset, a length left untouched shows up as a wrong result
  // rather than an empty one.
  unsigned int size = 12345;
  std::unique_ptr<unsigned char[]> decoded(base64Decode(text, &size, trim));
  // Built from a pointer and a length, so zero bytes inside or at the end of the decoded data are
  // kept; the trim checks in base64_known_vectors depend on that.
  return std::string(reinterpret_cast<const char*>(decoded.get()), size);
}

// Sets html_password for one test and restores it.
struct password_scope {
  // A default member initializer runs before the constructor body, so the old password is saved
  // before the constructor overwrites it; the destructor writes it back on any exit from the
  // scope, so later cases and tests see the original value.
  std::string saved = config.html_password.str();
  explicit password_scope(const std::string& value) { config.html_password = value; }
  ~password_scope() { config.html_password = saved; }
};

}  // namespace

// Each row is a raw request, whether parse_http_request should accept it, the method and path
// expected on success, and the parameters expected in every case. Escapes and '+' in the query are
// decoded and a parameter with an empty value is dropped. A POST body is read as form pairs even
// with no header lines. A request is refused if it has no blank line, a version other than
// HTTP/1.0 or 1.1, an empty path or a method other than GET and POST.
TEST(request_helpers, parse_http_request_table) {
  struct request_case {
    const char* name;
    std::string request;
    bool parsed;
    const char* method;
    const char* path;
    param_list params;
  };
  // The body holds '&' and '=' inside XML, so a form split would cut it into pairs; the "post xml
  // body whole" row expects it under the single name "xml" instead.
  const std::string xml = "<?xml version=\"1.0\"?><a>x=1&y=2</a>";
  const request_case cases[] = {
      {"get with query", "GET /a?x=1&y=%41 HTTP/1.1\r\nHost: h\r\n\r\n", true, "GET", "/a", {{"x", "1"}, {"y", "A"}}},
      {"no header line", "GET /a?x=1 HTTP/1.0\r\n\r\n", true, "GET", "/a", {{"x", "1"}}},
      {"no header line, post", "POST /set HTTP/1.1\r\n\r\na=1", true, "POST", "/set", {{"a", "1"}}},
      {"no blank line", "GET /a HTTP/1.1\r\nHost: h\r\n", false, "", "", {}},
      {"wrong version", "GET /a HTTP/2.0\r\nHost: h\r\n\r\n", false, "", "", {}},
      {"empty path", "GET ?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", false, "GET", "", {}},
      {"plus and escapes decoded", "GET /s?q=a+b%2Fc&e=&f=%7e HTTP/1.0\r\nH: v\r\n\r\n", true, "GET", "/s",
       {{"q", "a b/c"}, {"f", "~"}}},
      {"post xml body whole", "POST /onvif/x HTTP/1.1\r\nH: v\r\n\r\n" + xml, true, "POST", "/onvif/x", {{"xml", xml}}},
      {"post form", "POST /set HTTP/1.1\r\nH: v\r\n\r\na=1&b=2", true, "POST", "/set", {{"a", "1"}, {"b", "2"}}},
      {"post empty value skipped", "POST /set HTTP/1.1\r\nH: v\r\n\r\na=&b=2", true, "POST", "/set", {{"b", "2"}}},
      {"other methods not served", "PUT /reboot HTTP/1.1\r\nH: v\r\n\r\n", false, "PUT", "/reboot", {}},
      {"garbage", "\r\n\r\n\r\n", false, "", "", {}},
      {"empty", "", false, "", "", {}},
  };
  for (const auto& c : cases) {
    std::string method, path;
    param_list params;
    // Method and path are compared only for accepted rows; the values listed for refused rows are
    // not checked.
    EXPECT_EQ(parse_http_request(c.request, method, path, params), c.parsed) << c.name;
    if (c.parsed) {
      EXPECT_EQ(method, c.method) << c.name;
      EXPECT_EQ(path, c.path) << c.name;
    }
    // Parameters are compared for refused rows too, so a refusal must leave the list empty.
    EXPECT_EQ(params, c.params) << c.name;
  }
}

// Five multi-megabyte inputs each go through the three parsers that take raw request text. None
// may throw, and together they must finish within five seconds of this thread's CPU time. What
// they print must stay under 4096 bytes.
TEST(request_helpers, huge_inputs_parse_quickly_without_throwing) {
  // 8u << 20 is 8,388,608 bytes of 'a', reused as the padding in every input.
  const std::string body(8u << 20, 'a');
  // The fourth input opens its body with a mebibyte of '=' characters; the fifth is one header
  // line of four mebibytes of colons.
  const std::string inputs[] = {
      body,                                                            // no request line at all
      "GET /" + body + " HTTP/1.1\r\nHost: h\r\n\r\n",                // huge target
      "POST /up HTTP/1.1\r\nContent-Length: 9\r\n\r\n" + body,        // huge body without pairs
      "POST /up HTTP/1.1\r\nH: v\r\n\r\n" + std::string(1u << 20, '=') + body,
      "GET / HTTP/1.1\r\n" + std::string(4u << 20, ':') + "\r\n\r\n",  // huge header block
  };
  // Stdout is captured so the size of whatever the parsers log can be measured once all calls are
  // done.
  testing::internal::CaptureStdout();
  // The thread's own CPU time: a loaded machine may hold it back, which is no work done.
  auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    // Adding seconds and nanoseconds yields a nanosecond duration, so the difference of two calls
    // compares directly with std::chrono::seconds(5).
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  auto started = cpu_now();
  for (const auto& input : inputs) {
    std::string method, path, value, type, boundary, id;
    param_list params;
    // Only the absence of exceptions is checked in this loop, not the values the parsers write.
    uint32_t header = 0, content = 0;
    EXPECT_NO_THROW(parse_http_request(input, method, path, params));
    EXPECT_NO_THROW(parse_http_request_session(input, header, content, type, boundary, id));
    EXPECT_NO_THROW(get_http_header(input, "Content-Type", value));
  }
  // Fifteen calls over about 37 MiB of input in all share this bound, so each must scan its input
  // in roughly linear time.
  EXPECT_LT(cpu_now() - started, std::chrono::seconds(5));
  EXPECT_LT(testing::internal::GetCapturedStdout().size(), 4096u);  // the log line is cut
}

TEST(request_helpers, header_lookup_table) {
  // The request places a trap at a known spot for each lookup: "Host:" inside the request target,
  // names in other letter cases, a double blank after a colon, an empty value, and a header-like
  // line after the blank line that ends the header.
  const std::string request =
      "GET /Host: HTTP/1.1\r\nhost: a.b\r\nCONTENT-LENGTH:  12\r\nX-Empty:\r\nAuthorization: Basic dTpw\r\n\r\n"
      "Body-Field: no\r\n";
  struct header_case {
    const char* name;
    bool found;
    const char* value;
  };
  const header_case cases[] = {
      {"Host", true, "a.b"},                 // case-insensitive, not the request line
      {"content-length", true, " 12"},       // one blank after the colon dropped
      {"Authorization", true, "Basic dTpw"},  // the last header line
      {"X-Empty", false, ""},
      {"Body-Field", false, ""},  // bodies are not searched
      {"Missing", false, ""},
  };
  for (const auto& c : cases) {
    std::string value;
    EXPECT_EQ(get_http_header(request, c.name, value), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(value, c.value) << c.name;
    }
  }
  // Preset to 99 so the check shows the value was written; " 12", with its leading blank, parses
  // to 12.
  uint32_t length = 99;
  EXPECT_TRUE(get_content_length(request, length));
  EXPECT_EQ(length, 12u);
  // get_authorization returns the whole header value, scheme word included.
  EXPECT_EQ(get_authorization(request), "Basic dTpw");
  EXPECT_FALSE(is_edge_browser(request));
  // With no User-Agent header the result is false; a User-Agent carrying "Edge/" gives true.
  EXPECT_TRUE(is_edge_browser("GET / HTTP/1.1\r\nUser-Agent: Mozilla Edge/18\r\n\r\n"));
}

// A session is complete once its header has ended and, when Content-Length is given, that many
// body bytes follow. Header length counts through the closing "\r\n\r\n": "GET / HTTP/1.1" is 14
// bytes, "\r\n" 2, "Host: h" 7 and the final "\r\n\r\n" 4, giving 27. With Content-Length 5, "abc"
// leaves the session open and "abcde" completes it. The type is cut before "; boundary=", the
// boundary comes from after it, and id comes from the query. An unfinished header leaves every
// output zero or empty.
TEST(request_helpers, upload_session_completeness_table) {
  const std::string post =
      "POST /upload?id=77 HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 5\r\n\r\n";
  struct session_case {
    const char* name;
    std::string request;
    bool complete;
    uint32_t header_length;
    uint32_t content_length;
    const char* type;
    const char* boundary;
    const char* id;
  };
  const session_case cases[] = {
      {"header not yet complete", "GET / HTTP/1.1\r\nHost:", false, 0, 0, "", "", ""},
      {"get complete with its header", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true, 27, 0, "", "", ""},
      {"body still arriving", post + "abc", false, static_cast<uint32_t>(post.size()), 5, "multipart/form-data", "XyZ",
       "77"},
      {"body complete", post + "abcde", true, static_cast<uint32_t>(post.size()), 5, "multipart/form-data", "XyZ",
       "77"},
      {"post without length", "POST /x HTTP/1.1\r\nH: v\r\n\r\n", true, 26, 0, "", "", ""},
  };
  for (const auto& c : cases) {
    uint32_t header = 0, content = 0;
    std::string type, boundary, id;
    EXPECT_EQ(parse_http_request_session(c.request, header, content, type, boundary, id), c.complete) << c.name;
    EXPECT_EQ(header, c.header_length) << c.name;
    EXPECT_EQ(content, c.content_length) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(boundary, c.boundary) << c.name;
    EXPECT_EQ(id, c.id) << c.name;
  }
}

// Both requests go through the normal parse path with stdout captured. The printed log must name
// the request yet hold none of the three password values, whether the name is plain,
// percent-escaped or html_password, and whether it sits in a GET or a POST query.
TEST(request_helpers, passwords_never_reach_the_log) {
  testing::internal::CaptureStdout();
  std::string method, path;
  param_list params;
  ASSERT_TRUE(parse_http_request("GET /get_sys?user=vomut&pass=Sesame1&p%61ss=Sesame2 HTTP/1.1\r\nH: v\r\n\r\n",
                                 method, path, params));
  ASSERT_TRUE(parse_http_request("POST /set_adv?html_password=Sesame3 HTTP/1.1\r\nH: v\r\n\r\nx=1", method, path,
                                 params));
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("Sesame"), std::string::npos) << printed;
  // The log keeps the other parameters and shows the password value as "***".
  EXPECT_NE(printed.find("user=vomut&pass=***"), std::string::npos) << printed;
  // redact_target masks the values of srt_key and wifi_hostap_psk and leaves other values as they
  // are; a target with no query comes back unchanged.
  EXPECT_EQ(redact_target("/a?srt_key=k&x=1&wifi_hostap_psk=p"), "/a?srt_key=***&x=1&wifi_hostap_psk=***");
  EXPECT_EQ(redact_target("/plain"), "/plain");
}

// Valid escapes decode in either letter case, and '+' becomes a space. An escape cut short by the
// end ("%4", "100%") or holding non-hex digits ("%zz") is copied through unchanged.
TEST(request_helpers, url_coding_table) {
  struct decode_case {
    const char* in;
    const char* out;
  };
  const decode_case decodes[] = {
      {"a+b%2Fc", "a b/c"}, {"%4", "%4"},   {"x%4", "x%4"}, {"%41", "A"},
      {"%4a%4A", "JJ"},     {"%zz", "%zz"}, {"100%", "100%"}, {"", ""},
  };
  for (const auto& c : decodes) {
    // The copy includes the terminator, so buffer[length] is in range for every row and the
    // in-place decode has room to terminate its shorter result.
    std::vector<char> buffer(c.in, c.in + std::strlen(c.in) + 1);
    int length = url_decode(buffer.data(), static_cast<int>(std::strlen(c.in)));
    EXPECT_EQ(std::string(buffer.data(), length), c.out) << c.in;
    EXPECT_EQ(buffer[length], '\0') << c.in;
  }
  // Nine bytes are passed, not the literal's terminator. Letters and "-._" stay, the space becomes
  // '+', and '~', '/' and 0xFF become uppercase escapes: 6 single characters plus three
  // 3-character escapes give the length 15.
  const unsigned char raw[] = "a b-._~/\xff";
  int length = 0;
  char* encoded = url_encode(raw, 9, &length);
  EXPECT_STREQ(encoded, "a+b-._%7E%2F%FF");
  EXPECT_EQ(length, 15);
  // The test releases the buffer with std::free, so url_encode is expected to allocate it with
  // malloc or a relative.
  std::free(encoded);
}

// parse_basic_auth decodes the base64 after "Basic " and splits at the first colon only, so
// "u:p:q" gives user "u" and password "p:q"; an empty user is allowed. No colon, no credentials or
// a 16,384-character token is refused. User and password are checked on every row, so a refusal
// must leave both empty.
TEST(request_helpers, basic_and_digest_header_table) {
  struct basic_case {
    const char* name;
    std::string value;
    bool parsed;
    const char* user;
    const char* password;
  };
  const basic_case basics[] = {
      {"colon in password", "Basic " + b64("u:p:q"), true, "u", "p:q"},
      {"empty user", "Basic " + b64(":pw"), true, "", "pw"},
      {"no colon", "Basic " + b64("nocolon"), false, "", ""},
      {"nothing after the scheme", "Basic ", false, "", ""},
      {"too long", "Basic " + std::string(16384, 'A'), false, "", ""},
  };
  for (const auto& c : basics) {
    std::string user, password;
    EXPECT_EQ(parse_basic_auth(c.value, user, password), c.parsed) << c.name;
    EXPECT_EQ(user, c.user) << c.name;
    EXPECT_EQ(password, c.password) << c.name;
  }
  EXPECT_TRUE(has_basic_auth("Basic abc"));
  EXPECT_FALSE(has_basic_auth("Digest username=\"u\""));

  // Quoted fields come back without their quotes, and the bare qop and nc values come back as
  // written. Realm, nonce and opaque are present but not asked for, so the parser must pass over
  // fields it is not given.
  const std::string digest =
      "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
      "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
      "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  std::string username, uri, nc, cnonce, qop, response;
  EXPECT_TRUE(parse_digest_auth(digest, username, uri, nc, cnonce, qop, response));
  EXPECT_EQ(username, "Mufasa");
  EXPECT_EQ(uri, "/dir/index.html");
  EXPECT_EQ(nc, "00000001");
  EXPECT_EQ(cnonce, "0a4f113b");
  EXPECT_EQ(qop, "auth");
  // This is the same response the first row of digest_response_from_md5_hex derives from its
  // inputs.
  EXPECT_EQ(response, "6629fae49393a05397450978507c4ef1");
  // digest_param returns an empty string when the name is absent, even when it appears as the tail
  // of a longer name.
  EXPECT_EQ(digest_param("Digest username=\"u\", cnonce=\"c\"", "nonce"), "");  // cnonce is not nonce
  EXPECT_EQ(digest_param("Digest uri=\"/a\"", "response"), "");
}

// check_login wants the exact user name and the exact stored password: a case change, a
// one-character prefix or a one-character extension of the password fails, and so does another or
// an empty user. With an empty stored password, only an empty password is accepted.
TEST(request_helpers, check_login_table) {
  struct login_case {
    const char* name;
    const char* stored;
    const char* user;
    const char* password;
    bool accepted;
  };
  const login_case cases[] = {
      {"right user and password", "Sesame", "vomut", "Sesame", true},
      {"wrong password", "Sesame", "vomut", "sesame", false},
      {"password prefix", "Sesame", "vomut", "Sesam", false},
      {"password longer", "Sesame", "vomut", "Sesame1", false},
      {"wrong user", "Sesame", "admin", "Sesame", false},
      {"empty user", "Sesame", "", "Sesame", false},
      {"empty stored accepts only empty", "", "vomut", "", true},
      {"empty stored refuses others", "", "vomut", "x", false},
  };
  for (const auto& c : cases) {
    // Scoped to one iteration, so each row sets its own stored password and the original is
    // restored before the next row.
    password_scope stored(c.stored);
    EXPECT_EQ(check_login(c.user, c.password), c.accepted) << c.name;
  }
}

// The Digest response as RFC 2617 computes it from md5_hex, with and without qop.
TEST(request_helpers, digest_response_from_md5_hex) {
  // HA1 is md5_hex of ha1_text and HA2 is md5_hex of method_uri. The middle column holds
  // everything between them: with qop it is nonce:nc:cnonce:qop, and without qop it is the nonce
  // alone.
  struct digest_case {
    const char* name;
    std::string ha1_text;
    std::string method_uri;
    std::string middle;  // between HA1 and HA2
    const char* response;
  };
  const std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  const digest_case cases[] = {
      {"qop auth", "Mufasa:testrealm@host.com:Circle Of Life", "GET:/dir/index.html",
       nonce + ":00000001:0a4f113b:auth", "6629fae49393a05397450978507c4ef1"},
      {"no qop", "Mufasa:testrealm@host.com:Circle Of Life", "GET:/dir/index.html", nonce,
       "670fd8c2df070c60b045671b8b24ff02"},
      {"device realm", "vomut:zelk:secret", "POST:/set_sys", "zelk", "31f763cf45b9b1278191857c9daa1c90"},
  };
  for (const auto& c : cases) {
    std::string expected = md5_hex(md5_hex(c.ha1_text) + ":" + c.middle + ":" + md5_hex(c.method_uri));
    EXPECT_EQ(expected, c.response) << c.name;
  }
}

// The lengths cross MD5's 64-byte block boundaries. Empty and short inputs pad within one block.
// The 62-byte row leaves no room for the 9 bytes of terminator and length, so its padding spills
// into a second block. The 80-byte row spans two blocks of data, and the million-byte row spans
// many.
TEST(request_helpers, md5_known_vectors) {
  struct md5_case {
    std::string text;
    const char* hex;
  };
  const md5_case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  // Only the first 40 characters are streamed as the label, so a failing million-byte row does not
  // flood the output.
  for (const auto& c : cases) EXPECT_EQ(md5_hex(c.text), c.hex) << c.text.substr(0, 40);
}

// Every vector round-trips: encoding must match exactly, and decoding with trim must give the
// plain text back minus any trailing zero bytes.
TEST(request_helpers, base64_known_vectors) {
  struct base64_case {
    std::string plain;
    const char* encoded;
  };
  const base64_case cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64(c.plain), c.encoded) << c.encoded;
    // find_last_not_of('\0') + 1 is the length without trailing zeros. For "" it is npos + 1,
    // which wraps to 0; for the three-byte row it is 3, so the leading zero byte is kept.
    EXPECT_EQ(b64_decode(c.encoded, true), c.plain.substr(0, c.plain.find_last_not_of('\0') + 1)) << c.encoded;
  }
  EXPECT_EQ(b64_decode("QUI=", true), "AB");
  // Without trim, the zero byte that fills out the last group stays, so "QUI=" gives three bytes,
  // the last one zero.
  EXPECT_EQ(b64_decode("QUI=", false), std::string("AB\0", 3));
  EXPECT_EQ(b64_decode("QUI", true), "");             // shorter than one group
  EXPECT_EQ(b64_decode("QUJD!!", false), "ABC");      // trailing partial group ignored
  EXPECT_EQ(b64_decode("Q*JD", false), b64_decode("QAJD", false));  // invalid counts as 0
  // A null input gives a null result even with a nonzero length.
  EXPECT_EQ(base64Encode(nullptr, 3), nullptr);

  // The copy is owned by unique_ptr<char[]>, so strDup's buffer is released with delete[]; both
  // duplicating helpers return null for null.
  std::unique_ptr<char[]> copy(strDup("abc"));
  EXPECT_STREQ(copy.get(), "abc");
  EXPECT_EQ(strDup(nullptr), nullptr);
  EXPECT_EQ(strDupSize(nullptr), nullptr);
}

TEST(request_helpers, paths_urls_and_parameters) {
  // ends_with matches only at the very end; path_contains refuses a path holding ".." even though
  // it starts with the wanted prefix.
  EXPECT_TRUE(ends_with("/a/b.ts", ".ts"));
  EXPECT_FALSE(ends_with("/a.ts/b", ".ts"));
  EXPECT_TRUE(path_contains("/onvif/device_service", "/onvif/"));
  EXPECT_FALSE(path_contains("/onvif/../enc.ini", "/onvif/"));

  std::string host, port, path;
  EXPECT_TRUE(split_http_url("http://h.example:8080/x?y", host, port, path));
  EXPECT_EQ(host + "|" + port + "|" + path, "h.example|8080|/x?y");
  // A bare host gets port "80" and path "/"; a scheme other than http is refused.
  EXPECT_TRUE(split_http_url("http://h", host, port, path));
  EXPECT_EQ(host + "|" + port + "|" + path, "h|80|/");
  EXPECT_FALSE(split_http_url("rtsp://h/x", host, port, path));

  // "n" appears twice, and lookup returns the first value, -7, not 9. "u" holds 4000000000, above
  // the int32_t range but within uint32_t, so it is read with get_param_uint.
  const param_list params = {{"n", "-7"}, {"u", "4000000000"}, {"n", "9"}};
  int32_t n = 0;
  uint32_t u = 0;
  std::string text = "untouched";
  EXPECT_TRUE(get_param_int(params, "n", n));
  EXPECT_EQ(n, -7);
  EXPECT_TRUE(get_param_uint(params, "u", u));
  EXPECT_EQ(u, 4000000000u);
  // Lookup is case-sensitive, and a miss leaves the output string as it was.
  EXPECT_FALSE(get_param(params, "N", text));
  EXPECT_EQ(text, "untouched");

  // Everything through the first blank line is removed, leaving only the body.
  std::string stripped = "H: v\r\n\r\nbody";
  EXPECT_TRUE(strip_http_header(stripped));
  EXPECT_EQ(stripped, "body");

  // sandbox::write creates the file the CRC is read from. The result is written as a decimal
  // string, and a missing file returns false.
  sandbox::write("/tmp/crc_check.bin", "123456789");
  std::string crc;
  EXPECT_TRUE(file_crc16("/tmp/crc_check.bin", crc));
  EXPECT_EQ(crc, "47933");  // CRC-16/ARC check value 0xBB3D
  EXPECT_FALSE(file_crc16("/tmp/no_such_file.bin", crc));
}

TEST(request_helpers, sha1_known_vectors) {
  // Writes each byte as two lowercase digits, high nibble first, so digests compare against their
  // usual printed form.
  auto hex = [](const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  };
  // The 64-byte row fills exactly one block, so its padding needs a block of its own; its expected
  // value is sha1_digest of the same bytes assembled from two 32-byte halves.
  const std::pair<std::string, std::string> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string(64, 'x'), hex(sha1_digest(std::string(32, 'x') + std::string(32, 'x')))},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(sha1_digest(c.first)), c.second) << c.first.size() << " bytes";
}

// base64_decode_exact takes only whole four-character groups, with one or two '=' allowed at the
// very end of the last group. It refuses a short group, three pads, a pad followed by more
// characters in its group or in a later one, a blank, and a character outside the alphabet such as
// '*'. An empty string is valid and decodes to no bytes.
TEST(request_helpers, strict_base64_takes_only_whole_padded_groups) {
  const struct {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},           {"QUI=", true, "AB"},     {"QUJD", true, "ABC"},  {"QQ==", true, "A"},
      {"AAAA", true, std::string(3, '\0')},               {"QUI", false, ""},     {"Q===", false, ""},
      {"QU=I", false, ""},      {"QQ==QUJD", false, ""},  {"QU I", false, ""},    {"QUJ*", false, ""},
  };
  for (const auto& c : cases) {
    std::string bytes;
    EXPECT_EQ(base64_decode_exact(c.text, bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

// On a path under /onvif/, a body that starts with '<', even after leading line breaks and blanks,
// is kept whole under "xml". On other paths only a body that opens with "<?xml" is kept whole. A
// form body on an ONVIF path is still split into pairs.
TEST(request_helpers, onvif_paths_keep_any_xml_body_whole) {
  const std::string envelope = "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"/>";
  const struct {
    std::string path, body;
    bool whole;
  } cases[] = {
      {"/onvif/device_service", envelope, true},
      {"/onvif/Media", "\r\n  " + envelope, true},
      {"/onvif/Media", "a=1&b=2", false},
      {"/set_sys", envelope, false},
      {"/set_sys", "<?xml version=\"1.0\"?><a/>", true},
  };
  for (const auto& c : cases) {
    std::string method, path, xml;
    param_list params;
    std::string request = "POST " + c.path + " HTTP/1.1\r\nH: v\r\n\r\n" + c.body;
    ASSERT_TRUE(parse_http_request(request, method, path, params)) << c.path;
    EXPECT_EQ(get_param(params, "xml", xml), c.whole) << c.path << " " << c.body;
    if (c.whole) {
      // The stored value is the body exactly as sent, leading "\r\n  " included.
      EXPECT_EQ(xml, c.body);
    }
  }
}
