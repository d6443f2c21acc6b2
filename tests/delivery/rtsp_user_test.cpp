/*
 * Drives rtsp_user, the per-connection RTSP request handler, by feeding it bytes and reading the
 * replies that a fake_service records per connection id. user_scope sets up stream paths and
 * opened RTP video outputs, and its ask method feeds one request and returns the reply it added,
 * or an empty string if there was none. The tests cover OPTIONS, DESCRIBE (including the 401 check
 * with the password on), SETUP, PLAY and TEARDOWN, requests split across reads, input that never
 * ends, and the time-outs asked of the service. A successful PLAY puts the id into the shared play
 * registry, so every scope removes its id from all streams when it ends.
 */
#include "delivery/rtsp_user.h"

#include "core/config.h"
#include "core/request_helpers.h"
#include "delivery/rtsp_sessions.h"
#include "e2e/rtsp/rtsp_feed.h"
#include "e2e/rtsp/rtsp_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

using rtsp_support::fake_service;

constexpr uint32_t peer = 0x7F000001;
constexpr int32_t base_port = 20084;

// Connection ids unique to each test, clear of real servers' ids.
uint32_t fresh_id() {
  // The counter steps by two from 800001, so ids stay odd and never repeat within the process. The
  // first id handed out is 800003.
  static uint32_t next = 800001;
  return next += 2;
}

// A single H.264 video line is enough for make_rtsp_sdp to offer track1.
const char* muxer_video_sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";

// What a stream's RTP video output gives when it opens.
void open_video_output(int stream) {
  set_stream_sdp(stream, 1, 0, muxer_video_sdp, static_cast<int>(strlen(muxer_video_sdp)));
}

// A user on a recording service, with stream 0 at "/live/0" and stream 3 at
// "/s3", both with their RTP video output opened.
struct user_scope {
  // user is built from service and id, so both must be declared before it.
  fake_service service;
  uint32_t id = fresh_id();
  rtsp_user user{&service, id, base_port};
  rtsp_support::settings_scope settings;

  user_scope() {
    // Every stream gets a distinct unused path, so only the two paths set below can match a
    // request. Group g stream s is named after index g*2+s, which puts group 1 stream 1 at index
    // 3, the stream that /s3 selects.
    for (int g = 0; g < 8; ++g)
      for (int s = 0; s < 2; ++s) config.group[g].stream[s].rtsp_uri = "/unused" + std::to_string(g * 2 + s);
    config.group[0].stream[0].rtsp_uri = "/live/0";
    config.group[1].stream[1].rtsp_uri = "/s3";
    // RTSP is off for /s3, yet a DESCRIBE must still find it by its path.
    config.group[1].stream[1].rtsp_enable = 0;
    config.httpts_password_enable = 0;
    config.ts_over_rtsp = 0;
    // This is the password the Basic authorization rows send. It matters only once a test turns
    // httpts_password_enable on.
    config.html_password = "secret";
    open_video_output(0);
    open_video_output(3);
  }
  // Clears this id from every stream, so a PLAY in one test leaves no session behind for the next.
  ~user_scope() { rtsp_play_remove_all(id); }
  std::string ask(const std::string& request) {
    // Comparing the reply count from before the feed means a request that gets no answer yields an
    // empty string, not the previous reply.
    size_t before = service.reply_count(id);
    user.feed(reinterpret_cast<const uint8_t*>(request.data()), request.size(), peer);
    return service.reply_count(id) > before ? service.last_reply(id) : std::string();
  }
  bool playing(int stream) { return rtsp_play_snapshot(stream).count(id) == 1; }
};

std::string basic(const std::string& user, const std::string& password) {
  std::string pair = user + ":" + password;
  // The buffer from base64Encode is copied into the string and then released with delete[].
  char* encoded = base64Encode(pair.data(), static_cast<unsigned>(pair.size()));
  std::string text = std::string("Authorization: Basic ") + encoded + "\r\n";
  delete[] encoded;
  return text;
}

