#include "e2e/rtsp/rtsp_support.h"
#include "web_server_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using web_test::body_of;
using web_test::client;
using web_test::eventually;
using web_test::get;
using web_test::web_server;
using namespace std::chrono_literals;

using http_stream_clients = web_server;

const uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

void ts(int stream, const std::string& chunk) {
  ts_clients_send(stream, bytes_of(chunk), static_cast<int>(chunk.size()));
}
void flv(int stream, const std::string& piece, int kind) {
  flv_distribute(stream, bytes_of(piece), static_cast<int>(piece.size()), kind);
}

// Connects, asks for the path and waits until the server holds the client.
std::unique_ptr<client> join(int port, const std::string& request, const std::function<size_t()>& count,
                             size_t expected) {
  auto c = std::make_unique<client>(port);
  c->send(request);
  EXPECT_TRUE(eventually([&] { return count() == expected; }));
  return c;
}

const std::string ts_reply_header =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n"
    "Access-Control-Allow-Origin: *\r\nServer: Enc\r\n\r\n";

TEST_F(http_stream_clients, ts_clients_get_the_header_then_every_chunk_from_their_join) {
  start();
  http_stream& streams = manager->streams();
  auto count = [&] { return streams.client_count(stream_client_kind::ts, 2); };
  ts(2, "before");
  auto first = join(port, get("/2.ts"), count, 1);
  ts(2, "one");
  auto second = join(port, get("/2.ts"), count, 2);
  ts(2, "two");
  ts(3, "other stream");
  ASSERT_TRUE(first->read_bytes(ts_reply_header.size() + 6));
  ASSERT_TRUE(second->read_bytes(ts_reply_header.size() + 3));
  std::this_thread::sleep_for(50ms);
  first->read_until([](const std::string&) { return false; }, 50ms);
  EXPECT_EQ(first->buffer(), ts_reply_header + "onetwo");
  EXPECT_EQ(second->buffer(), ts_reply_header + "two");
  first.reset();
  EXPECT_TRUE(eventually([&] { return count() == 1; }));
}

// A stream reply never ends, so a viewer that closes, or ends its sending
// side, has left: it is gone at once though its stream sends nothing.
TEST_F(http_stream_clients, a_viewer_that_leaves_a_silent_stream_is_gone_at_once) {
  start();
  http_stream& streams = manager->streams();
  const stream_config& st = config.group[0].stream[0];
  const struct {
    stream_client_kind kind;
    std::string path;
  } kinds[] = {{stream_client_kind::ts, st.http_ts_uri.str()},
               {stream_client_kind::private_stream, st.http_private_uri.str()},
               {stream_client_kind::mjpeg, st.http_mjpg_uri.str()},
               {stream_client_kind::flv, st.http_flv_uri.str()}};
  for (const auto& k : kinds) {
    for (bool whole_close : {true, false}) {
      const std::string what = k.path + (whole_close ? ", closed" : ", its sending side ended");
      auto count = [&] { return streams.client_count(k.kind, 0); };
      auto viewer = join(port, get(k.path), count, 1);
      if (whole_close) {
        viewer.reset();
      } else {
        ASSERT_TRUE(viewer->end_sending()) << what;
        EXPECT_TRUE(viewer->closed()) << what << ": the viewer's connection stayed open";
      }
      // Within seconds: TCP keepalive would take over a minute.
      EXPECT_TRUE(eventually([&] { return count() == 0; })) << what << ": still counted";
      EXPECT_TRUE(eventually([&] { return manager->server().connection_count() == 0; })) << what;
    }
  }
}

