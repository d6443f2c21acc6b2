// The texts the device puts on the wire (MANSCDP bodies, the SDP answer) and
// the checks on the texts it takes from the platform and the caller.
#pragma once

#include <cstdint>
#include <string>

namespace gb_text {

// The SIP User-Agent text.
extern const char user_agent[];
// The content type of the MANSCDP bodies.
extern const char manscdp_type[];
// printf templates of the two MANSCDP bodies (exported by the library).
extern const char keepalive_template[];
extern const char catalog_template[];

std::string keepalive_body(int sn, const std::string& device_id);
std::string catalog_body(const std::string& sn, const std::string& device_id);
std::string sdp_answer(const std::string& local_ip, int video_port);

// A SIP identifier or URI user: 1 to 64 letters, digits, '-', '_' or '.'.
bool valid_id(const std::string& text);
// Dotted IPv4 text other than 0.0.0.0.
bool valid_ipv4(const std::string& text);
// Decimal 1 to 65535, digits only.
bool valid_port(const std::string& text);

// The SN of a query: the text between the first <SN> and the first </SN>,
// 1 to 10 digits; false when there is none such.
bool query_sn(const std::string& body, std::string& sn);

// What the device takes from a platform's SDP offer.
struct media_offer {
  uint32_t ip = 0;  // host byte order
  int audio_port = 0;
  int audio_payload = 8;
  int video_port = 0;
  int video_payload = 0;
};

// The video destination is the c= address of the video media, else the session's
// c= address, else the origin's; it must be a usable IPv4 address and the video
// media an RTP/AVP line with a usable port. False with a reason otherwise.
bool parse_offer(const std::string& sdp, media_offer& offer, std::string& reason);

}  // namespace gb_text
