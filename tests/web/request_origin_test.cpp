// The one rule for requests that change the device: what a foreign page makes
// a logged-in browser send is refused on every such route, while the device's
// own pages, typed addresses and scripts pass.
#include "web_server_fixture.h"

#include "web/request_origin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace web_test;

TEST(request_origin, foreign_pages_are_told_from_the_own_pages_and_scripts) {
  // Only the request line and Host are fixed; each row's fields and the blank line ending the head
  // are appended in the loop, and the port 8086 here is what every Origin and Referer row must
  // repeat.
  const std::string host = "GET /set_osd HTTP/1.1\r\nHost: 192.0.2.10:8086\r\n";
  struct row {
    const char* fields;
    bool own;
  } rows[] = {
      {"", true},
      {"Sec-Fetch-Site: cross-site\r\n", false},
      {"Sec-Fetch-Site: same-site\r\n", false},
      {"sec-fetch-site: Cross-Site\r\n", false},
      {"Sec-Fetch-Site: same-origin\r\n", true},
      {"Sec-Fetch-Site: none\r\n", true},
      {"Origin: http://evil.example\r\n", false},
      {"Origin: null\r\nReferer: http://192.0.2.10:8086/set.html\r\n", false},
      {"Origin: https://192.0.2.10:8086\r\n", false},
      {"Origin: http://192.0.2.10\r\n", false},
      {"Origin: http://192.0.2.10:8086/\r\n", false},
      {"Origin: http://192.0.2.10:8086\r\n", true},
      {"Origin: HTTP://192.0.2.10:8086\r\n", true},
      {"Referer: http://evil.example/x?http://192.0.2.10:8086/\r\n", false},
      {"Referer: http://192.0.2.10:8086.evil/x\r\n", false},
      {"Referer: https://192.0.2.10:8086/set.html\r\n", false},
      {"Referer: http://192.0.2.10:8086/set.html\r\n", true},
      {"Referer: http://192.0.2.10:8086\r\n", true},
      {"Sec-Fetch-Site: same-origin\r\nOrigin: http://evil.example\r\n", false},
      {"Sec-Fetch-Site: cross-site\r\nOrigin: http://192.0.2.10:8086\r\n", false},
      {"Origin: http://192.0.2.10:8086\r\nReferer: http://evil.example/\r\n", true},
      // A browser must show where its request comes from; scripts need not.
      {"User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/156.0\r\n", false},
      {"User-Agent: Mozilla/5.0 Firefox/140.0\r\nSec-Fetch-Site: none\r\n", false},
      {"User-Agent: Mozilla/5.0 Chrome/156.0\r\nReferer: http://192.0.2.10:8086/set.html\r\n", true},
      {"User-Agent: Mozilla/5.0 Chrome/156.0\r\nOrigin: http://192.0.2.10:8086\r\n", true},
      {"User-Agent: Mozilla/5.0 Chrome/156.0\r\nReferer: http://evil.example/\r\n", false},
      {"User-Agent: curl/7.88.1\r\n", true},
      {"User-Agent: Lavf/59.27.100\r\n", true},
      {"User-Agent: Python-urllib/3.11\r\n", true},
  };
  // Streaming r.fields on failure names the row that broke, since all rows share one test.
  for (const row& r : rows)
    EXPECT_EQ(request_from_own_origin(host + r.fields + "\r\n"), r.own) << r.fields;
  // The default port may be named or not, on either side; without a Host nothing is the own origin.
  EXPECT_TRUE(request_from_own_origin("GET / HTTP/1.1\r\nHost: Device:80\r\nOrigin: http://device\r\n\r\n"));
  // HTTP/1.0 without a Host line: even an Origin that would match "device" is refused, because
  // there is nothing to match it against.
  EXPECT_FALSE(request_from_own_origin("GET / HTTP/1.0\r\nOrigin: http://device\r\n\r\n"));
  // Where a browser need not name its source, the other fields still count.
  const std::string dotnet = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; MS Web Services Client Protocol)\r\n";
  // This agent names Mozilla but sends neither Origin nor Referer; with browser_source::optional
  // it passes, unlike the Chrome row above under the default, yet an Origin of null still refuses
  // it.
  EXPECT_TRUE(request_from_own_origin(host + dotnet + "\r\n", browser_source::optional));
  EXPECT_FALSE(request_from_own_origin(host + dotnet + "Origin: null\r\n\r\n", browser_source::optional));
}