TEST_F(http_stream_clients, a_frames_ts_chunks_reach_each_client_together_and_unchanged) {
  start();
  http_stream& streams = manager->streams();
  auto count = [&] { return streams.client_count(stream_client_kind::ts, 4); };
  auto first = join(port, get("/4.ts"), count, 1);
  auto second = join(port, get("/4.ts"), count, 2);
  for (auto* c : {first.get(), second.get()}) ASSERT_TRUE(c->read_bytes(ts_reply_header.size()));
  std::string frame;
  ts_clients_frame(4, true, true);
  for (int i = 0; i < 40; ++i) {  // more chunks than one batch holds
    std::string chunk(1316, static_cast<char>('a' + i % 26));
    ts(4, chunk);
    frame += chunk;
  }
  ts_clients_frame(4, true, false);  // a nested write holds the batch
  ts(4, "tail");
  ts_clients_frame(4, false, false);
  first->read_until([](const std::string&) { return false; }, 100ms);
  EXPECT_LT(first->buffer().size(), ts_reply_header.size() + frame.size()) << "the batch went out before its end";
  ts_clients_frame(4, false, false);
  frame += "tail";
  for (auto* c : {first.get(), second.get()}) {
    ASSERT_TRUE(c->read_bytes(ts_reply_header.size() + frame.size()));
    EXPECT_TRUE(c->buffer() == ts_reply_header + frame) << "bytes changed or reordered";
  }
  ts(4, "alone");  // outside a frame a chunk goes out at once
  ASSERT_TRUE(first->read_bytes(ts_reply_header.size() + frame.size() + 5));
}

