// The ONVIF answers byte for byte, and the reading of requests: the reader's
// refusals, action selection, tokens, dates and the UsernameToken.
#include "web/onvif/onvif_request.h"
#include "web/onvif/onvif_templates.h"
#include "web/onvif/xml_reader.h"

#include "core/config.h"
#include "core/request_helpers.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

namespace {

// Tests here change the global config, so defaults are restored before and after each one to keep
// tests independent.
class onvif_templates : public testing::Test {
 protected:
  void SetUp() override { set_config_defaults(); }
  void TearDown() override { set_config_defaults(); }
};

// Replaces every occurrence. The next search starts after the inserted text, so a replacement that
// contains from is not scanned again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The empty multicast block that both encoder configurations embed.
const std::string multicast_text =
    "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address>"
    "<tt:Port>0</tt:Port><tt:TTL>0</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>";

// One profile as the clients see it, with I, W, H, F, B and S standing for the
// index, encoder size and rate, audio bit rate and sample rate.
const std::string expected_profile =
    "<trt:Profiles fixed=\"true\" token=\"XProfile#I\"><tt:Name>Stream#I</tt:Name>"
    "<tt:VideoSourceConfiguration token=\"VideoSourceToken\"><tt:Name>VideoSourceConfig</tt:Name>"
    "<tt:UseCount>2</tt:UseCount><tt:SourceToken>VideoSourceToken</tt:SourceToken>"
    "<tt:Bounds height=\"#H\" width=\"#W\" y=\"0\" x=\"0\"></tt:Bounds></tt:VideoSourceConfiguration>"
    "<tt:AudioSourceConfiguration token=\"AudioSourceToken\"><tt:Name>AudioSourceConfig</tt:Name>"
    "<tt:UseCount>2</tt:UseCount><tt:SourceToken>AudioSourceToken</tt:SourceToken></tt:AudioSourceConfiguration>"
    "<tt:VideoEncoderConfiguration token=\"XVEncoderToken#I\"><tt:Name>VideoEncoderConfig#I</tt:Name>"
    "<tt:UseCount>2</tt:UseCount><tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>#W</tt:Width>"
    "<tt:Height>#H</tt:Height></tt:Resolution><tt:Quality>5</tt:Quality><tt:RateControl>"
    "<tt:FrameRateLimit>#F</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval>"
    "<tt:BitrateLimit>512</tt:BitrateLimit></tt:RateControl><tt:H264><tt:GovLength>30</tt:GovLength>"
    "<tt:H264Profile>Baseline</tt:H264Profile></tt:H264>" +
    multicast_text +
    "<tt:SessionTimeout>PT0S</tt:SessionTimeout></tt:VideoEncoderConfiguration>"
    "<tt:AudioEncoderConfiguration token=\"XAEncoderToken\"><tt:Name>AudioEncoderConfig</tt:Name>"
    "<tt:UseCount>2</tt:UseCount><tt:Encoding>G711</tt:Encoding><tt:Bitrate>#B</tt:Bitrate>"
    "<tt:SampleRate>#S</tt:SampleRate>" +
    multicast_text + "<tt:SessionTimeout>PT0S</tt:SessionTimeout></tt:AudioEncoderConfiguration></trt:Profiles>";

// Streams 0 to 15 map to group i / 2, stream i % 2, and each gets its own size and frame rate.
// Stream 3, for example, expects 1003x503 at 13 fps with 8000 Hz audio and a bit rate of 64000.
TEST_F(onvif_templates, get_profiles_lists_every_enabled_stream_with_its_own_values) {
  std::string expected = "<trt:GetProfilesResponse>";
  for (int i = 0; i < 16; ++i) {
    group_config& g = config.group[i / 2];
    stream_config& st = g.stream[i % 2];
    st.venc_enable = 1;
    st.rtsp_enable = i == 5 ? 0 : 1;  // not listed
    st.venc_width = 1000 + i;
    st.venc_height = 500 + i;
    st.venc_framerate = 10 + i;
    g.rtsp_g711_8k = i / 2 == 1 ? 1 : 0;
    g.aenc_samplerate = i / 2 == 2 ? 0 : 48000;
    // Stream 5 is skipped only after its group settings are written, because stream 4 shares them.
    if (i == 5) continue;
    // Groups 1 and 2, which hold streams 2 to 5, expect 8000 Hz: group 1 through rtsp_g711_8k,
    // group 2 because its sample rate is 0. The others keep 48000, so their bit rate is 384000,
    // while the 8000 Hz ones get 64000.
    unsigned rate = (i / 2 == 1 || i / 2 == 2) ? 8000 : 48000;
    std::string p = expected_profile;
    p = replace_all(p, "#I", std::to_string(i));
    p = replace_all(p, "#W", std::to_string(1000 + i));
    p = replace_all(p, "#H", std::to_string(500 + i));
    p = replace_all(p, "#F", std::to_string(10 + i));
    p = replace_all(p, "#B", std::to_string(rate * 8));
    expected += replace_all(p, "#S", std::to_string(rate));
  }
  expected += "</trt:GetProfilesResponse>";
  EXPECT_EQ(body_get_profiles(), expected);
}

// The device service under the namespace of ONVIF Core, as clients look it up.
TEST_F(onvif_templates, get_services_names_the_core_namespaces_and_the_connection_address) {
  // Three services are listed, each with version 2.10 and an XAddr built from the given address;
  // the device service points at /onvif/services.
  EXPECT_EQ(body_get_services("192.168.1.10"),
            "<tds:GetServicesResponse><tds:Service><tds:Namespace>http://www.onvif.org/ver10/device/wsdl"
            "</tds:Namespace><tds:XAddr>http://192.168.1.10/onvif/services</tds:XAddr><tds:Version>"
            "<tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tds:Version></tds:Service><tds:Service>"
            "<tds:Namespace>http://www.onvif.org/ver10/media/wsdl</tds:Namespace>"
            "<tds:XAddr>http://192.168.1.10/onvif/Media</tds:XAddr><tds:Version><tt:Major>2</tt:Major>"
            "<tt:Minor>10</tt:Minor></tds:Version></tds:Service><tds:Service>"
            "<tds:Namespace>http://www.onvif.org/ver20/imaging/wsdl</tds:Namespace>"
            "<tds:XAddr>http://192.168.1.10/onvif/DeviceIO</tds:XAddr><tds:Version><tt:Major>2</tt:Major>"
            "<tt:Minor>10</tt:Minor></tds:Version></tds:Service></tds:GetServicesResponse>");
}

TEST_F(onvif_templates, time_zone_text_and_date_answer) {
  // Hours east of UTC become a TZ text with the opposite sign, and zero is written as -0.
  EXPECT_EQ(onvif_time_zone_text(-5), "CST+5:00:00");
  EXPECT_EQ(onvif_time_zone_text(0), "CST-0:00:00");
  EXPECT_EQ(onvif_time_zone_text(8), "CST-8:00:00");
  // With the process zone fixed to UTC, the local and UTC fields match even though the zone
  // argument is -5, so the local fields follow the process zone while the argument shapes the TZ
  // text.
  setenv("TZ", "UTC", 1);
  tzset();
  std::time_t when = 1893553445;  // 2030-01-02 03:04:05 UTC
  std::string date = "<tt:Time><tt:Hour>3</tt:Hour><tt:Minute>4</tt:Minute><tt:Second>5</tt:Second></tt:Time>"
                     "<tt:Date><tt:Year>2030</tt:Year><tt:Month>1</tt:Month><tt:Day>2</tt:Day></tt:Date>";
  EXPECT_EQ(body_get_system_date_and_time(when, -5),
            "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>Manual</tt:DateTimeType>"
            "<tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>CST+5:00:00</tt:TZ></tt:TimeZone>"
            "<tt:UTCDateTime>" + date + "</tt:UTCDateTime><tt:LocalDateTime>" + date +
                "</tt:LocalDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>");
  // Restores the process zone so later tests read time as before.
  unsetenv("TZ");
  tzset();
}

TEST_F(onvif_templates, serial_number_and_values_are_escaped) {
  // The serial is derived from the colon-separated address: 00:11:22:33:44:55 gives
  // 0011:22:33:44:55, with the first colon dropped.
  EXPECT_EQ(onvif_serial_number("00:11:22:33:44:55"), "0011:22:33:44:55");
  EXPECT_EQ(body_get_device_information("00:11:22:33:44:55"),
            "<tds:GetDeviceInformationResponse><tds:Manufacturer>China</tds:Manufacturer>"
            "<tds:Model>H.26x Encoder</tds:Model><tds:FirmwareVersion>1.560000</tds:FirmwareVersion>"
            "<tds:SerialNumber>0011:22:33:44:55</tds:SerialNumber><tds:HardwareId>20</tds:HardwareId>"
            "</tds:GetDeviceInformationResponse>");
  // The hardware address value mixes the five XML special characters, a literal %%ip%% that must
  // not be substituted, control bytes, invalid byte sequences and valid UTF-8. The specials become
  // entities, bytes that are not valid text become question marks, valid UTF-8 passes through, and
  // the result must still parse.
  std::string body = body_get_network_interfaces("10.0.0.1", "a<b>&\"c'%%ip%%\x01\xFF\xC3\xA9\xED\xA0\x80\xEF\xBF\xBE");
  EXPECT_NE(body.find("<tt:HwAddress>a&lt;b&gt;&amp;&quot;c&apos;%%ip%%??\xC3\xA9????" "</tt:HwAddress>"), std::string::npos)
      << body;
  // Stream URIs are escaped the same way, with & becoming &amp;.
  EXPECT_NE(body_get_stream_uri("rtsp://h/a&b").find("<tt:Uri>rtsp://h/a&amp;b</tt:Uri>"), std::string::npos);
  xml_document doc;
  EXPECT_TRUE(doc.parse(onvif_answer(body))) << doc.error();
}

TEST_F(onvif_templates, answers_and_faults_are_whole_soap_documents) {
  std::string answer = onvif_answer("<x/>");
  // The XML declaration and its CRLF take exactly 40 bytes; the last 55 are the body element and
  // the closing tags.
  EXPECT_EQ(answer.compare(0, 40, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"), 0);
  EXPECT_EQ(answer.substr(answer.size() - 55), "<SOAP-ENV:Body><x/></SOAP-ENV:Body></SOAP-ENV:Envelope>");
  // Subcodes nest in the order given, the first outermost, and the reason text is escaped like any
  // value.
  EXPECT_EQ(onvif_fault("SOAP-ENV:Sender", {"ter:InvalidArgVal", "ter:NoProfile"}, "no <profile>"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<SOAP-ENV:Envelope "
            "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:ter=\"http://www.onvif.org/ver10/error\">"
            "<SOAP-ENV:Body><SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"
            "<SOAP-ENV:Subcode><SOAP-ENV:Value>ter:InvalidArgVal</SOAP-ENV:Value><SOAP-ENV:Subcode>"
            "<SOAP-ENV:Value>ter:NoProfile</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Subcode></SOAP-ENV:Code>"
            "<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">no &lt;profile&gt;</SOAP-ENV:Text></SOAP-ENV:Reason>"
            "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>");
  // Every body is well-formed in the envelope.
  config.group[0].stream[0].venc_enable = 1;
  // With stream 0 encoding over RTSP, profile 0 has content to render.
  config.group[0].stream[0].rtsp_enable = 1;
  // Each body wrapped in the envelope must parse with the strict reader; profile 0 and encoder 3
  // cover the single-stream answers.
  for (const std::string& body :
       {body_get_capabilities("1.2.3.4"), body_get_profiles(), body_get_video_sources(), body_get_scopes(),
        body_get_video_encoder_configurations(), body_get_video_encoder_configuration_options(),
        body_get_audio_encoder_configurations(), body_get_video_source_configuration(), body_get_osd_options(),
        body_get_move_options(), body_get_dns(), body_get_profile(0), body_get_video_encoder_configuration(3)}) {
    xml_document doc;
    EXPECT_TRUE(doc.parse(onvif_answer(body))) << doc.error() << " " << body;
  }
}

// Every case goes through a fresh document. The refusals cover any DOCTYPE, unknown entities,
// undeclared prefixes, broken nesting, more than one root, text outside the root, NUL references,
// text that is not valid UTF-8 or holds a forbidden character, repeated or unquoted attributes,
// and empty input.
TEST(xml_reader, reads_namespaces_and_refuses_what_it_must) {
  const struct {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", "<a><b>t</b></a>", true},
      {"declaration, BOM, comment, PI", "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><a><?pi x?></a>", true},
      {"CDATA", "<a><![CDATA[<x>]]></a>", true},
      {"DOCTYPE", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", false},
      {"unknown entity", "<a>&e;</a>", false},
      {"undeclared prefix", "<p:a/>", false},
      {"mismatched", "<a><b></a></b>", false},
      {"unclosed", "<a><b></b>", false},
      {"two roots", "<a/><b/>", false},
      {"text outside", "x<a/>", false},
      {"too deep", std::string(40, '<') , false},
      {"NUL reference", "<a>&#0;</a>", false},
      {"UTF-8 text", "<a t=\"\xC3\xA9\">\xE4\xB8\xAD\xF0\x9F\x98\x80</a>", true},
      {"bytes that are no UTF-8", "<a>\xFF\xFE</a>", false},
      {"a cut UTF-8 sequence", "<a>\xC3</a>", false},
      {"an overlong '<'", "<a>\xC0\xBC</a>", false},
      {"a surrogate", "<a>\xED\xA0\x80</a>", false},
      {"U+FFFF", "<a>\xEF\xBF\xBF</a>", false},
      {"a control character", "<a>\x01</a>", false},
      {"broken bytes in a comment", "<a><!-- \xFF --></a>", false},
      {"repeated attribute", "<a x=\"1\" x=\"2\"/>", false},
      {"unquoted attribute", "<a x=1/>", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    xml_document doc;
    // The error text is printed only to explain a failed expectation.
    EXPECT_EQ(doc.parse(c.text), c.ok) << c.what << ": " << doc.error();
  }
  std::string deep;
  // Forty properly nested levels are still refused, so the depth limit lies below 40.
  for (int i = 0; i < 40; ++i) deep += "<a>";
  for (int i = 0; i < 40; ++i) deep += "</a>";
  xml_document doc;
  EXPECT_FALSE(doc.parse(deep));
  xml_limits small;
  // A 10-byte limit refuses this 17-byte document regardless of its content.
  small.max_bytes = 10;
  EXPECT_FALSE(doc.parse("<a>0123456789</a>", small));

  // Element names resolve to a namespace and a local name: the prefix e maps to urn:e, unprefixed
  // names take the default urn:d, and the entity and character references in T decode to a&bAB.
  ASSERT_TRUE(doc.parse("<e:Envelope xmlns:e=\"urn:e\" xmlns=\"urn:d\"><e:Body><Act xmlns:q=\"urn:q\">"
                        "<T>a&amp;b&#x41;&#66;</T></Act></e:Body></e:Envelope>"));
  const xml_node* root = doc.root();
  EXPECT_EQ(root->ns, "urn:e");
  EXPECT_EQ(root->local, "Envelope");
  // child looks a child up by namespace and local name, while first_child returns Body's first
  // element whatever its name.
  const xml_node* act = doc.first_child(*doc.child(*root, "urn:e", "Body"));
  ASSERT_NE(act, nullptr);
  EXPECT_EQ(act->ns, "urn:d");
  EXPECT_EQ(doc.child(*act, "T")->text, "a&bAB");
  std::string ns;
  // A prefix declared on Act is visible from its child T but not from the root above it.
  EXPECT_TRUE(doc.resolve(*doc.child(*act, "T"), "q", ns));
  EXPECT_EQ(ns, "urn:q");
  EXPECT_FALSE(doc.resolve(*root, "q", ns));
}

// Builds a SOAP 1.2 envelope with a chosen prefix, so tests can show that lookup goes by namespace
// and not by the prefix text.
std::string envelope(const std::string& body, const std::string& header = "", const char* prefix = "s") {
  std::string p = prefix;
  return "<" + p + ":Envelope xmlns:" + p + "=\"http://www.w3.org/2003/05/soap-envelope\">" +
         (header.empty() ? "" : "<" + p + ":Header>" + header + "</" + p + ":Header>") + "<" + p + ":Body>" + body +
         "</" + p + ":Body></" + p + ":Envelope>";
}

// The action is the local name of the first Body child. Its namespace is not checked, later
// children are ignored, and any envelope prefix works if it is bound to the SOAP 1.2 namespace. An
// empty Body, an envelope without that namespace, non-XML text and an unclosed element all fail to
// parse.
TEST(onvif_request, action_is_the_exact_local_name_of_the_first_body_child) {
  const struct {
    std::string text;
    bool ok;
    const char* action;
  } cases[] = {
      {envelope("<GetCapabilities xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"), true, "GetCapabilities"},
      {envelope("<tds:GetServiceCapabilities xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>"), true,
       "GetServiceCapabilities"},
      {envelope("<trt:GetVideoSourceConfigurationOptions xmlns:trt=\"urn:m\"/><GetProfiles/>"), true,
       "GetVideoSourceConfigurationOptions"},
      {envelope("<GetProfiles/>", "", "soap"), true, "GetProfiles"},
      {"<?xml version=\"1.0\"?>" + envelope("<GetProfiles/>", "", "env"), true, "GetProfiles"},
      {envelope(""), false, ""},
      {"<Envelope><Body><GetProfiles/></Body></Envelope>", false, ""},
      {"GetCapabilities", false, ""},
      {envelope("<GetProfiles>"), false, ""},
  };
  for (const auto& c : cases) {
    onvif_request request;
    EXPECT_EQ(request.parse(c.text), c.ok) << c.text;
    if (c.ok) {
      // action_name is checked only when parsing succeeded.
      EXPECT_EQ(request.action_name(), c.action);
    }
  }
}

TEST(onvif_request, stream_tokens_are_taken_exactly) {
  const struct {
    const char* text;
    int stream;
  } cases[] = {{"XProfile0", 0},   {"XProfile12", 12}, {"XProfile3", 3},   {" XProfile15\n", 15}, {"XProfile16", -1},
               {"XProfile123", -1}, {"XProfile01", -1}, {"XProfile", -1},   {"XProfile-1", -1},    {"xprofile1", -1},
               {"XProfile1a", -1},  {"", -1}};
  // A token is the exact prefix followed by a decimal 0 to 15, with no leading zeros or sign.
  // Surrounding whitespace is trimmed and case matters; anything else, including 16 and 123, gives
  // -1.
  for (const auto& c : cases) EXPECT_EQ(onvif_stream_token(c.text, "XProfile"), c.stream) << c.text;
  EXPECT_EQ(onvif_stream_token("XVEncoderToken7", "XVEncoderToken"), 7);
  // The prefix must match the one asked for, so a profile token is no encoder token.
  EXPECT_EQ(onvif_stream_token("XProfile7", "XVEncoderToken"), -1);
}

// Builds a SetSystemDateAndTime request whose fields are passed as raw text, so tests can feed
// empty, signed or non-numeric values.
std::string set_date(const std::string& type, const std::string& y, const std::string& mo, const std::string& d,
                     const std::string& h, const std::string& mi, const std::string& s) {
  return envelope("<tds:SetSystemDateAndTime xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
                  "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tds:DateTimeType>" +
                  type + "</tds:DateTimeType><tds:DaylightSavings>false</tds:DaylightSavings><tds:UTCDateTime>" +
                  "<tt:Time><tt:Hour>" + h + "</tt:Hour><tt:Minute>" + mi + "</tt:Minute><tt:Second>" + s +
                  "</tt:Second></tt:Time><tt:Date><tt:Year>" + y + "</tt:Year><tt:Month>" + mo +
                  "</tt:Month><tt:Day>" + d + "</tt:Day></tt:Date></tds:UTCDateTime></tds:SetSystemDateAndTime>");
}

// Manual dates are checked field by field: 2024-02-29 passes as a leap day while 2023-02-29 fails.
// The year 2017, month 13, April 31, hour 24, minute 60, second -1, a five-digit year, a
// non-number and an unknown DateTimeType are all refused. NTP needs no date, and a request without
// UTCDateTime is invalid.
TEST(onvif_request, dates_to_set_are_checked) {
  const struct {
    std::string text;
    date_request kind;
  } cases[] = {
      {set_date("Manual", "2030", "1", "2", "3", "4", "5"), date_request::manual},
      {set_date("Manual", "2024", "2", "29", "23", "59", "59"), date_request::manual},
      {set_date("NTP", "", "", "", "", "", ""), date_request::ntp},
      {set_date("Manual", "2023", "2", "29", "0", "0", "0"), date_request::invalid},
      {set_date("Manual", "2017", "1", "1", "0", "0", "0"), date_request::invalid},
      {set_date("Manual", "2030", "13", "1", "0", "0", "0"), date_request::invalid},
      {set_date("Manual", "2030", "4", "31", "0", "0", "0"), date_request::invalid},
      {set_date("Manual", "2030", "1", "1", "24", "0", "0"), date_request::invalid},
      {set_date("Manual", "2030", "1", "1", "0", "60", "0"), date_request::invalid},
      {set_date("Manual", "2030", "1", "1", "0", "0", "-1"), date_request::invalid},
      {set_date("Manual", "20300", "1", "1", "0", "0", "0"), date_request::invalid},
      {set_date("Manual", "2030", "1", "1", "0", "0", "x"), date_request::invalid},
      {set_date("Sometimes", "2030", "1", "1", "0", "0", "0"), date_request::invalid},
      {envelope("<SetSystemDateAndTime><DateTimeType>Manual</DateTimeType></SetSystemDateAndTime>"),
       date_request::invalid},
  };
  for (const auto& c : cases) {
    onvif_request request;
    // Each text must parse, so a wrong kind points at the date check rather than the reader.
    ASSERT_TRUE(request.parse(c.text)) << c.text;
    onvif_date date;
    EXPECT_EQ(read_date_request(request, date), c.kind) << c.text;
  }
  onvif_request request;
  // Whitespace around a number and leading zeros are accepted.
  ASSERT_TRUE(request.parse(set_date("Manual", " 2030 ", "01", "2", "3", "4", "5")));
  onvif_date date;
  ASSERT_EQ(read_date_request(request, date), date_request::manual);
  // Packs the date into one number for a single comparison: 2030 * 10000 + 1 * 100 + 2 = 20300102.
  EXPECT_EQ(date.year * 10000 + date.month * 100 + date.day, 20300102);
}

// Fractional seconds are dropped, an offset is subtracted (04:04:05+01:00 is 03:04:05 UTC), and a
// time without a zone is read as UTC. A space in place of T, February 30, an empty fraction and an
// offset without minutes are refused.
TEST(onvif_request, xsd_datetime) {
  const struct {
    const char* text;
    bool ok;
    std::time_t when;
  } cases[] = {{"2030-01-02T03:04:05Z", true, 1893553445},      {"2030-01-02T03:04:05.678Z", true, 1893553445},
               {"2030-01-02T04:04:05+01:00", true, 1893553445}, {"2030-01-02T03:04:05", true, 1893553445},
               {"2030-01-02 03:04:05Z", false, 0},              {"2030-02-30T03:04:05Z", false, 0},
               {"2030-01-02T03:04:05.Z", false, 0},             {"2030-01-02T03:04:05+1", false, 0}};
  for (const auto& c : cases) {
    // when starts at 0 and is compared only when parsing succeeds.
    std::time_t when = 0;
    EXPECT_EQ(parse_xsd_datetime(c.text, when), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(when, c.when) << c.text;
    }
  }
}

std::string base64(const std::string& bytes) {
  std::unique_ptr<char[]> text(base64Encode(bytes.data(), static_cast<unsigned>(bytes.size())));
  return text.get();
}

// Formats a UTC time with a fixed .123 fraction, so every Created value also exercises fractional
// seconds.
std::string iso_time(std::time_t when) {
  std::tm t{};
  gmtime_r(&when, &t);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.123Z", &t);
  return text;
}

// The UsernameToken a client writes: digest over nonce, Created and password.
std::string username_token(const std::string& user, const std::string& password, const std::string& nonce,
                           const std::string& created, const char* type = "#PasswordDigest") {
  // The digest is computed from the given password in every case, so the #PasswordText case sends
  // a digest and differs from the passing case only in its type.
  std::string digest = base64(sha1_digest(nonce + created + password));
  return "<Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
         "<UsernameToken><Username>" +
         user + "</Username><Password Type=\"http://docs.oasis-open.org/wss/2004/01/" + type + "\">" + digest +
         "</Password><Nonce>" + base64(nonce) + "</Nonce><Created>" + created + "</Created></UsernameToken></Security>";
}

// One wsse_nonces store serves all cases in order, so nonce-1 passes once and its repeat is
// refused. Created may be 4 minutes old but not 6 minutes old or ahead, measured against the now
// passed in. Wrong password, another user and clear text are refused, while a missing token gets
// the separate verdict absent, which the service answers with 401 rather than 400.
TEST(onvif_request, username_token_digest_with_fresh_created_and_single_use_nonce) {
  set_config_defaults();
  config.html_password = "Pa55-word";
  std::time_t now = std::time(nullptr);
  wsse_nonces nonces;
  const struct {
    const char* what;
    std::string header;
    token_verdict verdict;
  } cases[] = {
      {"right", username_token("vomut", "Pa55-word", "nonce-1", iso_time(now)), token_verdict::passed},
      {"nonce again", username_token("vomut", "Pa55-word", "nonce-1", iso_time(now)), token_verdict::refused},
      {"4 minutes old", username_token("vomut", "Pa55-word", "nonce-2", iso_time(now - 240)), token_verdict::passed},
      {"6 minutes old", username_token("vomut", "Pa55-word", "nonce-3", iso_time(now - 360)), token_verdict::refused},
      {"6 minutes ahead", username_token("vomut", "Pa55-word", "nonce-4", iso_time(now + 360)),
       token_verdict::refused},
      {"wrong password", username_token("vomut", "wrong", "nonce-5", iso_time(now)), token_verdict::refused},
      {"other user", username_token("admin", "Pa55-word", "nonce-6", iso_time(now)), token_verdict::refused},
      {"clear text", username_token("vomut", "Pa55-word", "nonce-7", iso_time(now), "#PasswordText"),
       token_verdict::refused},
      {"no token", "", token_verdict::absent},
  };
  for (const auto& c : cases) {
    onvif_request request;
    // Each token rides in the envelope Header around a SystemReboot body.
    ASSERT_TRUE(request.parse(envelope("<SystemReboot/>", c.header))) << c.what;
    EXPECT_EQ(check_username_token(request, nonces, now), c.verdict) << c.what;
  }
  // Restores defaults, since this test is not in the fixture that does so.
  set_config_defaults();
}

}  // namespace
