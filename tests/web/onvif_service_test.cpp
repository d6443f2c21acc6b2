// The ONVIF responder behind the web server: any ONVIF path answers any known
// action, SOAP faults for what it cannot answer, and the login that reboots
// and clock changes need.
#include "web_server_fixture.h"

#include "core/request_helpers.h"
#include "device/time_service.h"
#include "web/onvif/onvif_service.h"
#include "sandbox.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

using namespace web_test;

// Wraps a body in a SOAP 1.2 envelope that declares the tds, trt and tt prefixes the test bodies
// use. The Header element appears only when header text is given, and that is where token output
// goes.
std::string envelope(const std::string& body, const std::string& header = "") {
  return "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
         "xmlns:tt=\"http://www.onvif.org/ver10/schema\">" +
         (header.empty() ? "" : "<soap:Header>" + header + "</soap:Header>") + "<soap:Body>" + body +
         "</soap:Body></soap:Envelope>";
}

// Builds a raw HTTP POST with Content-Length taken from the body. Extra headers are spliced in
// before the blank line exactly as given, so each must end in its own CRLF.
std::string post(const std::string& path, const std::string& body, const std::string& headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: device\r\nContent-Type: application/soap+xml; charset=utf-8\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

std::string base64(const std::string& bytes) {
  // The encoded text is copied into the returned string before the unique_ptr releases the buffer
  // at scope end.
  std::unique_ptr<char[]> text(base64Encode(bytes.data(), static_cast<unsigned>(bytes.size())));
  return text.get();
}

// Builds a WS-Security UsernameToken for user vomut in PasswordDigest form: Base64 of SHA-1 over
// nonce, Created and password, with the raw nonce also sent Base64-encoded. Created is the current
// UTC time to the second, so the token is fresh when sent, and reusing a nonce makes a replay.
std::string token(const std::string& password, const std::string& nonce) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  char created[32];
  strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &t);
  return "<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
         "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
         "<wsse:UsernameToken><wsse:Username>vomut</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/"
         "wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
         base64(sha1_digest(nonce + created + password)) + "</wsse:Password><wsse:Nonce>" + base64(nonce) +
         "</wsse:Nonce><wsu:Created>" + created + "</wsu:Created></wsse:UsernameToken></wsse:Security>";
}

std::string url_encode_text(const std::string& text) {
  // The result is owned by a unique_ptr whose deleter is free, and it is copied out before
  // release.
  std::unique_ptr<char, decltype(&free)> encoded(
      url_encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), nullptr), &free);
  return encoded.get();
}

// A manual UTC date of 2030-01-02 03:04:05; the date setter should receive it as
// 2030.01.02-03:04:05.
const std::string set_date_body =
    "<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType><tds:DaylightSavings>false"
    "</tds:DaylightSavings><tds:UTCDateTime><tt:Time><tt:Hour>3</tt:Hour><tt:Minute>4</tt:Minute><tt:Second>5"
    "</tt:Second></tt:Time><tt:Date><tt:Year>2030</tt:Year><tt:Month>1</tt:Month><tt:Day>2</tt:Day></tt:Date>"
    "</tds:UTCDateTime></tds:SetSystemDateAndTime>";

class onvif_server : public web_server {
 protected:
  void SetUp() override {
    web_server::SetUp();
    config.html_password = "Pa55-word";
    // Streams are numbered group * 2 + stream, so group 1, stream 1 answers to the token
    // XProfile3.
    stream_config& st = config.group[1].stream[1];  // stream 3
    st.venc_enable = 1;
    st.rtsp_enable = 1;
    // The ampersand lets the tests see that GetStreamUri XML-escapes the URI.
    st.rtsp_uri = "/live/3&x";
    // Stream 0 encodes but has RTSP off, so it has an encoder configuration yet no stream URI.
    config.group[0].stream[0].venc_enable = 1;
    config.group[0].stream[0].rtsp_enable = 0;
    start();
    // The hooks replace the real reboot and clock change, so requests only bump reboots or record
    // dates.
    manager->onvif().set_reboot_action([this] { ++reboots; });
    manager->onvif().set_date_setter([this](const onvif_date& date) {
      // Stores the date in its argument form and returns date_status, which a test sets nonzero to
      // make the set fail.
      dates.push_back(onvif_date_argument(date));
      return date_status;
    });
  }

  int reboots = 0;
  std::vector<std::string> dates;
  int date_status = 0;
};

