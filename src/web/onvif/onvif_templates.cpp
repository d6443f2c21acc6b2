/*
 * Builds the ONVIF answers as XML text: their SOAP bodies, envelopes and faults. Fixed fragments
 * and templates with %%name%% placeholders are joined first, then fill_template puts in each value
 * after onvif_escape has escaped it, so values are escaped and template text never is. Stream and
 * source values are read from the global config on each call, with a stream number choosing group
 * stream/2 and slot stream%2. Each body_ function returns only the content of the Body.
 * onvif_answer wraps that in the envelope declaring the tds, trt, tt and timg prefixes the bodies
 * use, while onvif_fault builds its own complete envelope.
 */
#include "web/onvif/onvif_templates.h"

#include "core/config.h"
#include "core/utilities.h"

#include <cstdlib>

namespace {

// Written first by both onvif_answer and onvif_fault; the CRLF after it is part of the text.
const char* const declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// Opens the envelope of every successful answer and declares every prefix a body may use, so the
// body templates can write tds:, trt:, tt: or timg: elements without declarations of their own.
// onvif_answer closes this tag.
const char* const envelope_open =
    "<SOAP-ENV:Envelope"
    " xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
    " xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
    " xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
    " xmlns:chan=\"http://schemas.microsoft.com/ws/2005/02/duplex\""
    " xmlns:wsa5=\"http://www.w3.org/2005/08/addressing\""
    " xmlns:xmime=\"http://tempuri.org/xmime.xsd\""
    " xmlns:xop=\"http://www.w3.org/2004/08/xop/include\""
    " xmlns:wsrfbf=\"http://docs.oasis-open.org/wsrf/bf-2\""
    " xmlns:ns3=\"http://www.onvif.org/ver10/pacs\""
    " xmlns:tt=\"http://www.onvif.org/ver10/schema\""
    " xmlns:wstop=\"http://docs.oasis-open.org/wsn/t-1\""
    " xmlns:wsrfr=\"http://docs.oasis-open.org/wsrf/r-2\""
    " xmlns:ns1=\"http://www.onvif.org/ver10/actionengine/wsdl\""
    " xmlns:ns2=\"http://www.onvif.org/ver10/accesscontrol/wsdl\""
    " xmlns:ns4=\"http://www.onvif.org/ver10/doorcontrol/wsdl\""
    " xmlns:ns5=\"http://www.onvif.org/ver10/advancedsecurity/wsdl\""
    " xmlns:tad=\"http://www.onvif.org/ver10/analyticsdevice/wsdl\""
    " xmlns:tan=\"http://www.onvif.org/ver20/analytics/wsdl\""
    " xmlns:tdn=\"http://www.onvif.org/ver10/network/wsdl\""
    " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""
    " xmlns:tev=\"http://www.onvif.org/ver10/events/wsdl\""
    " xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\""
    " xmlns:timg=\"http://www.onvif.org/ver20/imaging/wsdl\""
    " xmlns:tls=\"http://www.onvif.org/ver10/display/wsdl\""
    " xmlns:tmd=\"http://www.onvif.org/ver10/deviceIO/wsdl\""
    " xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\""
    " xmlns:trc=\"http://www.onvif.org/ver10/recording/wsdl\""
    " xmlns:trp=\"http://www.onvif.org/ver10/replay/wsdl\""
    " xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\""
    " xmlns:trv=\"http://www.onvif.org/ver10/receiver/wsdl\""
    " xmlns:tse=\"http://www.onvif.org/ver10/search/wsdl\">";

const char* const multicast =
    "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address>"
    "<tt:Port>0</tt:Port><tt:TTL>0</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>";

// The two values are pasted in as raw text, not escaped. The profile template passes placeholders
// here so they are filled later, while the fixed audio configuration bodies pass "64" and "8".
std::string audio_encoder_children(const char* bitrate, const char* samplerate) {
  return std::string("<tt:Name>AudioEncoderConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:Encoding>G711</tt:Encoding>"
                     "<tt:Bitrate>") +
         bitrate + "</tt:Bitrate><tt:SampleRate>" + samplerate + "</tt:SampleRate>" + multicast +
         "<tt:SessionTimeout>PT0S</tt:SessionTimeout>";
}

// The index, video_width, video_height and video_framerate placeholders stay in place for
// fill_template; stream_values supplies every one of them.
const std::string video_encoder_children =
    std::string(
        "<tt:Name>VideoEncoderConfig%%index%%</tt:Name><tt:UseCount>2</tt:UseCount><tt:Encoding>H264</tt:Encoding>"
        "<tt:Resolution><tt:Width>%%video_width%%</tt:Width><tt:Height>%%video_height%%</tt:Height></tt:Resolution>"
        "<tt:Quality>5</tt:Quality><tt:RateControl><tt:FrameRateLimit>%%video_framerate%%</tt:FrameRateLimit>"
        "<tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>512</tt:BitrateLimit></tt:RateControl>"
        "<tt:H264><tt:GovLength>30</tt:GovLength><tt:H264Profile>Baseline</tt:H264Profile></tt:H264>") +
    multicast + "<tt:SessionTimeout>PT0S</tt:SessionTimeout>";

// Built once from the two encoder fragments and still holding placeholders, so body_get_profiles
// and body_get_profile fill it separately for each stream. Its audio placeholders take
// stream_values' audio_samplerate and audio_bitrate.
const std::string profile_content =
    "<tt:Name>Stream%%index%%</tt:Name>"
    "<tt:VideoSourceConfiguration token=\"VideoSourceToken\"><tt:Name>VideoSourceConfig</tt:Name>"
    "<tt:UseCount>2</tt:UseCount><tt:SourceToken>VideoSourceToken</tt:SourceToken>"
    "<tt:Bounds height=\"%%video_height%%\" width=\"%%video_width%%\" y=\"0\" x=\"0\"></tt:Bounds>"
    "</tt:VideoSourceConfiguration>"
    "<tt:AudioSourceConfiguration token=\"AudioSourceToken\"><tt:Name>AudioSourceConfig</tt:Name>"
    "<tt:UseCount>2</tt:UseCount><tt:SourceToken>AudioSourceToken</tt:SourceToken></tt:AudioSourceConfiguration>"
    "<tt:VideoEncoderConfiguration token=\"XVEncoderToken%%index%%\">" +
    video_encoder_children + "</tt:VideoEncoderConfiguration><tt:AudioEncoderConfiguration token=\"XAEncoderToken\">" +
    audio_encoder_children("%%audio_bitrate%%", "%%audio_samplerate%%") + "</tt:AudioEncoderConfiguration>";

// Its video_width and video_height placeholders are filled by source_values from the capture size
// of group 0, not from any encoder size.
const char* const video_source_configuration_children =
    "<tt:Name>VideoSourceConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:SourceToken>VideoSourceToken</tt:SourceToken>"
    "<tt:Bounds x=\"0\" y=\"0\" width=\"%%video_width%%\" height=\"%%video_height%%\"/>";

// Two streams per group: stream 5 reads config.group[2].stream[1]. There is no range check, so
// stream must name an existing group; the loops below pass 0 to 15, which reach groups 0 to 7.
const stream_config& stream_of(int stream) { return config.group[stream / 2].stream[stream % 2]; }

// The encoder values of one stream, for the profile and encoder templates.
template_values stream_values(int stream) {
  const stream_config& st = stream_of(stream);
  // The audio rate belongs to the group, so both streams of a group share it. The bitrate is the
  // rate times 8 bits, e.g. 8000 gives 64000.
  unsigned samplerate = onvif_audio_samplerate(stream / 2);
  return {{"index", std::to_string(stream)},
          {"video_width", std::to_string(st.venc_width)},
          {"video_height", std::to_string(st.venc_height)},
          {"video_framerate", std::to_string(st.venc_framerate)},
          {"audio_samplerate", std::to_string(samplerate)},
          {"audio_bitrate", std::to_string(samplerate * 8)}};
}

// Capture size and frame rate come from group 0 only, whichever stream is asked about; video_fps
// is used only by body_get_video_sources.
template_values source_values() {
  const group_config& g = config.group[0];
  return {{"video_width", std::to_string(g.vi_cap_width)},
          {"video_height", std::to_string(g.vi_cap_height)},
          {"video_fps", std::to_string(g.vi_cap_framerate)}};
}

// element is the wrapping tag, so the plural and singular responses share this code; the token
// keeps the stream number, e.g. stream 3 gives XVEncoderToken3.
std::string video_encoder_configuration(int stream, const char* element) {
  return fill_template(std::string("<") + element + " token=\"XVEncoderToken%%index%%\">" + video_encoder_children +
                           "</" + element + ">",
                       stream_values(stream));
}

// Adds six names such as utc_hour for date_time's placeholders. struct tm counts years from 1900
// and months from 0, so tm_mon 0 is written as month 1.
void add_time(template_values& values, const char* prefix, const std::tm& t) {
  std::string p = prefix;
  values.emplace_back(p + "_hour", std::to_string(t.tm_hour));
  values.emplace_back(p + "_min", std::to_string(t.tm_min));
  values.emplace_back(p + "_sec", std::to_string(t.tm_sec));
  values.emplace_back(p + "_year", std::to_string(t.tm_year + 1900));
  values.emplace_back(p + "_mon", std::to_string(t.tm_mon + 1));
  values.emplace_back(p + "_day", std::to_string(t.tm_mday));
}

// Makes the placeholders that add_time fills, e.g. prefix "local" gives %%local_hour%%; both must
// be called with the same prefix or the fields stay unfilled.
std::string date_time(const char* element, const char* prefix) {
  std::string p = prefix;
  return std::string("<tt:") + element + "><tt:Time><tt:Hour>%%" + p + "_hour%%</tt:Hour><tt:Minute>%%" + p +
         "_min%%</tt:Minute><tt:Second>%%" + p + "_sec%%</tt:Second></tt:Time><tt:Date><tt:Year>%%" + p +
         "_year%%</tt:Year><tt:Month>%%" + p + "_mon%%</tt:Month><tt:Day>%%" + p + "_day%%</tt:Day></tt:Date></tt:" +
         element + ">";
}

}  // namespace

