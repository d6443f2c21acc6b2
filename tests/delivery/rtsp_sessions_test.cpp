/*
 * Tests the per-stream play registry, the RTCP packet check and the SDP builder that answers
 * DESCRIBE. The registry is keyed by stream index and connection id and outlives each test, so
 * every test takes its own ids from first_id upward and removes what it adds. The SDP tests empty
 * the cache with clear_cache, store muxer descriptions with set_stream_sdp, and then compare
 * make_rtsp_sdp against a whole expected body or search it for the lines that the group's G.711
 * flags and ts_over_rtsp select.
 */
#include "delivery/rtsp_sessions.h"

#include "core/config.h"
#include "e2e/rtsp/rtsp_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Connection ids of these tests stay clear of real servers' (even, from 100).
constexpr uint32_t first_id = 900001;

// RTCP ports sit one above the RTP ports. A negative audio port means no audio track, so its RTCP
// port stays -1 rather than becoming 0. For example, session_of(id, 5000) gives video 5000/5001
// and audio -1/-1.
rtsp_play_session session_of(uint32_t id, int32_t video, int32_t audio = -1) {
  rtsp_play_session s;
  s.connection_id = id;
  s.video = video;
  s.video_rtcp = video + 1;
  s.audio = audio;
  s.audio_rtcp = audio < 0 ? -1 : audio + 1;
  s.client_address = 0x7F000001;
  s.udp = 1;
  return s;
}

void clear_cache() {
  rtsp_sdp_cache& cache = get_stream_sdp();
  std::lock_guard<std::recursive_mutex> hold(cache.lock);
  // The cache lock is recursive and is held while every video, audio and TS slot of every stream
  // is emptied. Later tests then see only what they store themselves.
  for (int i = 0; i < rtsp_stream_count; ++i) cache.video[i] = cache.audio[i] = cache.ts[i] = "";
}

// The whole SDP a muxer gives for an H.264 RTP output. Its b=AS line, session lines and a=control
// line must not reach the DESCRIBE body.
const char* muxer_h264_sdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\na=tool:libavformat\r\n"
    "m=video 0 RTP/AVP 96\r\nb=AS:400\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0IAHpWoKA9k,aM48gA==\r\na=control:streamid=0\r\n";

const char* muxer_aac_sdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 97\r\nb=AS:128\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
    "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; config=1190\r\n";

}  // namespace

// A second add for the same id on the same stream keeps the first record, so video stays 5000
// rather than 6000. The same id on stream 4 is a separate entry. rtsp_play_remove drops one id
// from one stream, while rtsp_play_remove_all drops the id from every stream.
TEST(rtsp_sessions, registry_keeps_the_first_record_of_a_connection_and_removes_per_stream_or_everywhere) {
  const uint32_t a = first_id, b = first_id + 2;
  rtsp_play_add(3, session_of(a, 5000));
  rtsp_play_add(3, session_of(a, 6000));  // a second PLAY keeps the first ports
  rtsp_play_add(3, session_of(b, 7000));
  rtsp_play_add(4, session_of(a, 8000));
  rtsp_play_map three = rtsp_play_snapshot(3);
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three.at(a).video, 5000);
  EXPECT_EQ(rtsp_play_count(3), 2u);
  EXPECT_EQ(rtsp_play_view(3)->size(), 2u);

  rtsp_play_remove(3, b);
  EXPECT_EQ(rtsp_play_snapshot(3).count(b), 0u);
  rtsp_play_remove_all(a);
  EXPECT_EQ(rtsp_play_count(3), 0u);
  EXPECT_EQ(rtsp_play_count(4), 0u);
}

