/*
 * Tests the private-stream packetiser, which turns video and audio frames into packets with a
 * little-endian header and hands them to two output hooks, one for HTTP clients and one for
 * multicast. The fixture replaces both hooks with catchers that record the stream and bytes of
 * each packet. It also saves the config fields the packetiser reads and restores them, the hooks
 * and the allocator in TearDown, so each test can change them freely. The header is a 4-byte total
 * length, version 1, type, stream, kind and an 8-byte stamp; multicast fragments add a fragment
 * count and a 1-based fragment number.
 */
#include "delivery/private_stream.h"

#include "core/config.h"
#include "core/kord_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

struct sent {
  int stream;
  bytes data;
};

// Globals, because the output hooks are plain function pointers and cannot capture.
std::vector<sent> g_clients;
std::vector<sent> g_multicast;

void catch_clients(int stream, const uint8_t* data, int length) {
  g_clients.push_back(sent{stream, bytes(data, data + length)});
}
void catch_multicast(int stream, const uint8_t* data, int length) {
  g_multicast.push_back(sent{stream, bytes(data, data + length)});
}

// Least significant byte first: le32(349) gives 5D 01 00 00.
bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
bytes le64(uint64_t v) {
  // Low word first, then high word, as an 8-byte little-endian value.
  bytes out = le32(static_cast<uint32_t>(v)), high = le32(static_cast<uint32_t>(v >> 32));
  out.insert(out.end(), high.begin(), high.end());
  return out;
}
bytes join(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bytes frame_of(size_t length) {
  bytes out(length);
  // Bytes follow i * 7 + 1 modulo 256, so a fragment reassembled out of order fails the
  // comparison.
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
  return out;
}

// The settings the packetiser reads, put back afterwards; outputs caught.
class private_stream_test : public testing::Test {
 protected:
  void SetUp() override {
    for (int g = 0; g < 8; ++g) {
      saved_pte_[g] = config.group[g].pte_g711;
      for (int s = 0; s < 2; ++s) saved_multicast_[g][s] = config.group[g].stream[s].multicast_enable;
    }
    config.rtp_multicast = 3;
    config.udp_private_package_size = 1400;
    set_private_stream_outputs(&catch_clients, &catch_multicast);
    g_clients.clear();
    g_multicast.clear();
  }
  void TearDown() override {
    set_private_stream_outputs(nullptr, nullptr);
    kord::set_allocate_function(nullptr);
    config.rtp_multicast = rtp_multicast_;
    config.udp_private_package_size = package_size_;
    for (int g = 0; g < 8; ++g) {
      config.group[g].pte_g711 = saved_pte_[g];
      for (int s = 0; s < 2; ++s) config.group[g].stream[s].multicast_enable = saved_multicast_[g][s];
    }
  }

 private:
  // These initialisers run when the fixture is built, before SetUp changes the config, so they
  // hold the values to restore.
  uint32_t rtp_multicast_ = config.rtp_multicast;
  uint32_t package_size_ = config.udp_private_package_size;
  uint32_t saved_pte_[8] = {};
  uint32_t saved_multicast_[8][2] = {};
};

}  // namespace

TEST_F(private_stream_test, video_frames_become_packets_with_the_private_header) {
  struct row {
    int stream;
    uint32_t payload, kind;
    uint64_t stamp;
    bool sent;
    uint8_t type;
  } rows[] = {
      {3, 96, 1, 0x0102030405060708ull, true, 100},
      {15, 265, 0, 42, true, 101},
      {0, 96, 0, 1000000, true, 100},
      {2, 96, 2, 5, false, 0},  // parameter sets alone
      {2, 1002, 10, 5, false, 0},
      {16, 96, 1, 5, false, 0},
  };
  const bytes frame = frame_of(333);
  for (const row& r : rows) {
    g_clients.clear();
    private_stream_video(r.stream, r.payload, frame.data(), static_cast<uint32_t>(frame.size()), r.kind, r.stamp);
    if (!r.sent) {
      EXPECT_TRUE(g_clients.empty()) << "payload " << r.payload << " kind " << r.kind << " stream " << r.stream;
      continue;
    }
    ASSERT_EQ(g_clients.size(), 1u);
    // 349 is the 16-byte header plus the 333-byte frame.
    bytes expected = join({le32(349), {1, r.type, uint8_t(r.stream), uint8_t(r.kind)}, le64(r.stamp), frame});
    EXPECT_EQ(g_clients[0].data, expected) << "stream " << r.stream;
    EXPECT_EQ(g_clients[0].stream, r.stream);
  }
}