TEST_F(http_stream_clients, ts_password_setting_puts_ts_and_playlists_behind_the_login) {
  config.httpts_password_enable = 1;
  start();
  EXPECT_EQ(status_line(ask(get("/0.ts"))), "HTTP/1.1 401 UNAUTHORIZED");
  EXPECT_EQ(status_line(ask(get("/0.m3u8"))), "HTTP/1.1 401 UNAUTHORIZED");
  client c(port);
  c.send(get("/0.ts", basic_header("vomut:vomut")));
  EXPECT_TRUE(c.read_bytes(ts_reply_header.size()));
  EXPECT_EQ(c.buffer(), ts_reply_header);
  // FLV and segments stay free.
  client f(port);
  f.send(get("/0.flv"));
  EXPECT_TRUE(f.read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
  EXPECT_EQ(status_line(f.buffer()), "HTTP/1.1 200 OK");
  EXPECT_EQ(ask(get("/0_5.ts")).substr(0, 22), "HTTP/1.1 404 Not Found");
}

TEST_F(http_stream_clients, flv_client_joining_mid_stream_starts_with_header_tags_at_a_key_frame) {
  start();
  http_stream& streams = manager->streams();
  auto count = [&] { return streams.client_count(stream_client_kind::flv, 5); };
  flv(5, "[HEADER]", flv_kind::stream_header);
  flv(5, "[K1]", flv_kind::key_frame);
  auto c = join(port, get("/5.flv"), count, 1);
  ASSERT_TRUE(c->read_until([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }));
  std::string header = c->buffer();
  EXPECT_NE(header.find("Content-Type: video/flv\r\n"), std::string::npos);
  flv(5, "[P1]", flv_kind::other_video);
  flv(5, "[A1]", flv_kind::audio_or_other);
  flv(5, "[K2]", flv_kind::key_frame);
  flv(5, "[P2]", flv_kind::other_video);
  ASSERT_TRUE(c->read_bytes(header.size() + 16));
  EXPECT_EQ(c->buffer().substr(header.size()), "[HEADER][K2][P2]");

  config.audio_only = 1;  // audio-only streams release a client at any piece
  auto d = join(port, get("/5.flv"), count, 2);
  flv(5, "[A2]", flv_kind::audio_or_other);
  ASSERT_TRUE(d->read_bytes(header.size() + 12));
  EXPECT_EQ(d->buffer().substr(header.size()), "[HEADER][A2]");
}

// The batches a recording service got for a connection, each as its records' text.
std::vector<std::vector<std::string>> batches_of(rtsp_support::fake_service& service, uint32_t id) {
  std::lock_guard<std::mutex> hold(service.lock);
  std::vector<std::vector<std::string>> out;
  for (const auto& batch : service.batches[id]) {
    out.emplace_back();
    for (const auto& record : batch)
      out.back().emplace_back(reinterpret_cast<const char*>(record.data()), record.size());
  }
  return out;
}

using tag_batches = std::vector<std::vector<std::string>>;

// The hold of the tests whose audio waits out its hold: long enough that the
// pushes that follow one another on a loaded machine fall within it, shorter
// than video counts as flowing.
constexpr std::chrono::milliseconds test_hold = 150ms;
static_assert(test_hold < held_audio_video_flowing);

// Held audio pushed at `pushed` reaches the viewer as `expected`: while video
// flows only after the hold, else at once; never later than a loaded machine allows.
void expect_audio_released(rtsp_support::fake_service& service, uint32_t id, bool video_flows,
                           std::chrono::steady_clock::time_point pushed, const tag_batches& expected) {
  size_t before_hold = batches_of(service, id).size();
  // Read before the hold could have run out: the audio still waits.
  if (video_flows && std::chrono::steady_clock::now() - pushed < test_hold) {
    EXPECT_EQ(before_hold, 1u) << "audio waits while video flows";
  }
  ASSERT_TRUE(eventually([&] { return batches_of(service, id).size() == expected.size(); }));
  auto waited = std::chrono::steady_clock::now() - pushed;
  EXPECT_EQ(batches_of(service, id), expected);
  if (video_flows) {
    EXPECT_GE(waited, test_hold);
  }
  EXPECT_LT(waited, 2s);
}

TEST_F(http_stream_clients, flv_audio_tags_reach_a_viewer_with_the_next_video_tag_in_one_batch_in_order) {
  rtsp_support::fake_service service;
  http_stream streams(service, 10s);  // only a video tag releases the audio here
  auto push = [&](const std::string& piece, int kind) {
    streams.flv_push(5, bytes_of(piece), piece.size(), kind);
  };
  http_reply reply;
  const uint32_t early = 1002, late = 1004;
  push("[HEADER]", flv_kind::stream_header);
  ASSERT_TRUE(streams.request_flv(5, early, reply));
  push("[K1]", flv_kind::key_frame);
  push("[A1]", flv_kind::audio_or_other);
  push("[A2]", flv_kind::audio_or_other);
  EXPECT_EQ(batches_of(service, early).size(), 1u) << "audio waits while video flows";
  ASSERT_TRUE(streams.request_flv(5, late, reply));  // joins between the audio and the video
  push("[P1]", flv_kind::other_video);
  push("[K2]", flv_kind::key_frame);
  push("[A3]", flv_kind::audio_or_other);
  push("[K3]", flv_kind::key_frame);
  EXPECT_EQ(batches_of(service, early),
            (tag_batches{{"[HEADER]", "[K1]"}, {"[A1]", "[A2]", "[P1]"}, {"[K2]"}, {"[A3]", "[K3]"}}));
  EXPECT_EQ(batches_of(service, late), (tag_batches{{"[HEADER]", "[K2]"}, {"[A3]", "[K3]"}}))
      << "a joining viewer starts at a key frame, without the audio held before it";
}

// Audio that no video tag follows in time goes out alone within the hold: at
// once on an audio-only stream, after the hold once the video stalled.
TEST_F(http_stream_clients, flv_audio_without_video_goes_out_within_the_hold) {
  struct row {
    const char* name;
    uint32_t audio_only;
    tag_batches expected;
  };
  for (const row& r : {row{"audio-only stream", 1, {{"[HEADER]", "[A1]"}, {"[A2]"}}},
                       row{"video stalled", 0, {{"[HEADER]", "[K1]"}, {"[A1]", "[A2]"}}}}) {
    SCOPED_TRACE(r.name);
    config.audio_only = r.audio_only;
    rtsp_support::fake_service service;
    http_stream streams(service, test_hold);
    auto push = [&](const std::string& piece, int kind) {
      streams.flv_push(3, bytes_of(piece), piece.size(), kind);
    };
    http_reply reply;
    const uint32_t id = 1006;
    push("[HEADER]", flv_kind::stream_header);
    ASSERT_TRUE(streams.request_flv(3, id, reply));
    if (!r.audio_only) push("[K1]", flv_kind::key_frame);
    auto pushed = std::chrono::steady_clock::now();
    push("[A1]", flv_kind::audio_or_other);
    push("[A2]", flv_kind::audio_or_other);
    expect_audio_released(service, id, !r.audio_only, pushed, r.expected);
  }
}

// One muxer write of a TS output: its chunks between the frame marks.
void ts_write(http_stream& streams, int stream, bool video, const std::vector<std::string>& chunks) {
  streams.ts_frame_begin(stream, video);
  for (const std::string& chunk : chunks) streams.ts_send(stream, bytes_of(chunk), chunk.size());
  streams.ts_frame_end(stream);
}

std::string joined(const tag_batches& batches) {
  std::string all;
  for (const auto& batch : batches)
    for (const std::string& chunk : batch) all += chunk;
  return all;
}

TEST_F(http_stream_clients, ts_audio_chunks_reach_a_viewer_with_the_next_video_frame_in_one_batch_in_order) {
  rtsp_support::fake_service service;
  http_stream streams(service, 10s);  // only video releases the audio here
  http_reply reply;
  const uint32_t early = 1002, late = 1004, full = 1006;
  service.refused.insert(full);  // its queue is full: it loses whole batches, nobody else anything
  ASSERT_TRUE(streams.request_ts(6, early, reply));
  ASSERT_TRUE(streams.request_ts(6, full, reply));
  ts_write(streams, 6, true, {"<V1a>", "<V1b>"});
  ts_write(streams, 6, false, {"<A1>"});
  ts_write(streams, 6, false, {});
  EXPECT_EQ(batches_of(service, early).size(), 1u) << "audio waits while video flows";
  ASSERT_TRUE(streams.request_ts(6, late, reply));  // joins between the audio and the video
  ts_write(streams, 6, false, {"<A2a>", "<A2b>"});
  ts_write(streams, 6, true, {"<V2>"});
  ts_write(streams, 6, false, {"<A3>"});
  ts_write(streams, 6, true, {});  // a frame the muxer still holds: the audio keeps waiting
  ts_write(streams, 6, true, {"<V4a>", "<V4b>"});
  ts_write(streams, 6, false, {"<A4>"});
  streams.ts_send(6, bytes_of("<END>"), 5);  // outside a write (the muxer's flush): at once, after the audio
  const tag_batches all{{"<V1a>", "<V1b>"}, {"<A1>", "<A2a>", "<A2b>", "<V2>"}, {"<A3>", "<V4a>", "<V4b>"},
                        {"<A4>", "<END>"}};
  EXPECT_EQ(batches_of(service, early), all);
  EXPECT_EQ(joined(batches_of(service, early)), "<V1a><V1b><A1><A2a><A2b><V2><A3><V4a><V4b><A4><END>")
      << "the batches joined are the stream unchanged";
  EXPECT_EQ(batches_of(service, late), tag_batches(all.begin() + 1, all.end()))
      << "a joining viewer gets whole batches from the next one on: an unbroken run of whole chunks";
  EXPECT_TRUE(batches_of(service, full).empty());
}

// Audio chunks that no video write follows in time go out alone within the
// hold: at once on an audio-only stream, after the hold once the video stalled.
TEST_F(http_stream_clients, ts_audio_without_video_goes_out_within_the_hold) {
  struct row {
    const char* name;
    uint32_t audio_only;
    tag_batches expected;
  };
  for (const row& r : {row{"audio-only stream", 1, {{"<A1>"}, {"<A2a>", "<A2b>"}}},
                       row{"video stalled", 0, {{"<V1>"}, {"<A1>", "<A2a>", "<A2b>"}}}}) {
    SCOPED_TRACE(r.name);
    config.audio_only = r.audio_only;
    rtsp_support::fake_service service;
    http_stream streams(service, test_hold);
    http_reply reply;
    const uint32_t id = 1008;
    ASSERT_TRUE(streams.request_ts(7, id, reply));
    if (!r.audio_only) ts_write(streams, 7, true, {"<V1>"});
    auto pushed = std::chrono::steady_clock::now();
    ts_write(streams, 7, false, {"<A1>"});
    ts_write(streams, 7, false, {"<A2a>", "<A2b>"});
    expect_audio_released(service, id, !r.audio_only, pushed, r.expected);
  }
}

TEST_F(http_stream_clients, a_uri_shared_by_two_streams_goes_to_the_lower_index) {
  config.group[3].stream[0].http_flv_uri = "/same.flv";
  config.group[0].stream[1].http_flv_uri = "/same.flv";
  start();
  http_stream& streams = manager->streams();
  auto c = join(
      port, get("/same.flv"), [&] { return streams.client_count(stream_client_kind::flv, 1); }, 1);
  EXPECT_EQ(streams.client_count(stream_client_kind::flv, 6), 0u);
}

TEST_F(http_stream_clients, mjpeg_parts_and_jpeg_snapshots_carry_each_picture) {
  start();
  EXPECT_EQ(status_line(ask(get("/1.jpg"))), "HTTP/1.1 404 Not Found");
  http_stream& streams = manager->streams();
  auto c = join(
      port, get("/1.mjpg"), [&] { return streams.client_count(stream_client_kind::mjpeg, 1); }, 1);
  std::string pictures[] = {std::string("\xff\xd8 first \xff\xd9"), std::string("\xff\xd8 second!! \xff\xd9")};
  for (const std::string& p : pictures) mjpeg_distribute(1, bytes_of(p), static_cast<int>(p.size()));
  ASSERT_TRUE(c->read_until([](const std::string& b) { return b.find("second!! \xff\xd9\r\n") != std::string::npos; }));
  std::string stream = c->buffer();
  size_t end = stream.find("\r\n\r\n");
  EXPECT_NE(stream.substr(0, end).find("Content-Type: multipart/x-mixed-replace;boundary=mjpeg88888888"),
            std::string::npos);
  size_t at = end + 4;
  for (const std::string& p : pictures) {  // parse each part as a client would
    std::string expected =
        "--mjpeg88888888\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(p.size()) + "\r\n\r\n";
    ASSERT_EQ(stream.compare(at, expected.size(), expected), 0) << stream.substr(at);
    at += expected.size();
    EXPECT_EQ(stream.substr(at, p.size()), p);
    at += p.size();
    EXPECT_EQ(stream.substr(at, 2), "\r\n");
    at += 2;
  }
  std::string snapshot = ask(get("/1.jpg"));
  EXPECT_NE(snapshot.find("Content-Length: " + std::to_string(pictures[1].size()) + "\r\nContent-Type: image/jpeg"),
            std::string::npos);
  EXPECT_EQ(body_of(snapshot), pictures[1]);
}

kord::shared_buffer segment(uint64_t number, const std::string& bytes) {
  kord::shared_buffer record;
  record.reserve(static_cast<uint32_t>(bytes.size()));
  memcpy(record.data(), bytes.data(), bytes.size());
  record.header[3] = 10000;
  record.set_stamp(number);
  return record;
}

TEST_F(http_stream_clients, hls_playlist_and_segments_are_served_by_name) {
  config.hls_buffer_number = 2;
  start();
  // No playlist yet: the request goes on to the files, which need the login.
  EXPECT_EQ(status_line(ask(get("/4.m3u8"))), "HTTP/1.1 401 UNAUTHORIZED");
  EXPECT_EQ(status_line(ask(get("/4.m3u8?user=vomut&pass=vomut"))), "HTTP/1.1 404 Not Found");
  for (uint64_t n = 0; n < 4; ++n) hls_store_segment(4, segment(n, "segment" + std::to_string(n)));
  std::string playlist = ask(get("/4.m3u8"));
  EXPECT_NE(playlist.find("Content-Type: application/vnd.apple.mpegurl\r\n"), std::string::npos);
  EXPECT_EQ(body_of(playlist),
            "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:102\n#EXT-X-TARGETDURATION:11\n#EXTINF:10,\n4_2.ts\n#EXTINF:10,\n4_3.ts\n");
  struct row {
    const char* path;
    const char* body;  // null: 404
  } rows[] = {{"/4_3.ts", "segment3"}, {"/any/folder/4_1.ts", "segment1"},
              {"/4_9.ts", nullptr},    {"/16_3.ts", nullptr},
              {"/43.ts", nullptr},     {"/_3.ts", nullptr}};
  for (const row& r : rows) {
    std::string reply = ask(get(r.path));
    if (r.body) {
      EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << r.path;
      EXPECT_EQ(body_of(reply), r.body) << r.path;
    } else {
      EXPECT_EQ(status_line(reply), "HTTP/1.1 404 Not Found") << r.path;
    }
  }
}

TEST_F(http_stream_clients, private_clients_get_the_generic_header_then_packets) {
  start();
  http_stream& streams = manager->streams();
  auto c = join(
      port, get("/6.pte"), [&] { return streams.client_count(stream_client_kind::private_stream, 6); }, 1);
  std::string packet("\x14\0\0\0\x01\x64\x06\x01", 8);
  packet += std::string(12, '\x2a');
  private_clients_send(6, bytes_of(packet), static_cast<int>(packet.size()));
  std::string header =
      "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nContent-Type: \r\n"
      "Access-Control-Allow-Origin: *\r\n\r\n";
  ASSERT_TRUE(c->read_bytes(header.size() + packet.size()));
  EXPECT_EQ(c->buffer(), header + packet);
}

TEST_F(http_stream_clients, a_client_that_reads_nothing_never_slows_the_feed) {
  web_manager_options options;
  options.tcp.send_queue_bytes = 1u << 20;
  start(options);
  http_stream& streams = manager->streams();
  auto count = [&] { return streams.client_count(stream_client_kind::ts, 0); };
  auto stuck = join(port, get("/0.ts"), count, 1);  // never reads
  auto reader = join(port, get("/0.ts"), count, 2);
  const std::string chunk(64u << 10, 'G');
  const int chunks = 400;  // 26 MB: more than the stuck peer's socket buffers hold
  const size_t expected = ts_reply_header.size() + chunks * chunk.size();
  std::atomic<size_t> received{0};
  std::thread drain([&] {
    reader->read_until(
        [&](const std::string& b) {
          received += b.size();
          reader->buffer().clear();
          return received >= expected;
        },
        20000ms);
  });
  uint32_t dropped_before = config.net_packet_dropped;
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < chunks; ++i) {
    // A source paced by the healthy reader, a few chunks ahead of it: however a
    // loaded machine schedules the reader, its queue never fills.
    const size_t read_by_now = ts_reply_header.size() + std::max(i - 4, 0) * chunk.size();
    if (!eventually([&] { return received >= read_by_now; }, 10s)) {
      ADD_FAILURE() << "the reader is stuck at " << received << " bytes";
      break;
    }
    auto before = std::chrono::steady_clock::now();
    ts(0, chunk);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
  }
  drain.join();
  EXPECT_EQ(received, expected);
  // A send that waited on the stuck client would wait for seconds (or for ever); a loaded machine's scheduling
  // delays stay well below this.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 1000);
  EXPECT_GT(config.net_packet_dropped, dropped_before);  // only the stuck client's own queue overflowed
}

}  // namespace