// Escapes a value for XML text or attributes: whole multi-byte UTF-8 sequences pass through, the
// five markup characters become entities, and bytes XML 1.0 does not allow become '?'.
std::string onvif_escape(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t at = 0; at < value.size(); ++at) {
    // The result is read as follows: more than 1 means a whole multi-byte sequence starts here,
    // and 0 means a byte that starts no valid sequence.
    const size_t length = utf8_char_length(value, at);
    if (length > 1) {
      // EF BF BE and EF BF BF encode U+FFFE and U+FFFF, which XML does not allow; each such
      // sequence becomes a single '?'.
      const bool non_character = length == 3 && value.compare(at, 2, "\xEF\xBF") == 0 &&
                                 (value[at + 2] == '\xBE' || value[at + 2] == '\xBF');
      if (non_character)
        out += '?';
      else
        out.append(value, at, length);
      // Jumps to the last byte of the sequence, so the loop's ++at lands on the next character.
      at += length - 1;
      continue;
    }
    const char c = length == 0 ? '?' : value[at];  // a byte of broken UTF-8
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control bytes below 0x20 other than tab, LF and CR, and also DEL, become '?'. Tab, LF
        // and CR are kept because XML 1.0 allows them.
        bool control = static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
        out += control || c == 0x7f ? '?' : c;
    }
  }
  return out;
}

