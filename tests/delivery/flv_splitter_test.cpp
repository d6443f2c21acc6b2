#include "delivery/flv_splitter.h"

#include "delivery/media_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// A real FLV byte stream (libavformat's flv muxer over the clip's H.264 and
// AAC) and where its tags lie, found by walking the sizes independently.
struct flv_stream {
  bytes data;
  std::vector<std::pair<size_t, size_t>> tags;  // offset, whole length
  bytes tag(size_t i) const {
    return bytes(data.begin() + tags[i].first, data.begin() + tags[i].first + tags[i].second);
  }
};

const flv_stream& real_flv() {
  static const flv_stream made = [] {
    flv_stream s;
    {
      output_test::collecting_scope collect(output_flv);
      auto muxer = ffmpeg_muxer_new();
      if (muxer->open(output_test::clip_config(output_flv)) == 0)
        output_test::write_clip(*muxer, media_fixture::media(4));
    }
    s.data = output_test::collector::instance().joined();
    for (size_t at = flv_file_header_size; at + 11 <= s.data.size();) {
      size_t length = (s.data[at + 1] << 16 | s.data[at + 2] << 8 | s.data[at + 3]) + 15;
      if (at + length > s.data.size()) break;
      s.tags.emplace_back(at, length);
      at += length;
    }
    return s;
  }();
  return made;
}

int expected_kind(const bytes& tag) {
  if (tag[0] != 9) return flv_kind_other;
  return (tag[11] & 0xF0) == 0x10 ? flv_kind_key_frame : flv_kind_video;
}

struct piece {
  int stream;
  bytes data;
  int kind;
  bool operator==(const piece& o) const { return stream == o.stream && data == o.data && kind == o.kind; }
};

std::mutex g_lock;
std::vector<piece> g_pieces;

void catch_piece(int stream, const uint8_t* data, int length, int kind) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_pieces.push_back(piece{stream, bytes(data, data + length), kind});
}

std::vector<piece> taken() {
  std::lock_guard<std::mutex> hold(g_lock);
  std::vector<piece> out;
  out.swap(g_pieces);
  return out;
}

void push_in_chunks(int stream, const uint8_t* data, size_t length, size_t chunk) {
  for (size_t at = 0; at < length; at += chunk)
    flv_splitter::push(stream, data + at, static_cast<int>(std::min(chunk, length - at)));
}

void push_bytes(int stream, const bytes& data, size_t chunk = 8192) {
  push_in_chunks(stream, data.data(), data.size(), chunk);
}

// What the splitter must hand on for the stream from tag `first` on: the
// stream header when `first` is 0, then every later tag alone.
std::vector<piece> expected_pieces(const flv_stream& s, int stream, size_t first) {
  std::vector<piece> out;
  if (first == 0) {
    size_t header_end = s.tags[2].first + s.tags[2].second;
    out.push_back(piece{stream, bytes(s.data.begin(), s.data.begin() + header_end), flv_kind_stream_header});
    first = 3;
  }
  for (size_t i = first; i < s.tags.size(); ++i) out.push_back(piece{stream, s.tag(i), expected_kind(s.tag(i))});
  return out;
}

// Counts the video packets of an FLV body and how many of them decode.
struct decode_result {
  int video_packets = 0;
  int decoded = 0;
  int errors = 0;
  bool first_is_key = false;
};