TEST_F(private_stream_test, group_audio_goes_to_its_main_stream_by_the_g711_choice) {
  struct row {
    uint32_t pte_g711, type, rate;
    bool sent;
    uint8_t byte7;
  } rows[] = {
      {1, 110, 8000, true, 8},  {1, 110, 44100, true, 44}, {1, 111, 0, false, 0},
      {0, 110, 8000, false, 0}, {0, 111, 0, true, 0},      {0, 115, 0, true, 0},
      {0, 112, 0, true, 0},     {0, 109, 0, false, 0},     {0, 116, 0, false, 0},
  };
  const bytes frame = frame_of(200);
  for (const row& r : rows) {
    g_clients.clear();
    config.group[3].pte_g711 = r.pte_g711;
    private_stream_audio(3, frame.data(), static_cast<uint32_t>(frame.size()), 77, r.type, r.rate);
    if (!r.sent) {
      EXPECT_TRUE(g_clients.empty()) << "type " << r.type << " with pte_g711 " << r.pte_g711;
      continue;
    }
    ASSERT_EQ(g_clients.size(), 1u) << "type " << r.type;
    // Group 3's audio goes to its main stream, 2 × 3 = 6.
    EXPECT_EQ(g_clients[0].stream, 6);
    EXPECT_EQ(g_clients[0].data, join({le32(216), {1, uint8_t(r.type), 6, r.byte7}, le64(77), frame}));
  }
}

// The fragment size is clamped to what a datagram can carry behind its header.
TEST_F(private_stream_test, multicast_cuts_frames_into_numbered_fragments) {
  struct row {
    uint32_t package_size, rtp_multicast, multicast_enable;
    size_t frame;
    std::vector<uint32_t> pieces;
  } rows[] = {
      {1400, 3, 1, 3000, {1400, 1400, 200}},
      {1400, 3, 1, 1400, {1400}},
      {1400, 3, 1, 0, {}},
      {0, 3, 1, 100, {64, 36}},
      {100000, 3, 1, 70000, {65483, 4517}},
      {1400, 1, 1, 3000, {}},
      {1400, 3, 0, 3000, {}},
  };
  for (const row& r : rows) {
    g_clients.clear();
    g_multicast.clear();
    config.udp_private_package_size = r.package_size;
    config.rtp_multicast = r.rtp_multicast;
    // Stream 5 is stream 1 of group 2, the stream the frame below is sent on.
    config.group[2].stream[1].multicast_enable = r.multicast_enable;
    const bytes frame = frame_of(r.frame);
    private_stream_video(5, 96, frame.data(), static_cast<uint32_t>(frame.size()), 1, 9);
    EXPECT_EQ(g_clients.size(), 1u) << "the HTTP clients get every frame";
    ASSERT_EQ(g_multicast.size(), r.pieces.size()) << "frame " << r.frame << " size " << r.package_size;
    bytes reassembled;
    for (size_t i = 0; i < r.pieces.size(); ++i) {
      const bytes& f = g_multicast[i].data;
      // Multicast fragments carry 24 header bytes, the 16-byte client header plus count and
      // number.
      ASSERT_EQ(f.size(), r.pieces[i] + 24);
      bytes header = join(
          {le32(r.pieces[i] + 24), {1, 100, 5, 1}, le64(9), le32(uint32_t(r.pieces.size())), le32(uint32_t(i + 1))});
      EXPECT_EQ(bytes(f.begin(), f.begin() + 24), header) << "fragment " << i + 1;
      EXPECT_EQ(g_multicast[i].stream, 5);
      reassembled.insert(reassembled.end(), f.begin() + 24, f.end());
    }
    if (!r.pieces.empty()) {
      EXPECT_EQ(reassembled, frame);
    }
  }
}

// Allocation refused above 1 MiB: a larger frame is dropped, never copied past
// the work buffer, and the next small frame still goes out.
TEST_F(private_stream_test, a_frame_the_work_buffer_cannot_hold_is_dropped) {
  config.group[0].stream[0].multicast_enable = 1;
  kord::set_allocate_function([](size_t size) -> void* { return size > (1u << 20) ? nullptr : std::malloc(size); });
  const bytes big = frame_of(4u << 20), small = frame_of(3000);
  private_stream_video(0, 96, big.data(), static_cast<uint32_t>(big.size()), 1, 1);
  EXPECT_TRUE(g_clients.empty());
  EXPECT_TRUE(g_multicast.empty());
  // The header gives version 1, type 100 and kind 1; the length is left zero.
  uint8_t header[16] = {0, 0, 0, 0, 1, 100, 0, 1};
  EXPECT_EQ(private_stream_push(config.group[0].stream[0], header, big.data(), static_cast<uint32_t>(big.size())), -1);
  private_stream_video(0, 96, small.data(), static_cast<uint32_t>(small.size()), 1, 1);
  EXPECT_EQ(g_clients.size(), 1u);
  // 3000 bytes at the 1400-byte fragment size make three fragments.
  EXPECT_EQ(g_multicast.size(), 3u);
}