// Each case checks the status line, the SOAP content type that faults carry too, and a fragment of
// the body. The cases show that the path does not pick the service and that actions match by exact
// name, not by prefix. Malformed XML or a DOCTYPE gives a ter:WellFormed fault with 400, and
// profile tokens outside the streams give ter:NoProfile.
TEST_F(onvif_server, answers_and_faults_by_the_first_body_child) {
  const struct {
    const char* what;
    std::string request;
    const char* status;
    const char* contains;
  } cases[] = {
      {"GetServices with the connection address", post("/onvif/device_service", envelope("<tds:GetServices/>")),
       "HTTP/1.1 200 OK", "<tds:XAddr>http://127.0.0.1/onvif/Media</tds:XAddr>"},
      {"a device action on the DeviceIO address", post("/onvif/DeviceIO", envelope("<tds:GetDeviceInformation/>")),
       "HTTP/1.1 200 OK", "<tds:GetDeviceInformationResponse>"},
      {"a media action on the device address", post("/onvif/services", envelope("<trt:GetProfiles/>")),
       "HTTP/1.1 200 OK", "token=\"XProfile3\""},
      {"GetServiceCapabilities is not GetCapabilities",
       post("/onvif/device_service", envelope("<tds:GetServiceCapabilities/>")), "HTTP/1.1 500 Internal Server Error",
       "<SOAP-ENV:Value>ter:ActionNotSupported</SOAP-ENV:Value>"},
      {"GetVideoSourceConfigurationOptions is not GetVideoSourceConfiguration",
       post("/onvif/Media", envelope("<trt:GetVideoSourceConfigurationOptions/>")),
       "HTTP/1.1 500 Internal Server Error", "ter:ActionNotSupported"},
      {"no body", post("/onvif/device_service", ""), "HTTP/1.1 400 Bad Request", "ter:WellFormed"},
      {"not XML", post("/onvif/device_service", "<Envelope"), "HTTP/1.1 400 Bad Request", "ter:WellFormed"},
      {"an entity", post("/onvif/device_service", "<!DOCTYPE x [<!ENTITY a \"b\">]>" + envelope("<tds:GetHostname/>")),
       "HTTP/1.1 400 Bad Request", "ter:WellFormed"},
      {"XProfile123 is no profile",
       post("/onvif/Media", envelope("<trt:GetProfile><trt:ProfileToken>XProfile123</trt:ProfileToken></trt:GetProfile>")),
       "HTTP/1.1 400 Bad Request", "<SOAP-ENV:Value>ter:NoProfile</SOAP-ENV:Value>"},
      {"GetProfile of a listed stream",
       post("/onvif/Media", envelope("<trt:GetProfile><trt:ProfileToken>XProfile3</trt:ProfileToken></trt:GetProfile>")),
       "HTTP/1.1 200 OK", "</trt:Profile></trt:GetProfileResponse>"},
      {"GetStreamUri with RTSP off",
       post("/onvif/Media",
            envelope("<trt:GetStreamUri><trt:ProfileToken>XProfile0</trt:ProfileToken></trt:GetStreamUri>")),
       "HTTP/1.1 400 Bad Request", "ter:NoProfile"},
      {"GetStreamUri escapes the URI",
       post("/onvif/Media",
            envelope("<trt:GetStreamUri><trt:ProfileToken>XProfile3</trt:ProfileToken></trt:GetStreamUri>")),
       "HTTP/1.1 200 OK", "<tt:Uri>rtsp://127.0.0.1/live/3&amp;x</tt:Uri>"},
      {"GetVideoEncoderConfiguration of a stream that is off",
       post("/onvif/Media", envelope("<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>XVEncoderToken9"
                                     "</trt:ConfigurationToken></trt:GetVideoEncoderConfiguration>")),
       "HTTP/1.1 200 OK", "token=\"XVEncoderToken9\""},
      {"GetVideoEncoderConfiguration of no stream",
       post("/onvif/Media", envelope("<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>XVEncoderToken"
                                     "</trt:ConfigurationToken></trt:GetVideoEncoderConfiguration>")),
       "HTTP/1.1 400 Bad Request", "ter:NoConfig"},
      {"GetMoveOptions on the imaging address", post("/onvif/imaging", envelope("<GetMoveOptions/>")),
       "HTTP/1.1 200 OK", "<timg:MoveOptions/>"},
  };
  for (const auto& c : cases) {
    std::string reply = ask(c.request);
    EXPECT_EQ(status_line(reply), c.status) << c.what;
    EXPECT_NE(reply.find("Content-Type: application/soap+xml; charset=utf-8\r\n"), std::string::npos) << c.what;
    EXPECT_NE(body_of(reply).find(c.contains), std::string::npos) << c.what << "\n" << reply;
  }
  // None of the table's requests may run the reboot action.
  EXPECT_EQ(reboots, 0);
}