// Copies text and replaces each %%name%% whose name is in values. If a name is listed twice, the
// last entry wins, because the search does not stop at the first match. An unknown name keeps its
// opening %% and scanning resumes just after it, so its closing %% can open the next placeholder:
// "%%zz%%ip%%" with ip=1 gives "%%zz1".
std::string fill_template(const std::string& text, const template_values& values) {
  std::string out;
  // Extra room for values longer than their placeholders; this only sizes the buffer and limits
  // nothing.
  out.reserve(text.size() + 256);
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find("%%", at);
    if (open == std::string::npos) break;
    size_t close = text.find("%%", open + 2);
    if (close == std::string::npos) break;
    std::string name = text.substr(open + 2, close - open - 2);
    const std::string* value = nullptr;
    for (const auto& v : values)
      if (v.first == name) value = &v.second;
    // The literal text before this placeholder is copied without escaping.
    out.append(text, at, open - at);
    if (value) {
      out += onvif_escape(*value);
      at = close + 2;
    } else {
      out += "%%";
      at = open + 2;
    }
  }
  // Whatever follows the last replaced placeholder, including an unpaired %%, is copied unchanged.
  out.append(text, at, std::string::npos);
  return out;
}

// body goes in unescaped, so it must already be well-formed XML that uses only the prefixes
// declared by envelope_open.
std::string onvif_answer(const std::string& body) {
  return std::string(declaration) + envelope_open + "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// code and subcodes go in unescaped and only reason is escaped. This envelope declares only the
// SOAP-ENV and ter prefixes, so codes can use only those.
std::string onvif_fault(const std::string& code, const std::vector<std::string>& subcodes, const std::string& reason) {
  std::string nested;
  // Builds the nesting from the last subcode outward, so the first subcode is outermost: {"a","b"}
  // gives Subcode(Value a, Subcode(Value b)). An empty list adds no Subcode.
  for (auto it = subcodes.rbegin(); it != subcodes.rend(); ++it)
    nested = "<SOAP-ENV:Subcode><SOAP-ENV:Value>" + *it + "</SOAP-ENV:Value>" + nested + "</SOAP-ENV:Subcode>";
  return std::string(declaration) +
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
         " xmlns:ter=\"http://www.onvif.org/ver10/error\"><SOAP-ENV:Body><SOAP-ENV:Fault><SOAP-ENV:Code>"
         "<SOAP-ENV:Value>" +
         code + "</SOAP-ENV:Value>" + nested + "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">" +
         onvif_escape(reason) + "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string onvif_serial_number(const std::string& mac) {
  std::string serial = mac;
  size_t colon = serial.find(':');
  if (colon != std::string::npos) serial.erase(colon, 1);
  return serial;
}

std::string onvif_time_zone_text(int time_zone) {
  // Writes the offset POSIX-style with the sign flipped: time_zone 8 gives "CST-8:00:00" and -5
  // gives "CST+5:00:00". Negating as long long keeps INT_MIN from overflowing.
  std::string offset = time_zone >= 0 ? "-" + std::to_string(time_zone) : "+" + std::to_string(-static_cast<long long>(time_zone));
  return "CST" + offset + ":00:00";
}

unsigned onvif_audio_samplerate(int group) {
  const group_config& g = config.group[group];
  // Forces 8000 when the group's rtsp_g711_8k flag is set or no rate is configured; otherwise the
  // configured rate is returned unchanged.
  if (g.rtsp_g711_8k != 0 || g.aenc_samplerate == 0) return 8000;
  return g.aenc_samplerate;
}

bool onvif_stream_enabled(int stream) {
  const stream_config& st = stream_of(stream);
  // A stream counts only when both its encoder and its RTSP output are on. The list loops skip the
  // others, so profile numbers can have gaps.
  return st.venc_enable != 0 && st.rtsp_enable != 0;
}

// host comes from the caller and fill_template escapes it. Every XAddr points to that same host,
// with the device service on /onvif/services.
std::string body_get_capabilities(const std::string& host) {
  return fill_template(
      "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>http://%%ip%%/onvif/services</tt:XAddr>"
      "<tt:Network><tt:IPFilter>false</tt:IPFilter><tt:ZeroConfiguration>false</tt:ZeroConfiguration>"
      "<tt:IPVersion6>false</tt:IPVersion6><tt:DynDNS>false</tt:DynDNS><tt:Extension>"
      "<tt:Dot11Configuration>false</tt:Dot11Configuration></tt:Extension></tt:Network><tt:System>"
      "<tt:DiscoveryResolve>false</tt:DiscoveryResolve><tt:DiscoveryBye>true</tt:DiscoveryBye>"
      "<tt:RemoteDiscovery>true</tt:RemoteDiscovery><tt:SystemBackup>false</tt:SystemBackup>"
      "<tt:SystemLogging>false</tt:SystemLogging><tt:FirmwareUpgrade>false</tt:FirmwareUpgrade>"
      "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>20</tt:Minor></tt:SupportedVersions>"
      "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tt:SupportedVersions>"
      "<tt:SupportedVersions><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor></tt:SupportedVersions><tt:Extension>"
      "<tt:HttpFirmwareUpgrade>false</tt:HttpFirmwareUpgrade><tt:HttpSystemBackup>false</tt:HttpSystemBackup>"
      "<tt:HttpSystemLogging>false</tt:HttpSystemLogging>"
      "<tt:HttpSupportInformation>false</tt:HttpSupportInformation></tt:Extension></tt:System></tt:Device>"
      "<tt:Media><tt:XAddr>http://%%ip%%/onvif/Media</tt:XAddr><tt:StreamingCapabilities>"
      "<tt:RTPMulticast>true</tt:RTPMulticast><tt:RTP_TCP>true</tt:RTP_TCP><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP>"
      "</tt:StreamingCapabilities></tt:Media><tt:Extension><tt:DeviceIO>"
      "<tt:XAddr>http://%%ip%%/onvif/DeviceIO</tt:XAddr><tt:VideoSources>1</tt:VideoSources>"
      "<tt:VideoOutputs>0</tt:VideoOutputs><tt:AudioSources>1</tt:AudioSources><tt:AudioOutputs>0</tt:AudioOutputs>"
      "<tt:RelayOutputs>0</tt:RelayOutputs></tt:DeviceIO></tt:Extension></tds:Capabilities>"
      "</tds:GetCapabilitiesResponse>",
      {{"ip", host}});
}

// Only the serial number varies; onvif_serial_number derives it from mac.
std::string body_get_device_information(const std::string& mac) {
  return fill_template(
      "<tds:GetDeviceInformationResponse><tds:Manufacturer>China</tds:Manufacturer>"
      "<tds:Model>H.26x Encoder</tds:Model><tds:FirmwareVersion>1.560000</tds:FirmwareVersion>"
      "<tds:SerialNumber>%%serial%%</tds:SerialNumber><tds:HardwareId>20</tds:HardwareId>"
      "</tds:GetDeviceInformationResponse>",
      {{"serial", onvif_serial_number(mac)}});
}

std::string body_get_network_protocols() {
  return "<tds:GetNetworkProtocolsResponse><tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled>"
         "<tt:Port>80</tt:Port></tds:NetworkProtocols><tds:NetworkProtocols><tt:Name>RTSP</tt:Name>"
         "<tt:Enabled>true</tt:Enabled><tt:Port>554</tt:Port></tds:NetworkProtocols></tds:GetNetworkProtocolsResponse>";
}

std::string body_get_hostname() {
  return "<tds:GetHostnameResponse><tds:HostnameInformation><tt:FromDHCP>false</tt:FromDHCP><tt:Name>Vantorix</tt:Name>"
         "</tds:HostnameInformation></tds:GetHostnameResponse>";
}

// The interface is always reported as manual IPv4 with prefix 24; only mac and host vary.
std::string body_get_network_interfaces(const std::string& host, const std::string& mac) {
  return fill_template(
      "<tds:GetNetworkInterfacesResponse><tds:NetworkInterfaces token=\"eth0\"><tt:Enabled>true</tt:Enabled><tt:Info>"
      "<tt:Name>eth0</tt:Name><tt:HwAddress>%%mac%%</tt:HwAddress><tt:MTU>1500</tt:MTU></tt:Info><tt:IPv4>"
      "<tt:Enabled>true</tt:Enabled><tt:Config><tt:Manual><tt:Address>%%ip%%</tt:Address>"
      "<tt:PrefixLength>24</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP></tt:Config></tt:IPv4>"
      "</tds:NetworkInterfaces></tds:GetNetworkInterfacesResponse>",
      {{"mac", mac}, {"ip", host}});
}

// Both broken-down times come from the one now value, so they describe the same instant. The local
// fields follow the process's time zone setting, while the TZ text comes from time_zone, and
// nothing ties the two together.
std::string body_get_system_date_and_time(std::time_t now, int time_zone) {
  std::tm local{}, utc{};
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  template_values values = {{"tz", onvif_time_zone_text(time_zone)}};
  add_time(values, "utc", utc);
  add_time(values, "local", local);
  return fill_template("<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>Manual"
                       "</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone>"
                       "<tt:TZ>%%tz%%</tt:TZ></tt:TimeZone>" +
                           date_time("UTCDateTime", "utc") + date_time("LocalDateTime", "local") +
                           "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>",
                       values);
}

std::string body_set_system_date_and_time() { return "<tds:SetSystemDateAndTimeResponse></tds:SetSystemDateAndTimeResponse>"; }

// The imaging namespace is listed with the /onvif/DeviceIO address; the Media and device services
// have their own paths.
std::string body_get_services(const std::string& host) {
  return fill_template(
      "<tds:GetServicesResponse><tds:Service><tds:Namespace>http://www.onvif.org/ver10/device/wsdl"
      "</tds:Namespace><tds:XAddr>http://%%ip%%/onvif/services</tds:XAddr><tds:Version><tt:Major>2</tt:Major>"
      "<tt:Minor>10</tt:Minor></tds:Version></tds:Service><tds:Service><tds:Namespace>"
      "http://www.onvif.org/ver10/media/wsdl</tds:Namespace><tds:XAddr>http://%%ip%%/onvif/Media</tds:XAddr>"
      "<tds:Version><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor></tds:Version></tds:Service><tds:Service>"
      "<tds:Namespace>http://www.onvif.org/ver20/imaging/wsdl</tds:Namespace>"
      "<tds:XAddr>http://%%ip%%/onvif/DeviceIO</tds:XAddr><tds:Version><tt:Major>2</tt:Major><tt:Minor>10</tt:Minor>"
      "</tds:Version></tds:Service></tds:GetServicesResponse>",
      {{"ip", host}});
}

std::string body_get_scopes() {
  std::string body = "<tds:GetScopesResponse>";
  for (const char* path : {"/type/video_encoder", "/type/audio_encoder", "/hardware/Vantorix", "/name/Vantorix",
                           "/location/city/sz"})
    body += std::string("<tds:Scopes><tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>onvif://www.onvif.org") + path +
            "</tt:ScopeItem></tds:Scopes>";
  return body + "</tds:GetScopesResponse>";
}

std::string body_system_reboot() {
  return "<tds:SystemRebootResponse><tds:Message>Rebooting in 10 seconds</tds:Message></tds:SystemRebootResponse>";
}

std::string body_get_dns() {
  return "<tds:GetDNSResponse><tds:DNSInformation><tt:FromDHCP>false</tt:FromDHCP><tt:DNSManual><tt:Type>IPv4</tt:Type>"
         "<tt:IPv4Address>8.8.8.8</tt:IPv4Address></tt:DNSManual></tds:DNSInformation></tds:GetDNSResponse>";
}

std::string body_get_profiles() {
  std::string body = "<trt:GetProfilesResponse>";
  // Walks all 16 stream numbers and emits a profile for each enabled one, filling the shared
  // profile_content with that stream's values. With no stream enabled, the response has no
  // Profiles.
  for (int i = 0; i < 16; ++i)
    if (onvif_stream_enabled(i))
      body += fill_template("<trt:Profiles fixed=\"true\" token=\"XProfile%%index%%\">" + profile_content +
                                "</trt:Profiles>",
                            stream_values(i));
  return body + "</trt:GetProfilesResponse>";
}

// Does not consult onvif_stream_enabled; stream must select an existing group, as stream_of
// requires.
std::string body_get_profile(int stream) {
  return "<trt:GetProfileResponse>" +
         fill_template("<trt:Profile fixed=\"true\" token=\"XProfile%%index%%\">" + profile_content + "</trt:Profile>",
                       stream_values(stream)) +
         "</trt:GetProfileResponse>";
}

// uri is escaped, so an & in its query becomes &amp; in the XML.
std::string body_get_stream_uri(const std::string& uri) {
  return fill_template("<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>%%uri%%</tt:Uri>"
                       "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
                       "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout>"
                       "</trt:MediaUri></trt:GetStreamUriResponse>",
                       {{"uri", uri}});
}

std::string body_get_audio_encoder_configuration_options() {
  return "<trt:GetAudioEncoderConfigurationOptionsResponse><trt:Options><tt:Options><tt:Encoding>G711</tt:Encoding>"
         "<tt:BitrateList><tt:Items>64</tt:Items></tt:BitrateList><tt:SampleRateList><tt:Items>8</tt:Items>"
         "</tt:SampleRateList></tt:Options></trt:Options></trt:GetAudioEncoderConfigurationOptionsResponse>";
}

std::string body_get_video_encoder_configuration_options() {
  return "<trt:GetVideoEncoderConfigurationOptionsResponse><trt:Options><tt:QualityRange><tt:Min>1</tt:Min>"
         "<tt:Max>5</tt:Max></tt:QualityRange><tt:H264><tt:ResolutionsAvailable><tt:Width>1920</tt:Width>"
         "<tt:Height>1080</tt:Height></tt:ResolutionsAvailable><tt:ResolutionsAvailable><tt:Width>1280</tt:Width>"
         "<tt:Height>720</tt:Height></tt:ResolutionsAvailable><tt:GovLengthRange><tt:Min>1</tt:Min><tt:Max>300</tt:Max>"
         "</tt:GovLengthRange><tt:FrameRateRange><tt:Min>1</tt:Min><tt:Max>30</tt:Max></tt:FrameRateRange>"
         "<tt:EncodingIntervalRange><tt:Min>1</tt:Min><tt:Max>1</tt:Max></tt:EncodingIntervalRange>"
         "<tt:H264ProfilesSupported>Baseline</tt:H264ProfilesSupported>"
         "<tt:H264ProfilesSupported>Main</tt:H264ProfilesSupported></tt:H264></trt:Options>"
         "</trt:GetVideoEncoderConfigurationOptionsResponse>";
}

std::string body_get_audio_encoder_configurations() {
  // The fixed values 64 and 8 are not read from the config.
  return "<trt:GetAudioEncoderConfigurationsResponse><trt:Configurations token=\"XAEncoderToken\">" +
         audio_encoder_children("64", "8") + "</trt:Configurations></trt:GetAudioEncoderConfigurationsResponse>";
}

std::string body_get_video_encoder_configurations() {
  std::string body = "<trt:GetVideoEncoderConfigurationsResponse>";
  // Same walk as body_get_profiles: only enabled streams, each keeping its own number in its
  // token.
  for (int i = 0; i < 16; ++i)
    if (onvif_stream_enabled(i)) body += video_encoder_configuration(i, "trt:Configurations");
  return body + "</trt:GetVideoEncoderConfigurationsResponse>";
}

std::string body_get_audio_encoder_configuration() {
  return "<trt:GetAudioEncoderConfigurationResponse><trt:Configuration token=\"XAEncoderToken\">" +
         audio_encoder_children("64", "8") + "</trt:Configuration></trt:GetAudioEncoderConfigurationResponse>";
}

std::string body_get_video_encoder_configuration(int stream) {
  // No enabled check here; stream must select an existing group.
  return "<trt:GetVideoEncoderConfigurationResponse>" + video_encoder_configuration(stream, "trt:Configuration") +
         "</trt:GetVideoEncoderConfigurationResponse>";
}

std::string body_get_audio_source_configurations() {
  return "<trt:GetAudioSourceConfigurationsResponse><trt:Configurations token=\"AudioSourceToken\">"
         "<tt:Name>AudioSourceConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:SourceToken>AudioSourceToken"
         "</tt:SourceToken></trt:Configurations></trt:GetAudioSourceConfigurationsResponse>";
}

std::string body_get_video_source_configurations() {
  // Width and height come from group 0's capture size through source_values.
  return fill_template(std::string("<trt:GetVideoSourceConfigurationsResponse><trt:Configurations "
                                   "token=\"VideoSourceToken\">") +
                           video_source_configuration_children +
                           "</trt:Configurations></trt:GetVideoSourceConfigurationsResponse>",
                       source_values());
}

std::string body_get_video_source_configuration() {
  return fill_template(std::string("<trt:GetVideoSourceConfigurationResponse><trt:Configuration "
                                   "token=\"VideoSourceToken\">") +
                           video_source_configuration_children +
                           "</trt:Configuration></trt:GetVideoSourceConfigurationResponse>",
                       source_values());
}

std::string body_get_video_sources() {
  // Only the frame rate and resolution vary, from group 0's capture settings; the imaging block is
  // fixed text.
  return fill_template(
      "<trt:GetVideoSourcesResponse><trt:VideoSources token=\"VideoSourceToken\"><tt:Framerate>%%video_fps%%"
      "</tt:Framerate><tt:Resolution><tt:Width>%%video_width%%</tt:Width><tt:Height>%%video_height%%</tt:Height>"
      "</tt:Resolution><tt:Imaging><tt:Brightness>50</tt:Brightness><tt:ColorSaturation>50</tt:ColorSaturation>"
      "<tt:Contrast>50</tt:Contrast><tt:BacklightCompensation><tt:Mode>OFF</tt:Mode><tt:Level>0</tt:Level>"
      "</tt:BacklightCompensation><tt:Exposure><tt:Mode>AUTO</tt:Mode><tt:Priority>LowNoise</tt:Priority>"
      "<tt:Window bottom=\"0\" top=\"0\" right=\"0\" left=\"0\"/><tt:MinExposureTime>10</tt:MinExposureTime>"
      "<tt:MaxExposureTime>40000</tt:MaxExposureTime><tt:MinGain>0</tt:MinGain><tt:MaxGain>100</tt:MaxGain>"
      "<tt:MinIris>0</tt:MinIris><tt:MaxIris>0</tt:MaxIris><tt:ExposureTime>40000</tt:ExposureTime>"
      "<tt:Gain>100</tt:Gain><tt:Iris>0</tt:Iris></tt:Exposure><tt:IrCutFilter>AUTO</tt:IrCutFilter>"
      "<tt:Sharpness>50</tt:Sharpness><tt:WideDynamicRange><tt:Mode>OFF</tt:Mode><tt:Level>0</tt:Level>"
      "</tt:WideDynamicRange><tt:WhiteBalance><tt:Mode>AUTO</tt:Mode><tt:CrGain>0</tt:CrGain><tt:CbGain>0</tt:CbGain>"
      "</tt:WhiteBalance></tt:Imaging></trt:VideoSources></trt:GetVideoSourcesResponse>",
      source_values());
}

std::string body_get_osd_options() {
  // Reports a total of zero OSDs.
  return "<timg:GetOSDOptionsResponse><timg:OSDOptions><tt:MaximumNumberOfOSDs Total=\"0\"/></timg:OSDOptions>"
         "</timg:GetOSDOptionsResponse>";
}

std::string body_get_move_options() { return "<timg:GetMoveOptionsResponse><timg:MoveOptions/></timg:GetMoveOptionsResponse>"; }