// The m= and a=rtpmap: lines of an answer.
std::string media_lines(const std::string& reply) {
  std::string out;
  // The reply is walked one CR LF at a time. Text after the last CR LF is never examined.
  for (size_t start = 0, end; (end = reply.find("\r\n", start)) != std::string::npos; start = end + 2) {
    std::string line = reply.substr(start, end - start);
    // Calling rfind with position 0 tests only for a prefix.
    if (line.rfind("m=", 0) == 0 || line.rfind("a=rtpmap:", 0) == 0) out += line + "\r\n";
  }
  return out;
}

const char* describe0 = "DESCRIBE rtsp://10.0.0.5:554/live/0 RTSP/1.0\r\nCSeq: 2\r\n\r\n";
// A TCP SETUP of track1 on channels 0 and 1. After describe0 it lets play succeed on stream 0, and
// the PLAY's Session header is echoed back in the answer.
const char* setup_tcp = "SETUP rtsp://10.0.0.5:554/live/0/track1 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
const char* play = "PLAY rtsp://10.0.0.5:554/live/0 RTSP/1.0\r\nCSeq: 4\r\nSession: 77\r\n\r\n";

}  // namespace

// A request without CSeq is answered with CSeq 0. A lowercase header name with extra spaces before
// the value is still read.
TEST(rtsp_user, options_lists_the_methods_and_a_missing_cseq_is_answered_as_0) {
  user_scope u;
  EXPECT_EQ(u.ask("OPTIONS rtsp://h/live/0 RTSP/1.0\r\nCSeq: 1\r\n\r\n"),
            "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer: Server Version 9.0.6\r\nPublic: OPTIONS, DESCRIBE, PLAY, SETUP, "
            "SET_PARAMETER, GET_PARAMETER, TEARDOWN\r\n\r\n");
  EXPECT_NE(u.ask("OPTIONS * RTSP/1.0\r\nUser-Agent: x\r\n\r\n").find("CSeq: 0\r\n"), std::string::npos);
  // Header names are matched without regard to case.
  EXPECT_NE(u.ask("OPTIONS * RTSP/1.0\r\ncseq:   9\r\n\r\n").find("CSeq: 9\r\n"), std::string::npos);
}

// The reply's Content-Base echoes the request URL, and its Content-Length equals the size of the
// body, which is make_rtsp_sdp of stream 3. The path must match exactly, so a trailing slash
// fails, and a request with no URL gets no answer at all. A bare path without scheme or host still
// matches.
TEST(rtsp_user, describe_finds_the_stream_by_its_path_even_with_rtsp_off_and_ignores_unknown_paths) {
  user_scope u;
  std::string reply = u.ask("DESCRIBE rtsp://10.0.0.5:8554/s3 RTSP/1.0\r\nCSeq: 5\r\n\r\n");
  EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Base: rtsp://10.0.0.5:8554/s3\r\n"
                        "Content-Type: application/sdp\r\nContent-Length: ", 0), 0u) << reply;
  std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, make_rtsp_sdp(3));
  EXPECT_EQ(reply.find("Content-Length: " + std::to_string(body.size()) + "\r\n") != std::string::npos, true);
  // A successful DESCRIBE also chooses the user's stream.
  EXPECT_EQ(u.user.stream(), 3);

  struct row {
    const char* request;
  } unanswered[] = {
      {"DESCRIBE rtsp://10.0.0.5/nothing RTSP/1.0\r\nCSeq: 6\r\n\r\n"},
      {"DESCRIBE rtsp://10.0.0.5/live/0/ RTSP/1.0\r\nCSeq: 6\r\n\r\n"},  // byte for byte
      {"DESCRIBE\r\nCSeq: 6\r\n\r\n"},                                   // no URL
  };
  for (const row& r : unanswered) EXPECT_EQ(u.ask(r.request), "") << r.request;
  EXPECT_EQ(u.ask("DESCRIBE /live/0 RTSP/1.0\r\n\r\n").substr(0, 15), "RTSP/1.0 200 OK");  // a bare path
}