// Builds a complete multipart POST whose Content-Length is computed from the body, so the upload
// receiver sees the whole file; the caller's fields, usually login plus origin headers, go right
// after Host.
std::string upload_request(const std::string& fields) {
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"upgrade\"; filename=\"a.ini\"\r\n\r\n"
                           "a:1\r\n--XyZ--\r\n";
  return "POST /x?id=9 HTTP/1.1\r\nHost: device\r\n" + fields +
         "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Wraps an ONVIF device-service action in a SOAP 1.2 envelope that declares the tds and tt
// prefixes the actions use; the caller's fields follow Content-Length and are closed by the blank
// line before the body.
std::string soap_request(const std::string& action, const std::string& fields) {
  const std::string body =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tds=\"http://www.onvif.org/ver10/"
      "device/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Body>" + action + "</s:Body></s:Envelope>";
  return "POST /onvif/device_service HTTP/1.1\r\nHost: device\r\nContent-Type: application/soap+xml\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + fields + "\r\n" + body;
}

// Counts the side effects of reboot, date setting and upload through hooks on the manager, so a
// refused request can be shown to have changed nothing, not merely to have been answered 403.
class guarded_server : public web_server {
 protected:
  void SetUp() override {
    web_server::SetUp();
    start();
    // The reboot and date hooks only count their calls; the date setter returns 0 for each date it
    // is given.
    manager->onvif().set_reboot_action([this] { ++reboots; });
    manager->onvif().set_date_setter([this](const onvif_date&) {
      ++dates;
      return 0;
    });
    manager->set_upload_receiver([this](http_connection& connection) {
      // The receiver may be called before the whole body has arrived; it returns until received
      // bytes reach header length plus Content-Length, so each upload is counted once.
      if (connection.received().size() < connection.header_length() + connection.content_length()) return;
      ++uploads;
      // This 200 head is the status line status_of reads back for an accepted upload.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\n\r\n";
      connection.server().send_pieces(connection.id(), head.data(), head.size());
      connection.send_progress_dot(true);
      connection.reset_request();
    });
  }

  // The status of the reply to one request on a fresh connection.
  std::string status_of(const std::string& request) {
    // A fresh client per request keeps a refused request or earlier reply on one connection from
    // affecting the next status read.
    client c(port);
    c.send(request);
    return status_line(c.read_response());
  }

  // reboots and dates are compared directly after the SOAP replies, while uploads is awaited
  // through eventually in the test.
  int reboots = 0;
  int dates = 0;
  int uploads = 0;
};

// Every foreign header set must get 403 on each setter path, on /set_osd, the multipart upload and
// the SOAP reboot and date calls, while the reads still answer 200. The OSD x and all three
// counters staying unchanged proves the refusal came before any action.
TEST_F(guarded_server, every_state_changing_route_refuses_a_foreign_page) {
  // Credentials go with every changing request so that a 403 can only come from the origin check;
  // the GetHostname read below is sent without them.
  const std::string login = basic_header("vomut:vomut");
  const std::string set_date =
      "<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType><tds:DaylightSavings>false"
      "</tds:DaylightSavings><tds:UTCDateTime><tt:Time><tt:Hour>3</tt:Hour><tt:Minute>4</tt:Minute><tt:Second>5"
      "</tt:Second></tt:Time><tt:Date><tt:Year>2030</tt:Year><tt:Month>1</tt:Month><tt:Day>2</tt:Day></tt:Date>"
      "</tds:UTCDateTime></tds:SetSystemDateAndTime>";
  const std::vector<std::string> foreign = {
      "Sec-Fetch-Site: cross-site\r\n",
      "Sec-Fetch-Site: same-site\r\n",
      "Origin: http://evil.example\r\n",
      "Origin: null\r\n",
      "Origin: https://device\r\n",
      "Referer: http://evil.example/page\r\n",
  };
  const std::string browser = "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/156.0\r\n";
  const std::vector<std::string> own = {
      "", "Sec-Fetch-Site: same-origin\r\n", "Sec-Fetch-Site: none\r\n", "Origin: http://device\r\n",
      "Referer: http://device/set.html\r\n", "User-Agent: curl/7.88.1\r\n",
      browser + "Referer: http://device/set.html\r\n",
  };
  auto setter = [&](const std::string& path, const std::string& fields) {
    return "GET " + path + " HTTP/1.1\r\nHost: device\r\n" + login + fields + "\r\n";
  };
  const std::vector<std::string> paths = {"/set_sys?x=1", "/set_adv",  "/set_input", "/set_output", "/set_time",
                                          "/set_misc",    "/reboot",   "/reset",     "/debug?cmd=dmesg"};
  // The live config entry addressed by input 0, enc_chn 0 and osd_chn 0; its x shows whether a
  // /set_osd request took effect.
  osd_config& osd = config.group[0].stream[0].osd[0];
  const std::string set_osd = "/set_osd?input=0&enc_chn=0&osd_chn=0&x=";
  // Each refused /set_osd tries x=77, so x must still equal this value after the loop.
  const int x_before = osd.x;
  for (const std::string& fields : foreign) {
    for (const std::string& path : paths)
      EXPECT_EQ(status_of(setter(path, fields)), "HTTP/1.1 403 Forbidden") << path << " " << fields;
    EXPECT_EQ(status_of(setter(set_osd + "77", fields)), "HTTP/1.1 403 Forbidden") << fields;
    EXPECT_EQ(status_of(upload_request(login + fields)), "HTTP/1.1 403 Forbidden") << fields;
    EXPECT_EQ(status_of(soap_request("<tds:SystemReboot/>", login + fields)), "HTTP/1.1 403 Forbidden") << fields;
    EXPECT_EQ(status_of(soap_request(set_date, login + fields)), "HTTP/1.1 403 Forbidden") << fields;
    // Reading stays open to anyone logged in.
    EXPECT_EQ(status_of(setter("/get_osd", fields)), "HTTP/1.1 200 OK") << fields;
    EXPECT_EQ(status_of(soap_request("<tds:GetHostname/>", fields)), "HTTP/1.1 200 OK") << fields;
  }
  // A browser's navigation without Origin or Referer (a foreign "noreferrer"
  // link) is refused on every route that changes the device; reading stays open.
  for (const std::string& path : paths)
    EXPECT_EQ(status_of(setter(path, browser)), "HTTP/1.1 403 Forbidden") << path;
  EXPECT_EQ(status_of(setter(set_osd + "77", browser)), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_of(upload_request(login + browser)), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_of(setter("/get_osd", browser)), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_of(setter("/get_status", browser)), "HTTP/1.1 200 OK");
  EXPECT_EQ(osd.x, x_before);
  EXPECT_EQ(uploads + reboots + dates, 0);
  // ONVIF clients may call themselves Mozilla and send neither field.
  const std::string dotnet = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; MS Web Services Client Protocol)\r\n";
  // This Mozilla-named ONVIF client sends no Origin or Referer, yet its SOAP reboot and date calls
  // pass, unlike the plain browser above; each runs its hook once, giving the sum of 2, and the
  // counters are then zeroed so the loop below can compare them with n.
  EXPECT_EQ(status_of(soap_request("<tds:SystemReboot/>", login + dotnet)), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_of(soap_request(set_date, login + dotnet)), "HTTP/1.1 200 OK");
  EXPECT_EQ(reboots + dates, 2);
  reboots = dates = 0;

  // n numbers the own header sets from 1, so pass n writes x = 10 + n (11, 12, …) and each counter
  // must equal n afterwards; a distinct x per pass proves every write landed.
  int n = 0;
  for (const std::string& fields : own) {
    ++n;
    EXPECT_EQ(status_of(setter(set_osd + std::to_string(10 + n), fields)), "HTTP/1.1 200 OK") << fields;
    EXPECT_EQ(osd.x, 10 + n) << fields;
    EXPECT_EQ(status_of(upload_request(login + fields)), "HTTP/1.1 200 OK") << fields;
    EXPECT_EQ(status_of(soap_request("<tds:SystemReboot/>", login + fields)), "HTTP/1.1 200 OK") << fields;
    EXPECT_EQ(status_of(soap_request(set_date, login + fields)), "HTTP/1.1 200 OK") << fields;
    // The upload counter is raised by the receiver hook, so it is polled with eventually rather
    // than read at once.
    EXPECT_TRUE(eventually([&] { return uploads == n; })) << fields;
    EXPECT_EQ(reboots, n) << fields;
    EXPECT_EQ(dates, n) << fields;
  }
}

}  // namespace