// The cases run in order and share state: reboots accumulates, and nonce n2 is accepted once, so
// the repeat with it is refused as a replay. A wrong UsernameToken gives 400, while missing or
// wrong HTTP logins give 401. A login in the query string counts for nothing.
TEST_F(onvif_server, reboot_and_clock_need_the_login) {
  const std::string reboot = envelope("<tds:SystemReboot/>");
  const struct {
    const char* what;
    std::string request;
    const char* status;
    int reboots;
  } cases[] = {
      {"no credentials", post("/onvif/device_service", reboot), "HTTP/1.1 401 UNAUTHORIZED", 0},
      {"a wrong UsernameToken", post("/onvif/device_service", envelope("<tds:SystemReboot/>", token("nope", "n1"))),
       "HTTP/1.1 400 Bad Request", 0},
      {"a wrong Basic login", post("/onvif/device_service", reboot, basic_header("vomut:nope")),
       "HTTP/1.1 401 UNAUTHORIZED", 0},
      {"a query login does not count", post("/onvif/device_service?user=vomut&pass=Pa55-word", reboot),
       "HTTP/1.1 401 UNAUTHORIZED", 0},
      {"the UsernameToken, on the DeviceIO address",
       post("/onvif/DeviceIO", envelope("<tds:SystemReboot/>", token("Pa55-word", "n2"))), "HTTP/1.1 200 OK", 1},
      {"the same nonce again", post("/onvif/DeviceIO", envelope("<tds:SystemReboot/>", token("Pa55-word", "n2"))),
       "HTTP/1.1 400 Bad Request", 1},
      {"a Basic login", post("/onvif/device_service", reboot, basic_header("vomut:Pa55-word")), "HTTP/1.1 200 OK", 2},
  };
  for (const auto& c : cases) {
    std::string reply = ask(c.request);
    EXPECT_EQ(status_line(reply), c.status) << c.what << "\n" << reply;
    EXPECT_EQ(reboots, c.reboots) << c.what;
  }
  // HTTP Digest, the way a client retries after the 401.
  std::string challenge = ask(post("/onvif/device_service", reboot));
  // The 401 must carry a Digest challenge. The retry signs its nonce with nonce count 00000001,
  // over POST and the request path.
  ASSERT_NE(challenge.find("WWW-Authenticate: Digest qop=\"auth\", realm=\"zelk\""), std::string::npos);
  std::string nonce = nonce_of(challenge);
  std::string reply = ask(post("/onvif/device_service", reboot,
                               digest_header(nonce, "/onvif/device_service", "00000001", "Pa55-word", "POST")));
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(body_of(reply).find("<tds:Message>Rebooting in 10 seconds</tds:Message>"), std::string::npos);
  EXPECT_EQ(reboots, 3);
  // No case here sets the clock, so the date hook stayed unused.
  EXPECT_TRUE(dates.empty());
}