// A DESCRIBE is asked to come back only while the settings open an RTP output
// of the stream that has not given its media lines yet; otherwise it is
// answered at once with the SDP as it stands. The outputs open and close as the
// device's output slots do: a group restart closes them, the next parameter
// sets open them again, with the codec the settings now give.
TEST(rtsp_user, describe_asks_to_retry_only_while_an_rtp_output_of_the_stream_is_still_to_open) {
  // Each clip must contain key frames; the assertions below guard this before anything is opened
  // with them.
  const rtsp_feed::clip h264 = rtsp_feed::make_clip(muxer_code::h264, 160, 96, 25, 200000, 1, true);
  const rtsp_feed::clip h265 = rtsp_feed::make_clip(muxer_code::h265, 160, 96, 25, 200000, 1, true);
  ASSERT_GT(h264.key_frames, 0);
  ASSERT_GT(h265.key_frames, 0);
  user_scope u;
  // Group 1 is saved here and restored after the rows, since the rows change its RTSP, TS and
  // G.711 settings.
  const group_config saved = config.group[1];
  stream_config& st = config.group[1].stream[1];
  st.venc_enable = 1;
  st.venc_idle = 0;
  st.rtsp_enable = 1;
  st.http_ts_enable = 1;
  std::unique_ptr<rtsp_feed::feeder> outputs;  // stream 3's RTP outputs while open
  auto open = [&](const rtsp_feed::clip& media) {
    // Resetting first closes stream 3's previous outputs, so two feeders never hold the same
    // stream at once.
    outputs.reset();  // one feeder at a time
    // The last argument reflects whether TS over RTSP is on when the outputs open.
    outputs = std::make_unique<rtsp_feed::feeder>(3, media, true, config.ts_over_rtsp != 0);
    outputs->open(media);
  };
  const std::string describe = "DESCRIBE rtsp://10.0.0.5/s3 RTSP/1.0\r\nCSeq: 7\r\n\r\n";
  const std::string retry = "RTSP/1.0 503 Service Unavailable\r\nCSeq: 7\r\nRetry-After: 1\r\n\r\n";
  // The null pointer marks rows that expect a 503. It is compared by pointer, so it stays distinct
  // from the rows whose answer has no media lines ("").
  const char* const come_back = nullptr;
  const char* const aac = "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n";
  const std::string h264_aac = std::string("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n") + aac;
  const std::string h265_aac = std::string("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n") + aac;
  // Each row adds to the stream's state; the G.711 lines come from the settings alone.
  struct row {
    const char* step;
    std::function<void()> apply;
    const char* media;  // m= and a=rtpmap: lines of the answer; come_back: 503
  } rows[] = {
      {"H.264 outputs open", [&] { open(h264); }, h264_aac.c_str()},
      {"a group restart closes them", [&] { outputs.reset(); }, come_back},
      {"G.711 at 8 kHz set", [] { config.group[1].rtsp_g711 = config.group[1].rtsp_g711_8k = 1; }, come_back},
      {"G.711 off, they reopen with H.265", [&] { config.group[1].rtsp_g711 = 0; open(h265); }, h265_aac.c_str()},
      {"RTSP off closes them", [&] { st.rtsp_enable = 0; outputs.reset(); }, ""},
      {"RTSP on again", [&] { st.rtsp_enable = 1; }, come_back},
      {"TS over RTSP, its outputs open", [&] { config.ts_over_rtsp = 1; open(h264); }, "m=video 9400 RTP/AVP 33\r\n"},
      {"a group restart closes the TS outputs", [&] { outputs.reset(); }, come_back},
      {"the TS output that feeds it off", [&] { st.http_ts_enable = 0; }, ""},
  };
  // Trace of the rows. After a restart the outputs are closed while RTSP is on, so the answer is
  // 503 with Retry-After 1. With RTSP off, nothing is expected to open, so the answer comes at
  // once with no media lines. With TS over RTSP the answer holds only the TS line. Once the TS
  // output that feeds it is off, nothing is pending and the answer again has no media lines.
  for (const row& r : rows) {
    r.apply();
    uint32_t id = fresh_id();
    // Each row uses a new user with no stream chosen. Its answer therefore depends only on the
    // settings and outputs the rows have built so far.
    rtsp_user user{&u.service, id, base_port};  // no stream chosen yet
    user.feed(reinterpret_cast<const uint8_t*>(describe.data()), describe.size(), peer);
    std::string reply = u.service.reply_count(id) ? u.service.last_reply(id) : std::string();
    if (r.media == come_back) {
      EXPECT_EQ(reply, retry) << r.step;
      EXPECT_EQ(user.stream(), -1) << r.step << ": no stream is chosen";
      continue;
    }
    EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 7\r\nContent-Base: rtsp://10.0.0.5/s3\r\n", 0), 0u) << reply;
    EXPECT_EQ(media_lines(reply), r.media) << r.step << "\n" << reply;
    EXPECT_EQ(user.stream(), 3) << r.step;
  }
  // The outputs are closed before group 1 is put back.
  outputs.reset();
  config.group[1] = saved;
}

