/*
 * Builds the MANSCDP bodies and the SDP answer the device sends from printf templates, and checks
 * the text that comes from the platform or the caller: identifiers, IPv4 addresses, ports, a
 * query's SN and an SDP offer. parse_offer strips lines the SDP parser would refuse, then takes
 * the first usable video media and any audio port from what is left.
 */
#include "gb_texts.h"

#include <arpa/inet.h>
#include <osipparser2/sdp_message.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace gb_text {

const char user_agent[] = "Tralvexon";
const char manscdp_type[] = "Application/MANSCDP+xml";

const char keepalive_template[] =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?>"
    "<Notify><CmdType>Keepalive</CmdType><SN>%d</SN><DeviceID>%s</DeviceID><Status>OK</Status><Info></Info></Notify>";

const char catalog_template[] =
    "<?xml version=\"1.0\" encoding=\"GB2312\"?>"
    "<Response><CmdType>Catalog</CmdType><SN>%s</SN><DeviceID>%s</DeviceID><SumNum>1</SumNum>"
    "<DeviceList Num=\"1\"><Item><DeviceID>%s</DeviceID><Name>%s</Name><Manufacturer>Tralvexon</Manufacturer>"
    "<Model>IP Camera</Model><Owner>Owner</Owner><CivilCode>CivilCode</CivilCode><Address>Address</Address>"
    "<Parental>0</Parental><ParentID>%s</ParentID><SafetyWay>0</SafetyWay><RegisterWay>1</RegisterWay>"
    "<Secrecy>0</Secrecy><Status>ON</Status></Item></DeviceList></Response>";

namespace {

constexpr size_t max_id_length = 64;
constexpr size_t max_sn_length = 10;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// Sizes the text with a first vsnprintf on a null buffer, then formats into a string of exactly
// that length. The va_copy is needed because the first pass uses up the argument list. A failed
// (negative) or zero length gives an empty string.
std::string format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // The +1 covers the terminator vsnprintf writes, which lands in the slot std::string keeps past
  // its last character.
  if (length > 0) vsnprintf(&text[0], text.size() + 1, pattern, again);
  va_end(again);
  return text;
}

bool parse_port(const char* text, int& port) {
  if (!text || !valid_port(text)) return false;
  port = atoi(text);
  return true;
}

// The number before the first attribute value that contains the codec name.
void payload_for(sdp_message_t* sdp, int media, const char* codec, int& payload) {
  // Scans the attributes in order until the parser returns none. When no value matches, payload is
  // left untouched, so the caller's default survives; audio, for example, keeps 8.
  for (int i = 0; sdp_message_attribute_get(sdp, media, i); ++i) {
    const char* value = sdp_message_a_att_value_get(sdp, media, i);
    if (value && strstr(value, codec)) {
      // atoi reads the leading number of a value such as "96 H264/90000" and stops at the space,
      // giving 96.
      payload = atoi(value);
      return;
    }
  }
}

// GB28181 offers add lines of their own (y= for the SSRC, f= for the media
// format) that the SDP parser refuses; only the standard lines are kept.
std::string standard_lines(const std::string& text) {
  std::string kept;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The '\0' test matters because strchr would find the terminator and accept a line that starts
    // with a null byte. Every kept line ends in CRLF, whatever ending the input used.
    if (line.size() >= 2 && line[0] != '\0' && line[1] == '=' && strchr("vosiuepcbtrzkam", line[0])) kept += line + "\r\n";
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return kept;
}

const char* video_address(sdp_message_t* sdp, int media) {
  // Index -1 asks the parser for the session-level c= line.
  if (const char* media_level = sdp_message_c_addr_get(sdp, media, 0)) return media_level;
  if (const char* session_level = sdp_message_c_addr_get(sdp, -1, 0)) return session_level;
  return sdp_message_o_addr_get(sdp);
}

}  // namespace

std::string keepalive_body(int sn, const std::string& device_id) {
  return format(keepalive_template, sn, device_id.c_str());
}