decode_result decode_flv(const bytes& body) {
  decode_result r;
  memory_reader reader{&body};
  auto* buffer = static_cast<unsigned char*>(av_malloc(4096));
  AVIOContext* io =
      avio_alloc_context(buffer, 4096, 0, &reader, &memory_reader::read, nullptr, nullptr);
  AVFormatContext* ctx = avformat_alloc_context();
  ctx->pb = io;
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  int video = -1;
  if (avformat_open_input(&ctx, nullptr, av_find_input_format("flv"), nullptr) == 0 &&
      avformat_find_stream_info(ctx, nullptr) >= 0 &&
      (video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)) >= 0) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, ctx->streams[video]->codecpar);
    avcodec_open2(dec, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    while (av_read_frame(ctx, packet) >= 0) {
      if (packet->stream_index == video && packet->size > 0) {
        if (r.video_packets++ == 0) r.first_is_key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        if (avcodec_send_packet(dec, packet) < 0) ++r.errors;
        while (avcodec_receive_frame(dec, frame) == 0) ++r.decoded;
      }
      av_packet_unref(packet);
    }
    avcodec_send_packet(dec, nullptr);
    while (avcodec_receive_frame(dec, frame) == 0) ++r.decoded;
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&dec);
    avformat_close_input(&ctx);
  } else if (ctx) {
    avformat_close_input(&ctx);
  }
  av_freep(&io->buffer);
  avio_context_free(&io);
  return r;
}

class flv_splitter_test : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(real_flv().tags.size(), 50u);
    set_flv_output(&catch_piece);
    flv_splitter::reset_all();
    taken();
  }
  void TearDown() override {
    flv_splitter::reset_all();
    set_flv_output(nullptr);
  }
};

}  // namespace

// Pushes of 12 bytes or fewer included: the file header is gathered across
// pushes, never taken from the middle of the stream.
TEST_F(flv_splitter_test, any_push_sizes_give_the_stream_header_then_each_tag_with_its_kind) {
  const flv_stream& s = real_flv();
  const std::vector<piece> expected = expected_pieces(s, 5, 0);
  for (size_t chunk : {size_t{1}, size_t{5}, size_t{12}, size_t{13}, size_t{1000}, size_t{8192}, s.data.size()}) {
    flv_splitter::reset(5);
    push_bytes(5, s.data, chunk);
    std::vector<piece> got = taken();
    ASSERT_EQ(got.size(), expected.size()) << "pushes of " << chunk;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(got[i] == expected[i]) << "piece " << i << ", pushes of " << chunk;
  }
  int key_frames = 0;
  for (const piece& p : expected) key_frames += p.kind == flv_kind_key_frame;
  EXPECT_GE(key_frames, media_fixture::media(4).key_frames);
}

TEST_F(flv_splitter_test, mid_stream_joiner_with_the_header_and_tags_from_a_key_frame_decodes) {
  const flv_stream& s = real_flv();
  push_bytes(0, s.data);
  std::vector<piece> pieces = taken();
  ASSERT_EQ(pieces.front().kind, flv_kind_stream_header);
  for (size_t join : {pieces.size() / 3, pieces.size() / 2}) {
    bytes body = pieces.front().data;
    size_t at = join;
    while (at < pieces.size() && pieces[at].kind != flv_kind_key_frame) ++at;
    int video_tags = 0;
    for (size_t i = at; i < pieces.size(); ++i) {
      body.insert(body.end(), pieces[i].data.begin(), pieces[i].data.end());
      video_tags += pieces[i].data[0] == 9 && pieces[i].data[12] == 1;  // AVC coded frames
    }
    decode_result r = decode_flv(body);
    EXPECT_TRUE(r.first_is_key) << "join at " << join;
    EXPECT_EQ(r.video_packets, video_tags) << "join at " << join;
    EXPECT_EQ(r.errors, 0) << "join at " << join;
    EXPECT_EQ(r.decoded, video_tags) << "join at " << join;
  }
}