// Rows: track1 sets video and track2 sets audio, while the other targets shown fall back to video.
// Server ports are base_port and base_port+1 for video, and base_port+2 and +3 for audio
// (20084-20085 and 20086-20087). A lone client port or channel n is paired with n+1. kind is 0 for
// interleaved TCP and 1 for UDP.
TEST(rtsp_user, setup_reads_the_track_and_transport_and_answers_with_the_server_ports) {
  struct row {
    const char* target;
    const char* transport;
    bool audio;
    int32_t a, b, kind;
    const char* answer;
  } rows[] = {
      {"rtsp://h/live/0/track1", "RTP/AVP/TCP;unicast;interleaved=0-1", false, 0, 1, 0,
       "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"},
      {"rtsp://h/live/0/track2", "RTP/AVP/TCP;unicast;interleaved=2-3", true, 2, 3, 0,
       "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"},
      {"rtsp://h/live/0/track2", "RTP/AVP;unicast;client_port=5000-5001", true, 5000, 5001, 1,
       "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port=20086-20087\r\n"},
      {"rtsp://h/live/0/trackX", "RTP/AVP;unicast;client_port=6000-6001", false, 6000, 6001, 1,
       "Transport: RTP/AVP;unicast;client_port=6000-6001;server_port=20084-20085\r\n"},
      {"rtsp://h/live/0/track1/track2", "RTP/AVP;unicast;client_port=7000", false, 7000, 7001, 1,
       "client_port=7000-7001;server_port=20084-20085\r\n"},
      {"rtsp://h/live/0/track1", "RTP/AVP/TCP;interleaved=4", false, 4, 5, 0, "interleaved=4-5\r\n"},
  };
  for (const row& r : rows) {
    user_scope u;
    std::string reply = u.ask(std::string("SETUP ") + r.target + " RTSP/1.0\r\nCSeq: 3\r\nTransport: " + r.transport +
                              "\r\nSession: 12345\r\n\r\n");
    EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: 12345\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find(r.answer), std::string::npos) << reply;
    EXPECT_EQ(r.audio ? u.user.audio() : u.user.video(), r.a) << r.target;
    EXPECT_EQ(r.audio ? u.user.audio_rtcp() : u.user.video_rtcp(), r.b) << r.target;
    // The track not set up stays at -1.
    EXPECT_EQ(r.audio ? u.user.video() : u.user.audio(), -1) << r.target;
    EXPECT_EQ(u.user.transport(), r.kind) << r.target;
  }
}