std::string catalog_body(const std::string& sn, const std::string& device_id) {
  const char* id = device_id.c_str();
  // The one device id fills the response's DeviceID, the item's DeviceID, its Name and its
  // ParentID, matching the four %s after SN.
  return format(catalog_template, sn.c_str(), id, id, id, id);
}

std::string sdp_answer(const std::string& local_ip, int video_port) {
  const char* ip = local_ip.c_str();
  return format(
      "v=0\r\n"
      "o=68245445982102925337 1017 1017 IN IP4 %s\r\n"
      "s=ipcgateway\r\n"
      "c=IN IP4 %s\r\n"
      "t=0 0\r\n"
      "m=video %d RTP/AVP %d\r\n"
      "a=rtpmap:%d PS/90000\r\n"
      "a=setup:active\r\n"
      "a=sendonly\r\n"
      "\r\n",
      ip, ip, video_port, 96, 96);
}

bool valid_id(const std::string& text) {
  if (text.empty() || text.size() > max_id_length) return false;
  for (char c : text) {
    // The cast keeps isalnum defined for bytes above 0x7F, which are negative as plain char on
    // most targets.
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

bool valid_ipv4(const std::string& text) {
  in_addr address {};
  return inet_pton(AF_INET, text.c_str(), &address) == 1 && address.s_addr != 0;
}

bool valid_port(const std::string& text) {
  // Five digits at most keeps atoi clear of overflow. Leading zeros pass, so "00080" gives 80,
  // while "0" fails the range check.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  int port = atoi(text.c_str());
  return port >= 1 && port <= 65535;
}

bool query_sn(const std::string& body, std::string& sn) {
  size_t open = body.find("<SN>");
  size_t close = body.find("</SN>");
  // Both searches take the first occurrence, and close < open + 4 also rejects a </SN> that comes
  // before <SN>. For example, "<SN>17</SN>" yields "17".
  if (open == std::string::npos || close == std::string::npos || close < open + 4) return false;
  std::string text = body.substr(open + 4, close - open - 4);
  if (text.empty() || text.size() > max_sn_length || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  sn = text;
  return true;
}

bool parse_offer(const std::string& text, media_offer& offer, std::string& reason) {
  // Resetting offer keeps fields from an earlier call out of this result.
  offer = media_offer();
  sdp_message_t* raw = nullptr;
  if (text.empty() || sdp_message_init(&raw) != 0) {
    reason = "no SDP offer";
    return false;
  }
  std::unique_ptr<sdp_message_t, void (*)(sdp_message_t*)> sdp(raw, sdp_message_free);
  if (sdp_message_parse(sdp.get(), standard_lines(text).c_str()) != 0) {
    reason = "unreadable SDP offer";
    return false;
  }
  bool have_video = false;
  for (int media = 0; sdp_message_m_media_get(sdp.get(), media); ++media) {
    std::string kind = sdp_message_m_media_get(sdp.get(), media);
    // Each audio media with a valid port overwrites the port, and the payload as well on a " PCMA"
    // match; audio needs no address.
    if (kind == "audio" && parse_port(sdp_message_m_port_get(sdp.get(), media), offer.audio_port)) {
      payload_for(sdp.get(), media, " PCMA", offer.audio_payload);
    } else if (kind == "video" && !have_video) {
      const char* proto = sdp_message_m_proto_get(sdp.get(), media);
      const char* address = video_address(sdp.get(), media);
      in_addr ip {};
      if (!proto || strcmp(proto, "RTP/AVP") != 0) continue;
      if (!parse_port(sdp_message_m_port_get(sdp.get(), media), offer.video_port)) continue;
      // valid_ipv4 refuses 0.0.0.0. The second inet_pton fills the address bytes, which are then
      // stored in host order.
      if (!address || !valid_ipv4(address) || inet_pton(AF_INET, address, &ip) != 1) continue;
      offer.ip = ntohl(ip.s_addr);
      payload_for(sdp.get(), media, " H264", offer.video_payload);
      have_video = true;
    }
  }
  if (!have_video) reason = "no RTP/AVP video media with a usable IPv4 address and port";
  return have_video;
}

}  // namespace gb_text
