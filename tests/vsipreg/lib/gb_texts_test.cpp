// The texts the device puts on the wire, byte for byte, and the checks on the
// texts it takes in.
#include "gb_texts.h"
#include "tiny_sip.h"

#include <gtest/gtest.h>

namespace {

TEST(gb_texts, keepalive_and_catalog_bodies_are_byte_exact) {
  // The SN is written as given. The catalog lists one item whose DeviceID, Name and ParentID all
  // equal the id passed in.
  EXPECT_EQ(gb_text::keepalive_body(7, "34020000001320000001"),
            "<?xml version=\"1.0\" encoding=\"GB2312\"?><Notify><CmdType>Keepalive</CmdType><SN>7</SN>"
            "<DeviceID>34020000001320000001</DeviceID><Status>OK</Status><Info></Info></Notify>");
  EXPECT_EQ(gb_text::catalog_body("17", "U1"),
            "<?xml version=\"1.0\" encoding=\"GB2312\"?><Response><CmdType>Catalog</CmdType><SN>17</SN>"
            "<DeviceID>U1</DeviceID><SumNum>1</SumNum><DeviceList Num=\"1\"><Item><DeviceID>U1</DeviceID>"
            "<Name>U1</Name><Manufacturer>Tralvexon</Manufacturer><Model>IP Camera</Model><Owner>Owner</Owner>"
            "<CivilCode>CivilCode</CivilCode><Address>Address</Address><Parental>0</Parental>"
            "<ParentID>U1</ParentID><SafetyWay>0</SafetyWay><RegisterWay>1</RegisterWay><Secrecy>0</Secrecy>"
            "<Status>ON</Status></Item></DeviceList></Response>");
}

TEST(gb_texts, sdp_answer_offers_ps_sendonly_on_the_local_video_port) {
  // The answer puts the given address in o= and c= and the given port in m=video, with PS on
  // payload 96 and sendonly, and ends with an extra blank line.
  EXPECT_EQ(gb_text::sdp_answer("192.0.2.10", 40002),
            "v=0\r\n"
            "o=68245445982102925337 1017 1017 IN IP4 192.0.2.10\r\n"
            "s=ipcgateway\r\n"
            "c=IN IP4 192.0.2.10\r\n"
            "t=0 0\r\n"
            "m=video 40002 RTP/AVP 96\r\n"
            "a=rtpmap:96 PS/90000\r\n"
            "a=setup:active\r\n"
            "a=sendonly\r\n"
            "\r\n");
}

TEST(gb_texts, start_texts_are_checked) {
  struct row {
    const char* text;
    bool id, ipv4, port;
  } rows[] = {
      {"34020000001320000001", true, false, false},
      {"192.0.2.1", true, true, false},
      {"0.0.0.0", true, false, false},
      {"5060", true, false, true},
      {"65535", true, false, true},
      {"65536", true, false, false},
      {"0", true, false, false},
      {"", false, false, false},
      {"a b", false, false, false},
      {"id\r\nX: y", false, false, false},
      {"x@y", false, false, false},
      {"192.0.2.300", true, false, false},
      {"1234567890123456789012345678901234567890123456789012345678901234", true, false, false},
      {"12345678901234567890123456789012345678901234567890123456789012345", false, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(gb_text::valid_id(r.text), r.id) << r.text;
    EXPECT_EQ(gb_text::valid_ipv4(r.text), r.ipv4) << r.text;
    EXPECT_EQ(gb_text::valid_port(r.text), r.port) << r.text;
  }
}

TEST(gb_texts, query_sn_is_the_bounded_digits_between_the_first_tags) {
  // Only the first <SN>...</SN> counts. Its content must be non-empty digits that fit 32 bits
  // unsigned: 4294967295 passes, 42949672951 fails. On failure sn stays empty.
  struct row {
    const char* body;
    bool found;
    const char* sn;
  } rows[] = {
      {"<Query><CmdType>Catalog</CmdType><SN>17</SN></Query>", true, "17"},
      {"<SN>1</SN><SN>2</SN>", true, "1"},
      {"<SN>4294967295</SN>", true, "4294967295"},
      {"<SN>42949672951</SN>", false, ""},
      {"<SN></SN>", false, ""},
      {"<SN>1x</SN>", false, ""},
      {"</SN>5<SN>", false, ""},
      {"<SN>5", false, ""},
      {"no tags", false, ""},
  };
  for (const auto& r : rows) {
    std::string sn;
    EXPECT_EQ(gb_text::query_sn(r.body, sn), r.found) << r.body;
    EXPECT_EQ(sn, r.sn) << r.body;
  }
}

TEST(gb_texts, media_goes_to_the_offers_connection_address_and_video_port) {
  const std::string head = "v=0\r\no=34020000002000000001 0 0 IN IP4 192.0.2.7\r\ns=Play\r\n";
  struct row {
    std::string sdp;
    bool usable;
    const char* ip;
    int video_port, audio_port;
  } rows[] = {
      {head + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=video 30000 RTP/AVP 96 98\r\na=rtpmap:96 PS/90000\r\n"
              "a=recvonly\r\ny=0100000001\r\n",
       true, "192.0.2.1", 30000, 0},
      {head + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=video 30000 RTP/AVP 96\r\nc=IN IP4 192.0.2.9\r\n", true,
       "192.0.2.9", 30000, 0},
      {head + "t=0 0\r\nm=audio 30002 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\nm=video 30000 RTP/AVP 96\r\n", true,
       "192.0.2.7", 30000, 30002},
      {head + "c=IN IP4 0.0.0.0\r\nt=0 0\r\nm=video 30000 RTP/AVP 96\r\n", false, "0.0.0.0", 0, 0},
      {head + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n", false, "0.0.0.0", 0, 0},
      {head + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=video 30000 TCP/RTP/AVP 96\r\n", false, "0.0.0.0", 0, 0},
      {head + "c=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 30002 RTP/AVP 8\r\n", false, "0.0.0.0", 0, 0},
      {"v=0\r\no=x 0 0 IN IP4 example.org\r\ns=-\r\nt=0 0\r\nm=video 30000 RTP/AVP 96\r\n", false, "0.0.0.0", 0, 0},
      {"", false, "0.0.0.0", 0, 0},
      {"not sdp at all", false, "0.0.0.0", 0, 0},
  };
  for (const auto& r : rows) {
    gb_text::media_offer offer;
    std::string reason;
    EXPECT_EQ(gb_text::parse_offer(r.sdp, offer, reason), r.usable) << r.sdp;
    if (!r.usable) {
      // Every refusal must come with a reason.
      EXPECT_FALSE(reason.empty());
      continue;
    }
    EXPECT_EQ(tiny_sip::u32_to_ip_str(offer.ip), r.ip) << r.sdp;
    EXPECT_EQ(offer.video_port, r.video_port) << r.sdp;
    EXPECT_EQ(offer.audio_port, r.audio_port) << r.sdp;
  }
}

TEST(gb_texts, ipv4_texts_convert_both_ways) {
  struct row {
    const char* text;
    uint32_t value;
  } rows[] = {{"192.0.2.10", 0xC000020A}, {"0.0.0.0", 0}, {"255.255.255.255", 0xFFFFFFFF}, {"10.1", 0x0A010000}};
  // Missing trailing octets count as zero: 10.1 gives 0x0A010000.
  for (const auto& r : rows) EXPECT_EQ(tiny_sip::ip_str_to_u32(r.text), r.value) << r.text;
  EXPECT_EQ(tiny_sip::u32_to_ip_str(0xC000020A), "192.0.2.10");
}

}  // namespace