// Client ports of 0, above 65535, overflowing or negative, and channels above 255, all get 461. A
// multicast transport gets no answer. In every row, video and transport stay -1.
TEST(rtsp_user, setup_refuses_client_ports_and_channels_out_of_range_and_ignores_unknown_transports) {
  struct row {
    const char* transport;
    const char* answer;  // "" no answer
  } rows[] = {
      {"RTP/AVP;unicast;client_port=0-1", "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\n\r\n"},
      {"RTP/AVP;unicast;client_port=65535-65536", "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\n\r\n"},
      {"RTP/AVP;unicast;client_port=99999999999999-2", "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\n\r\n"},
      {"RTP/AVP;unicast;client_port=-5", "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\n\r\n"},
      {"RTP/AVP/TCP;interleaved=255-256", "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\n\r\n"},
      {"RTP/AVP/TCP;interleaved=300", "RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\n\r\n"},
      {"RTP/AVP;multicast;port=5000-5001", ""},
  };
  for (const row& r : rows) {
    user_scope u;
    EXPECT_EQ(u.ask(std::string("SETUP rtsp://h/live/0/track1 RTSP/1.0\r\nCSeq: 3\r\nTransport: ") + r.transport +
                    "\r\n\r\n"),
              r.answer)
        << r.transport;
    EXPECT_EQ(u.user.video(), -1) << r.transport;
    EXPECT_EQ(u.user.transport(), -1) << r.transport;
  }
}

// After a DESCRIBE and two TCP SETUPs, PLAY registers on stream 0 with channels 0-1 and 2-3, the
// peer address passed to feed, and udp 0.
TEST(rtsp_user, play_registers_the_set_up_tracks_with_the_peer_address) {
  user_scope u;
  u.ask(describe0);
  u.ask(setup_tcp);
  u.ask("SETUP rtsp://h/live/0/track2 RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP/TCP;interleaved=2-3\r\n\r\n");
  EXPECT_EQ(u.ask(play), "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 77\r\n\r\n");
  rtsp_play_map sessions = rtsp_play_snapshot(0);
  ASSERT_EQ(sessions.count(u.id), 1u);
  const rtsp_play_session& s = sessions.at(u.id);
  EXPECT_EQ(s.video, 0);
  EXPECT_EQ(s.video_rtcp, 1);
  EXPECT_EQ(s.audio, 2);
  EXPECT_EQ(s.audio_rtcp, 3);
  EXPECT_EQ(s.client_address, peer);
  EXPECT_EQ(s.udp, 0);
  // TEARDOWN ends the play and keeps the connection.
  EXPECT_EQ(u.ask("TEARDOWN rtsp://h/live/0 RTSP/1.0\r\nCSeq: 5\r\n\r\n"), "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n");
  EXPECT_FALSE(u.playing(0));
  EXPECT_TRUE(u.service.closed.empty());
}

// PLAY needs both a DESCRIBE that chose a stream and a SETUP. Each row leaves out one or both,
// gets 455, and leaves the id in no stream.
TEST(rtsp_user, play_without_describe_or_setup_registers_nothing) {
  struct row {
    bool describe, setup;
  } rows[] = {{false, false}, {true, false}, {false, true}};
  for (const row& r : rows) {
    user_scope u;
    if (r.describe) u.ask(describe0);
    if (r.setup) u.ask(setup_tcp);
    EXPECT_EQ(u.ask(play), "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: 4\r\n\r\n");
    for (int stream = 0; stream < rtsp_stream_count; ++stream) EXPECT_FALSE(u.playing(stream));
  }
}