// ONVIF's HTTP binding: what an <img> or a form of any page can send runs nothing.
TEST_F(onvif_server, soap_is_read_from_a_post_body_only) {
  // Every request carries a valid Basic login, so any refusal comes from how the SOAP was sent,
  // not from authentication.
  const std::string login = basic_header("vomut:Pa55-word");
  const std::string reboot = envelope("<tds:SystemReboot/>");
  const std::string encoded = url_encode_text(reboot);
  const struct {
    const char* what;
    std::string request;
    const char* status;
  } cases[] = {
      {"a GET", get("/onvif/device_service", login), "HTTP/1.1 405 Method Not Allowed"},
      {"a GET with xml=", get("/onvif/device_service?xml=" + encoded, login), "HTTP/1.1 405 Method Not Allowed"},
      {"a POST with xml= in its query", post("/onvif/device_service?a=1&xml=" + encoded, "", login),
       "HTTP/1.1 405 Method Not Allowed"},
      {"a form field named xml", post("/onvif/device_service", "xml=" + encoded, login), "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    std::string reply = ask(c.request);
    EXPECT_EQ(status_line(reply), c.status) << c.what << "\n" << reply;
    // Each 405 must name POST as the allowed method.
    if (status_line(reply) == "HTTP/1.1 405 Method Not Allowed") {
      EXPECT_NE(reply.find("\r\nAllow: POST\r\n"), std::string::npos) << c.what;
    }
  }
  // The final plain POST with the same login reboots, which shows the login itself works.
  EXPECT_EQ(reboots, 0);
  EXPECT_EQ(status_line(ask(post("/onvif/device_service", reboot, login))), "HTTP/1.1 200 OK");
  EXPECT_EQ(reboots, 1);
}

TEST_F(onvif_server, clock_is_set_only_from_a_checked_date) {
  // Without credentials the clock change is refused with 401.
  std::string reply = ask(post("/onvif/device_service", envelope(set_date_body)));
  EXPECT_EQ(status_line(reply), "HTTP/1.1 401 UNAUTHORIZED");
  reply = ask(post("/onvif/device_service", envelope(set_date_body, token("Pa55-word", "d1"))));
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_NE(body_of(reply).find("<tds:SetSystemDateAndTimeResponse></tds:SetSystemDateAndTimeResponse>"),
            std::string::npos);
  EXPECT_EQ(dates, std::vector<std::string>{"2030.01.02-03:04:05"});

  std::string bad = set_date_body;
  // Replaces the 9 characters of <tt:Day>2 with <tt:Day>32, a day no month has.
  bad.replace(bad.find("<tt:Day>2"), 9, "<tt:Day>32");
  // Each request uses a new nonce (d1, d2, d3), since a reused one is refused.
  reply = ask(post("/onvif/device_service", envelope(bad, token("Pa55-word", "d2"))));
  EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(body_of(reply).find("ter:InvalidDateTime"), std::string::npos);

  // A nonzero status from the setter turns the answer into 500.
  date_status = 1;
  reply = ask(post("/onvif/device_service", envelope(set_date_body, token("Pa55-word", "d3"))));
  EXPECT_EQ(status_line(reply), "HTTP/1.1 500 Internal Server Error");
  // Two dates are recorded: the first success and the failing third call. The day-32 request never
  // reached the setter.
  EXPECT_EQ(dates.size(), 2u);
}

// Seconds since 1970 of the date and time inside <tt:element> as if it were UTC.
long long civil_seconds(const std::string& body, const std::string& element) {
  // Each field is searched from the element's start, so the first Year, Month and so on after it
  // belong to that element, as each of UTCDateTime and LocalDateTime holds one full date.
  size_t at = body.find("<tt:" + element + ">");
  if (at == std::string::npos) return -1;
  auto number = [&](const char* tag) {
    size_t open = body.find(std::string("<tt:") + tag + ">", at);
    // The value starts strlen(tag) + 5 bytes past the tag's start, 5 being the length of <tt: plus
    // >. For Hour that is 9 bytes on, at the first digit; a missing tag gives -1.
    return open == std::string::npos ? -1 : std::atoi(body.c_str() + open + std::strlen(tag) + 5);
  };
  std::tm t{};
  t.tm_year = number("Year") - 1900;
  t.tm_mon = number("Month") - 1;
  t.tm_mday = number("Day");
  t.tm_hour = number("Hour");
  t.tm_min = number("Minute");
  t.tm_sec = number("Second");
  // timegm reads the fields as UTC, so subtracting two results gives the zone offset in seconds.
  return static_cast<long long>(timegm(&t));
}

TEST_F(onvif_server, local_time_follows_the_configured_zone) {
  // The TZ text uses the POSIX sign, opposite to the offset: eight hours ahead of UTC is
  // CST-8:00:00.
  const struct {
    int time_zone;
    const char* tz;
    long long ahead_of_utc;
  } rows[] = {{8, "CST-8:00:00", 8 * 3600}, {-5, "CST+5:00:00", -5 * 3600}, {0, "CST-0:00:00", 0}};
  for (const auto& r : rows) {
    config.time_zone = r.time_zone;
    apply_time_zone();  // as at start and after the advanced settings change it
    std::string body = body_of(ask(post("/onvif/device_service", envelope("<tds:GetSystemDateAndTime/>"))));
    EXPECT_NE(body.find(std::string("<tt:TZ>") + r.tz + "</tt:TZ>"), std::string::npos) << body;
    // Local minus UTC must equal the configured offset, for example 8 * 3600 = 28800 seconds when
    // time_zone is 8.
    EXPECT_EQ(civil_seconds(body, "LocalDateTime") - civil_seconds(body, "UTCDateTime"), r.ahead_of_utc)
        << "time_zone " << r.time_zone << ": " << body;
  }
}

// onvif_set_system_date must run date -u -s with the date written as zero-padded
// year.month.day-hour:minute:second, and must pass the command's status back.
TEST(onvif_clock, date_goes_through_the_argv_runner_and_its_status_counts) {
  onvif_date date;
  date.year = 2030;
  date.month = 1;
  date.day = 2;
  date.hour = 3;
  date.minute = 4;
  date.second = 5;
  sandbox::clear_journal();
  sandbox::script({});
  EXPECT_EQ(onvif_set_system_date(date), 0);
  // Scripts the date command to fail, which must surface as a nonzero result.
  sandbox::script({"1\tdate -u -s\t"});
  EXPECT_NE(onvif_set_system_date(date), 0);
  // Clearing the script keeps later tests from seeing the failure.
  sandbox::script({});
  // Both runs appear in the journal with the same argument text, the failing one included.
  EXPECT_EQ(sandbox::journal(),
            (std::vector<std::string>{"date -u -s 2030.01.02-03:04:05", "date -u -s 2030.01.02-03:04:05"}));
}

}  // namespace