// A stalled tag fills the ring past 8 MiB; after the clear nothing goes out
// until a whole key-frame tag is found again, not even a tag-like fake.
TEST_F(flv_splitter_test, after_the_overflow_clear_delivery_resumes_at_a_real_key_frame_tag) {
  const flv_stream& s = real_flv();
  push_in_chunks(1, s.data.data(), s.tags[3].first, 8192);
  ASSERT_EQ(taken().size(), 1u);

  bytes junk = {9, 0xFF, 0xFF, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0x27};
  std::mt19937 random(7);
  while (junk.size() < flv_ring_limit + 3 * 8192) junk.push_back(static_cast<uint8_t>(random()));
  push_bytes(1, junk);
  bytes fake(115, 0xAB);
  fake[0] = 9, fake[1] = 0, fake[2] = 0, fake[3] = 100, fake[8] = fake[9] = fake[10] = 0, fake[11] = 0x17;
  push_bytes(1, fake);

  size_t cut = s.tags.size() / 3;
  while (expected_kind(s.tag(cut)) != flv_kind_video) ++cut;
  size_t key = cut + 1;
  while (expected_kind(s.tag(key)) != flv_kind_key_frame) ++key;
  size_t from = s.tags[cut].first + s.tags[cut].second / 2;  // the middle of a plain video tag
  push_in_chunks(1, s.data.data() + from, s.data.size() - from, 8192);

  std::vector<piece> got = taken();
  std::vector<piece> expected = expected_pieces(s, 1, key);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "piece " << i;
}

TEST_F(flv_splitter_test, group_reset_and_callback_bounds_touch_only_their_streams) {
  const flv_stream& s = real_flv();
  size_t two_tags = s.tags[2].first;
  for (int stream = 0; stream < 4; ++stream) {
    EXPECT_EQ(flv_write_callback(reinterpret_cast<void*>(intptr_t{stream}), const_cast<uint8_t*>(s.data.data()),
                                 static_cast<int>(two_tags)),
              0);
  }
  for (intptr_t outside : {intptr_t{-1}, intptr_t{16}}) {
    EXPECT_EQ(flv_write_callback(reinterpret_cast<void*>(outside), const_cast<uint8_t*>(s.data.data()),
                                 static_cast<int>(s.data.size())),
              0);
  }
  flv_splitter::reset_group(1);
  size_t header_end = s.tags[3].first;
  for (int stream = 0; stream < 4; ++stream)
    push_in_chunks(stream, s.data.data() + two_tags, header_end - two_tags, 8192);
  std::vector<piece> got = taken();
  ASSERT_EQ(got.size(), 2u) << "streams 2 and 3 wait for a new FLV header";
  for (int stream = 0; stream < 2; ++stream) {
    EXPECT_EQ(got[stream].stream, stream);
    EXPECT_EQ(got[stream].kind, flv_kind_stream_header);
    EXPECT_EQ(got[stream].data, bytes(s.data.begin(), s.data.begin() + header_end));
  }
}

// Push on one thread, reset on another: every piece handed on stays whole.
TEST_F(flv_splitter_test, resets_from_another_thread_never_tear_a_piece) {
  const flv_stream& s = real_flv();
  std::atomic<bool> done{false};
  std::thread resetter([&] {
    while (!done) {
      flv_splitter::reset(4);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int round = 0; round < 20; ++round) push_bytes(4, s.data, 4096);
  done = true;
  resetter.join();
  auto closes_itself = [](const bytes& d, size_t at) {
    size_t length = (d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3]) + 15;
    if (at + length > d.size()) return size_t{0};
    size_t back = static_cast<size_t>(d[at + length - 4]) << 24 | d[at + length - 3] << 16 | d[at + length - 2] << 8 |
                  d[at + length - 1];
    return back == length - 4 ? length : size_t{0};
  };
  std::vector<piece> got = taken();
  EXPECT_FALSE(got.empty());
  for (const piece& p : got) {
    size_t at = 0, tags = 0;
    if (p.kind == flv_kind_stream_header) {
      ASSERT_EQ(bytes(p.data.begin(), p.data.begin() + flv_file_header_size),
                bytes(s.data.begin(), s.data.begin() + flv_file_header_size));
      at = flv_file_header_size;
    }
    for (size_t length; at < p.data.size() && (length = closes_itself(p.data, at)) != 0; at += length) ++tags;
    EXPECT_EQ(at, p.data.size());
    EXPECT_EQ(tags, p.kind == flv_kind_stream_header ? 3u : 1u);
  }
}