// Only Basic credentials with the right user name and html_password pass. No header, a wrong user
// or password, or Digest each get 401 with a Basic challenge and leave no stream chosen, so the
// SETUP and PLAY that follow register nothing.
TEST(rtsp_user, with_the_password_on_a_refused_describe_lets_nothing_play) {
  struct row {
    std::string authorization;
    bool accepted;
  } rows[] = {
      {"", false},
      {basic("vomut", "wrong"), false},
      {basic("admin", "secret"), false},
      {"Authorization: Digest username=\"vomut\", response=\"x\"\r\n", false},
      {basic("vomut", "secret"), true},
  };
  for (const row& r : rows) {
    user_scope fresh;
    // This is set after construction, because user_scope turns the password check off.
    config.httpts_password_enable = 1;
    std::string reply = fresh.ask("DESCRIBE rtsp://h/live/0 RTSP/1.0\r\nCSeq: 2\r\n" + r.authorization + "\r\n");
    if (!r.accepted) {
      EXPECT_EQ(reply, "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Basic realm=\"zelk\"\r\n\r\n");
      EXPECT_EQ(fresh.user.stream(), -1);
    } else {
      EXPECT_EQ(reply.substr(0, 15), "RTSP/1.0 200 OK");
    }
    fresh.ask(setup_tcp);
    fresh.ask(play);
    EXPECT_EQ(fresh.playing(0), r.accepted) << r.authorization;
  }
}

TEST(rtsp_user, never_prints_passwords) {
  user_scope u;
  config.httpts_password_enable = 1;
  testing::internal::CaptureStdout();
  // Passwords are offered in the URL's user part, in a query and in Basic headers, on both a known
  // and an unknown method. The check then looks for the password and its Base64 pair in the
  // captured output.
  u.ask("DESCRIBE rtsp://vomut:secret@h/live/0?pass=secret RTSP/1.0\r\nCSeq: 2\r\n" + basic("vomut", "secret") + "\r\n");
  u.ask("DESCRIBE rtsp://h/live/0 RTSP/1.0\r\nCSeq: 3\r\n" + basic("vomut", "secret") + "\r\n");
  u.ask("SECRET rtsp://h/ RTSP/1.0\r\n" + basic("vomut", "secret") + "\r\n");
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("dm9tdXQ6c2VjcmV0"), std::string::npos) << printed;  // the Base64 of the pair
}

TEST(rtsp_user, requests_split_across_reads_bodies_and_client_packets_are_taken_apart) {
  user_scope u;
  std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  // The body length is 10, which is exactly the bytes of "param: 1" with its CR LF (6 + 1 + 1 +
  // 2).
  std::string with_body = "SET_PARAMETER * RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 10\r\n\r\nparam: 1\r\n";
  // An interleaved client packet: '$', channel 1, length 5 written high byte first, then 5 payload
  // bytes.
  std::string report = std::string("$\x01\x00\x05", 4) + "ABCDE";
  std::string all = report + options + "\r\n" + with_body + report + "GET_PARAMETER * RTSP/1.0\r\nCSeq: 3\r\n\r\n";
  // The same bytes are fed whole, one byte at a time and 7 at a time. Each way must give exactly
  // three replies, in CSeq order.
  for (size_t step : {all.size(), size_t{1}, size_t{7}}) {
    user_scope fresh;
    for (size_t at = 0; at < all.size(); at += step) {
      size_t n = std::min(step, all.size() - at);
      fresh.user.feed(reinterpret_cast<const uint8_t*>(all.data() + at), n, peer);
    }
    auto& replies = fresh.service.replies[fresh.id];
    ASSERT_EQ(replies.size(), 3u) << "step " << step;
    EXPECT_NE(replies[0].find("CSeq: 1\r\n"), std::string::npos);
    EXPECT_NE(replies[1].find("CSeq: 2\r\n"), std::string::npos);
    EXPECT_NE(replies[2].find("CSeq: 3\r\n"), std::string::npos);
  }
  // Unknown methods get no answer.
  EXPECT_EQ(u.ask("PAUSE * RTSP/1.0\r\nCSeq: 9\r\n\r\n"), "");
}