// Out-of-range indexes are used for both the add and the remove. Each must land on stream 0, and
// the loop checks that the entry appears there and is gone again.
TEST(rtsp_sessions, stream_indexes_outside_the_table_are_taken_as_stream_0) {
  const uint32_t id = first_id + 10;
  for (int stream : {16, 99, -1}) {
    rtsp_play_add(stream, session_of(id, 5000));
    EXPECT_EQ(rtsp_play_snapshot(0).count(id), 1u) << stream;
    rtsp_play_remove(stream, id);
    EXPECT_EQ(rtsp_play_snapshot(0).count(id), 0u) << stream;
  }
}

// A view is a shared pointer to a const map. The remove leaves the held map unchanged: it still
// counts one session while a fresh view is empty.
TEST(rtsp_sessions, a_view_taken_before_a_change_stays_as_it_was) {
  const uint32_t id = first_id + 20;
  rtsp_play_add(5, session_of(id, 5000));
  std::shared_ptr<const rtsp_play_map> before = rtsp_play_view(5);
  rtsp_play_remove(5, id);
  EXPECT_EQ(before->size(), 1u);
  EXPECT_TRUE(rtsp_play_view(5)->empty());
}

// The type is the packet's second byte. The rows accept 192 to 195 and 200 to 210 as RTCP, and
// reject everything else, including 96 with the high marker bit set. A one-byte packet has no type
// byte and is never RTCP.
TEST(rtsp_sessions, rtcp_is_told_by_its_packet_type) {
  struct row {
    uint8_t type;
    bool rtcp;
  } rows[] = {{96, false}, {0x80 | 96, false}, {191, false}, {192, true}, {195, true}, {196, false},
              {199, false}, {200, true},  {210, true},        {211, false}};
  for (const row& r : rows) {
    uint8_t packet[2] = {0x80, r.type};
    EXPECT_EQ(rtsp_is_rtcp(packet, 2), r.rtcp) << int(r.type);
  }
  uint8_t one = 0x80;
  EXPECT_FALSE(rtsp_is_rtcp(&one, 1));
}

TEST(rtsp_sessions, split_sdp_media_keeps_media_rtpmap_and_fmtp_lines_only) {
  struct row {
    const char* text;
    const char* kept;
  } rows[] = {
      {"m=video 0 RTP/AVP 96\r\nb=AS:1\r\na=rtpmap:96 H264/90000\r\na=control:x\r\nc=IN IP4 1.2.3.4\r\n",
       "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"},
      {"a=fmtp:97 config=1190\r\n\r\nm=audio 0 RTP/AVP 97\r\n", "a=fmtp:97 config=1190\r\n"},  // stops at an empty line
      {"m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000", "m=audio 0 RTP/AVP 0\r\n"},  // a last line without CR LF is dropped
      {"v=0\r\ns=x\r\n", ""},
      {"", ""},
  };
  // Each row's kept text shows the rules. Only m=, a=rtpmap and a=fmtp lines survive, reading ends
  // at the first empty line, and text with no media lines gives an empty result.
  for (const row& r : rows) EXPECT_EQ(split_sdp_media(r.text), r.kept) << r.text;
}

// Stream 2 is built with group 1's G.711 flag, which is turned off here so the muxer's AAC lines
// pass through unchanged.
TEST(rtsp_sessions, describe_body_offers_video_as_track1_and_audio_as_track2_from_the_muxers_sdp) {
  rtsp_support::settings_scope settings;
  clear_cache();
  config.ts_over_rtsp = 0;
  config.group[1].rtsp_g711 = 0;
  // The second argument picks video (1) or audio (0). The third argument stores a TS description
  // when it is 1, as the TS test below uses it.
  set_stream_sdp(2, 1, 0, muxer_h264_sdp, static_cast<int>(strlen(muxer_h264_sdp)));
  set_stream_sdp(2, 0, 0, muxer_aac_sdp, static_cast<int>(strlen(muxer_aac_sdp)));
  // The session lines are fixed and copy nothing from the muxer's o=, s= or c= lines. Each track
  // gets a=control:track1 for video or track2 for audio, and the body ends with an empty line.
  std::string expected =
      "v=0\r\no=- 18467 41 IN IP4 0.0.0.0\r\ns=Unnamed\r\ni=N/A\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
      "a=range:npt=0-\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0IAHpWoKA9k,aM48gA==\r\na=control:track1\r\n"
      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
      "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; config=1190\r\n"
      "a=control:track2\r\n\r\n";
  EXPECT_EQ(make_rtsp_sdp(2), expected);
  // Media lines of nothing keep what was there.
  set_stream_sdp(2, 1, 0, "v=0\r\n", 5);
  EXPECT_EQ(make_rtsp_sdp(2), expected);
}