// A head that never ends, or a declared body of 100000000 bytes, is followed by up to eight
// 4096-byte chunks. The connection must close within them, and after that a DESCRIBE gets no
// reply.
TEST(rtsp_user, an_endless_request_closes_the_connection_without_growing) {
  struct row {
    std::string start;
  } rows[] = {
      {"OPTIONS * RTSP/1.0\r\nX: "},                                             // no end of head
      {"SET_PARAMETER * RTSP/1.0\r\nContent-Length: 100000000\r\n\r\nabc"},   // a huge body
  };
  for (const row& r : rows) {
    user_scope u;
    std::string filler(4096, 'x');
    u.user.feed(reinterpret_cast<const uint8_t*>(r.start.data()), r.start.size(), peer);
    for (int i = 0; i < 8 && u.service.closed.empty(); ++i)
      u.user.feed(reinterpret_cast<const uint8_t*>(filler.data()), filler.size(), peer);
    EXPECT_EQ(u.service.closed.count(u.id), 1u) << r.start;
    EXPECT_EQ(u.ask(describe0), "") << "nothing is answered once closing";
  }
  // A large interleaved packet is skipped without being held.
  user_scope u;
  // Channel 0 with the largest length, 0xffff, followed by 65535 payload bytes fed in 1000-byte
  // pieces. The connection must stay open and still answer the next OPTIONS.
  std::string big = std::string("$\x00\xff\xff", 4) + std::string(65535, 'p');
  for (size_t at = 0; at < big.size(); at += 1000)
    u.user.feed(reinterpret_cast<const uint8_t*>(big.data() + at), std::min<size_t>(1000, big.size() - at), peer);
  EXPECT_TRUE(u.service.closed.empty());
  EXPECT_NE(u.ask("OPTIONS * RTSP/1.0\r\nCSeq: 4\r\n\r\n"), "");
}

namespace {

// Records the time-outs the user asks for.
class timing_service : public fake_service {
 public:
  // Records each limit in call order and ignores which connection asked.
  void set_timeout(uint32_t, uint32_t ms) override { limits.push_back(ms); }
  std::vector<uint32_t> limits;
};

}  // namespace

// The constructor's fourth argument, 777, is the limit the rows show after each complete request
// while nothing plays. A partial request asks for tcp_timeout::request_ms once, at its start, and
// not again as the rest arrives. PLAY asks for 0, an interleaved packet then asks for nothing, and
// TEARDOWN brings 777 back.
TEST(rtsp_user, only_a_connection_without_a_playing_session_is_closed_for_its_silence) {
  timing_service service;
  rtsp_support::settings_scope settings;
  config.group[0].stream[0].rtsp_uri = "/live/0";
  config.httpts_password_enable = 0;
  config.ts_over_rtsp = 0;
  open_video_output(0);
  uint32_t id = fresh_id();
  rtsp_user user(&service, id, base_port, 777);
  auto feed = [&](const std::string& text) {
    user.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size(), peer);
  };
  struct row {
    std::string bytes;
    std::vector<uint32_t> limits;  // every limit asked for so far
  } rows[] = {
      {"OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", {777}},
      {"DESCRIBE rtsp://h/live/0 RT", {777, tcp_timeout::request_ms}},  // a request's limit runs from its start
      {"SP/1.0\r\nCSeq: 2", {777, tcp_timeout::request_ms}},
      {"\r\n\r\n", {777, tcp_timeout::request_ms, 777}},
      {setup_tcp, {777, tcp_timeout::request_ms, 777, 777}},
      {play, {777, tcp_timeout::request_ms, 777, 777, 0}},
      {std::string("$\x01\x00\x02" "ab", 6), {777, tcp_timeout::request_ms, 777, 777, 0}},
      {"TEARDOWN rtsp://h/live/0 RTSP/1.0\r\nCSeq: 9\r\n\r\n", {777, tcp_timeout::request_ms, 777, 777, 0, 777}},
  };
  for (const row& r : rows) {
    feed(r.bytes);
    EXPECT_EQ(service.limits, r.limits) << r.bytes;
  }
  // Removes the id from every stream, whatever the rows left registered.
  rtsp_play_remove_all(id);
}