// Stream 6 follows group 3's flags. G.711 replaces the audio lines only when both g711 and g711_8k
// are set, using PCMU when mu is set and PCMA otherwise. If either flag is off, the muxer's AAC
// lines stand.
TEST(rtsp_sessions, describe_body_audio_follows_the_g711_settings_of_the_group) {
  rtsp_support::settings_scope settings;
  clear_cache();
  config.ts_over_rtsp = 0;
  set_stream_sdp(6, 0, 0, muxer_aac_sdp, static_cast<int>(strlen(muxer_aac_sdp)));
  struct row {
    uint32_t g711, g711_8k, mu;
    const char* audio;
  } rows[] = {
      {1, 1, 1, "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000/1\r\na=control:track2\r\n"},
      {1, 1, 0, "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000/1\r\na=control:track2\r\n"},
      {1, 0, 0, "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"},  // G.711 at the input rate: the muxer's own lines
      {0, 1, 0, "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"},
  };
  for (const row& r : rows) {
    config.group[3].rtsp_g711 = r.g711;
    config.group[3].rtsp_g711_8k = r.g711_8k;
    config.group[3].rtsp_g711_mu = r.mu;
    std::string sdp = make_rtsp_sdp(6);
    EXPECT_NE(sdp.find(r.audio), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("track1"), std::string::npos) << "no video output opened yet";
  }
  config.group[3].rtsp_g711 = config.group[3].rtsp_g711_8k = config.group[3].rtsp_g711_mu = 0;
}

// With ts_over_rtsp on, the body offers only track1 as m=video 9400 with payload type 33. The
// stored H.264 and AAC lines are left out.
TEST(rtsp_sessions, ts_over_rtsp_offers_the_ts_track_alone_even_with_older_video_and_audio_lines) {
  rtsp_support::settings_scope settings;
  clear_cache();
  set_stream_sdp(7, 1, 0, muxer_h264_sdp, static_cast<int>(strlen(muxer_h264_sdp)));
  set_stream_sdp(7, 0, 0, muxer_aac_sdp, static_cast<int>(strlen(muxer_aac_sdp)));
  set_stream_sdp(7, 0, 1, "ignored", 7);
  config.ts_over_rtsp = 1;
  std::string sdp = make_rtsp_sdp(7);
  // The flag is turned off before the checks, because the last call must run with the setting off.
  config.ts_over_rtsp = 0;
  EXPECT_NE(sdp.find("m=video 9400 RTP/AVP 33\r\na=control:track1\r\n"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("H264"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("track2"), std::string::npos) << sdp;
  // Without the setting, the TS lines stand in only for missing video lines.
  EXPECT_NE(make_rtsp_sdp(7).find("H264"), std::string::npos);
}

// Stream 9 has nothing stored, so the body has no m= line and still ends in an empty line. The
// final call only stores with index 99, outside the cache, and nothing is checked after it.
TEST(rtsp_sessions, a_stream_without_opened_outputs_gets_the_session_lines_alone) {
  clear_cache();
  std::string sdp = make_rtsp_sdp(9);
  EXPECT_EQ(sdp.find("m="), std::string::npos);
  EXPECT_EQ(sdp.substr(sdp.size() - 4), "\r\n\r\n");
  set_stream_sdp(99, 1, 0, muxer_h264_sdp, static_cast<int>(strlen(muxer_h264_sdp)));  // ignored
}
