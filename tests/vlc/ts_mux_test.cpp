// The multiplexer core: tables, PIDs, the PCR stream, PES packetisation and the
// mux loop's edge cases.
#include <gtest/gtest.h>

#include "vlc/iso639.h"
#include "vlc/ts_fixture.h"
#include "vlc/ts_mux.h"

#include <cstring>

namespace {

// One elementary stream entry of a PMT, as parse_pmt reads it.
struct parsed_es {
  int type = 0;
  int pid = 0;
  // Keyed by tag, so when a tag repeats, only the last descriptor with that tag is kept.
  std::map<int, std::vector<uint8_t>> descriptors;
};

struct parsed_pmt {
  // The -1 defaults stay only if no section was parsed.
  int version = -1;
  int pcr_pid = -1;
  int section_length = 0;
  std::map<int, std::vector<uint8_t>> descriptors;
  std::vector<parsed_es> streams;
};

// Walks tag, length and body triples, stepping over 2 header bytes plus the length byte's value.
// For example, {0x0A, 3, a, b, c, 0x05, 0} gives 0x0A -> abc and 0x05 -> empty. It stops once
// fewer than 2 bytes remain.
std::map<int, std::vector<uint8_t>> descriptors_of(const uint8_t* p, size_t n) {
  std::map<int, std::vector<uint8_t>> out;
  for (size_t i = 0; i + 2 <= n; i += 2 + p[i + 1]) out[p[i]] = std::vector<uint8_t>(p + i + 2, p + i + 2 + p[i + 1]);
  return out;
}

// The section starts at table_id. section_length is in bytes 1-2, the version in bits 1-5 of byte
// 5, the PCR PID in bytes 8-9, and the program info length in bytes 10-11, with the program
// descriptors from byte 12.
parsed_pmt parse_pmt(const std::vector<uint8_t>& s) {
  parsed_pmt out;
  out.section_length = (s[1] & 0x0F) << 8 | s[2];
  out.version = (s[5] >> 1) & 0x1F;
  out.pcr_pid = (s[8] & 0x1F) << 8 | s[9];
  size_t info = static_cast<size_t>((s[10] & 0x0F) << 8 | s[11]);
  out.descriptors = descriptors_of(&s[12], info);
  // section_length counts from byte 3 and includes the 4-byte CRC, so stream entries end at length
  // + 3 - 4. A length of 30 ends them at offset 29.
  size_t end = static_cast<size_t>(out.section_length) + 3 - 4;
  // Each entry is 5 bytes (type, PID, ES info length) followed by that many bytes of descriptors.
  for (size_t i = 12 + info; i + 5 <= end;) {
    parsed_es es;
    es.type = s[i];
    es.pid = (s[i + 1] & 0x1F) << 8 | s[i + 2];
    size_t length = static_cast<size_t>((s[i + 3] & 0x0F) << 8 | s[i + 4]);
    es.descriptors = descriptors_of(&s[i + 5], length);
    out.streams.push_back(es);
    i += 5 + length;
  }
  return out;
}

// Opens a ts_mux whose output appends every block of each delivered chain to bytes and then
// releases the chain, so a test sees the whole TS as one buffer.
struct core {
  std::vector<uint8_t> bytes;
  ts_mux mux;
  explicit core(const ts_mux_config& c = ts_mux_config{}) {
    mux.open(c, [this](block_t* chain) {
      for (block_t* b = chain; b; b = b->p_next) bytes.insert(bytes.end(), b->p_buffer, b->p_buffer + b->i_buffer);
      block_ChainRelease(chain);
    });
  }
  // Only the program's first PMT section is parsed; at() throws when there is none.
  parsed_pmt pmt(int program = 0) { return parse_pmt(mux.pmt_sections(program).at(0)); }
};

// The codec must be a four-character literal, so a name shorter than four is padded with spaces,
// as in "a52 ".
ts_input input_of(int category, const char (&codec)[5]) { return ts_input(category, fourcc(codec)); }

// PTS and DTS are set equal. The memcpy is skipped for an empty vector, whose data() may be null.
block_t* block_of(std::vector<uint8_t> bytes, int64_t dts, uint32_t flags = 0) {
  block_t* b = block_Alloc(bytes.size());
  if (!bytes.empty()) memcpy(b->p_buffer, bytes.data(), bytes.size());
  b->i_dts = b->i_pts = dts;
  b->i_flags = flags;
  return b;
}

// The PES packets of a PID, joined from the TS payloads.
std::vector<std::vector<uint8_t>> pes_of(const std::vector<uint8_t>& ts, int pid) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
    ts_packet_info info;
    if (!ts_parse_header(&ts[i], info) || info.pid != pid || !info.payload) continue;
    // A payload_unit_start opens a new PES. Payloads before the first start are dropped because
    // out is still empty.
    if (info.payload_unit_start) out.emplace_back();
    if (!out.empty()) out.back().insert(out.back().end(), info.payload, info.payload + info.payload_size);
  }
  return out;
}

}  // namespace

// Each row adds one stream to a fresh mux and checks its stream type, that every listed ES
// descriptor tag is present, and whether the program info carries an IOD descriptor (tag 0x1D).
TEST(ts_mux, codec_rows_give_stream_type_id_and_descriptors) {
  struct row {
    const char* codec;
    int category;
    int sample_rate;
    int type;
    std::vector<int> tags;  // ES descriptors expected
    bool iod;
  };
  // The two mpga rows differ only in sample rate, so 24000 Hz must select type 0x04 instead of
  // 0x03.
  const row rows[] = {
      {"h264", es_video, 0, 0x1B, {}, false},
      {"hevc", es_video, 0, 0x24, {}, false},
      {"mpgv", es_video, 0, 0x02, {}, false},
      {"mp4v", es_video, 0, 0x10, {}, true},
      {"drac", es_video, 0, 0xD1, {0x05}, false},
      {"mpga", es_audio, 48000, 0x03, {}, false},
      {"mpga", es_audio, 24000, 0x04, {}, false},
      {"mp4a", es_audio, 48000, 0x0F, {}, true},
      {"a52 ", es_audio, 48000, 0x81, {0x05}, false},
      {"eac3", es_audio, 48000, 0x06, {0x7A}, false},
      {"dts ", es_audio, 48000, 0x06, {0x05}, false},
      {"lpcm", es_audio, 48000, 0x83, {}, false},
      {"subt", es_subtitle, 0, 0x12, {0x1F}, true},
      {"dvbs", es_subtitle, 0, 0x06, {0x59}, false},
      {"WMV3", es_video, 0, 0xA0, {0xA0}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.codec);
    core c;
    ts_input in;
    in.format.category = r.category;
    memcpy(&in.format.codec, r.codec, 4);
    in.format.codec = fourcc(*reinterpret_cast<const char(*)[5]>(r.codec));
    in.format.sample_rate = r.sample_rate;
    // mp4a needs an AudioSpecificConfig that adts_fields accepts, or add_stream refuses it.
    if (in.format.codec == fourcc("mp4a")) in.format.extra = {0x11, 0x90};
    ASSERT_EQ(c.mux.add_stream(in), 0);
    parsed_pmt pmt = c.pmt();
    ASSERT_EQ(pmt.streams.size(), 1u);
    EXPECT_EQ(pmt.streams[0].type, r.type);
    for (int tag : r.tags) EXPECT_TRUE(pmt.streams[0].descriptors.count(tag)) << tag;
    EXPECT_EQ(pmt.descriptors.count(0x1D), r.iod ? 1u : 0u);
    // The stream is removed while its ts_input is still alive, before the next row builds a new
    // core.
    c.mux.del_stream(in);
  }
  core c;
  ts_input unknown = input_of(es_video, "VP80");
  EXPECT_EQ(c.mux.add_stream(unknown), -1);
}

TEST(ts_mux, iso639_codes_resolve_to_the_terminology_code) {
  struct row {
    const char* code;
    const char* pmt;  // null: no entry
  };
  // Two-letter, bibliographic and terminology codes in any case all map to the terminology code,
  // while unknown or over-long codes find nothing.
  const row rows[] = {{"fr", "fra"}, {"fre", "fra"}, {"fra", "fra"}, {"DE", "deu"}, {"ger", "deu"},
                      {"en", "eng"}, {"xx", nullptr}, {"english", nullptr}};
  for (const row& r : rows) {
    const iso639_lang* l = iso639_lookup(r.code);
    if (!r.pmt) {
      EXPECT_EQ(l, nullptr) << r.code;
      continue;
    }
    ASSERT_NE(l, nullptr) << r.code;
    EXPECT_STREQ(l->iso639_2t, r.pmt);
  }
  ts_input in = input_of(es_audio, "mpga");
  core c;
  in.format.languages = {"fre", "xx", "en"};
  ASSERT_EQ(c.mux.add_stream(in), 0);
  auto lang = c.pmt().streams[0].descriptors.at(0x0A);
  // "xx" is skipped, and each known language contributes its 3-letter code plus one zero byte, so
  // two languages make the 8-byte descriptor body.
  EXPECT_EQ(std::string(lang.begin(), lang.end()), std::string("fra\0eng\0", 8));
}

// Each add or delete bumps the PMT version by one, modulo 32. The PCR stays on video while it
// exists, then moves to the remaining audio, and goes to 8191 once no stream is left.
TEST(ts_mux, pcr_pid_follows_video_then_audio_and_pmt_version_counts_changes) {
  ts_input video = input_of(es_video, "h264");
  ts_input audio = input_of(es_audio, "mp4a");
  core c;
  int version = c.mux.pmt_version();
  audio.format.extra = {0x11, 0x90};
  ASSERT_EQ(c.mux.add_stream(video), 0);
  // Under the default config, video gets PID 68 and the next stream gets 69.
  EXPECT_EQ(c.mux.pcr_pid(), 68);
  ASSERT_EQ(c.mux.add_stream(audio), 0);
  EXPECT_EQ(audio.stream->pid, 69);
  EXPECT_EQ(c.mux.pcr_pid(), 68);
  EXPECT_EQ(c.pmt().pcr_pid, 68);
  EXPECT_EQ(c.mux.pmt_version(), (version + 2) % 32);
  c.mux.del_stream(video);
  EXPECT_EQ(c.mux.pcr_pid(), 69);
  c.mux.del_stream(audio);
  EXPECT_EQ(c.mux.pcr_pid(), 8191);
  EXPECT_EQ(c.mux.pmt_version(), (version + 4) % 32);
  EXPECT_EQ(c.pmt().version, c.mux.pmt_version());
}

// A mux without services has no SDT. Here services holds a provider and a 300-byte name, which
// must be cut so the service descriptor fits its one-byte length.
TEST(ts_mux, sdt_only_with_service_descriptions_and_names_cut_to_fit) {
  core plain;
  EXPECT_FALSE(plain.mux.sdt_enabled());
  ts_mux_config cfg;
  cfg.services = "Provider," + std::string(300, 'n');
  core named(cfg);
  ASSERT_TRUE(named.mux.sdt_enabled());
  auto sdt = named.mux.sdt_sections().at(0);
  EXPECT_EQ(sdt[0], 0x42);
  // service descriptor: type, provider length, "Provider", name length, name
  auto at = std::search(sdt.begin(), sdt.end(), std::begin("Provider"), std::end("Provider") - 1);
  ASSERT_NE(at, sdt.end());
  // at[-4] is the tag, at[-3] the length and at[-1] the provider length. The name length at[8] is
  // 255 - 3 - 8 = 244: 255 less the service type byte, both length bytes and the provider.
  EXPECT_EQ(at[-4], 0x48);
  EXPECT_EQ(at[-3], 255);  // descriptor length
  EXPECT_EQ(at[-1], 8);
  EXPECT_EQ(at[8], 255 - 3 - 8);
}

TEST(ts_mux, unusable_pids_are_refused_and_allocation_stays_in_range) {
  ts_mux_config cfg;
  // With es_id_pid, format.id becomes the stream's PID, so each of ids 0, 1, 17, 66, -1 and 8191
  // must be refused.
  cfg.es_id_pid = true;
  core c(cfg);
  for (int id : {0, 1, 17, 66, -1, 8191}) {
    ts_input in = input_of(es_video, "h264");
    in.format.id = id;
    EXPECT_EQ(c.mux.add_stream(in), -1) << id;
  }
  ts_input first = input_of(es_video, "h264");
  first.format.id = 100;
  ASSERT_EQ(c.mux.add_stream(first), 0);
  ts_input same = input_of(es_audio, "mpga");
  same.format.id = 100;
  // A PID already in use is refused even for a stream of another category.
  EXPECT_EQ(c.mux.add_stream(same), -1);
  c.mux.del_stream(first);

  ts_mux_config high;
  // 8190 is accepted at the top of the range. The unusable 17 makes the mux allocate audio PIDs,
  // each of which must lie in 0x20..0x1FFE, differ from 66 and differ from the other.
  high.pid_video = 8190;
  high.pid_audio = 17;  // not usable: allocated instead
  ts_input v = input_of(es_video, "h264"), a = input_of(es_audio, "mpga"), b = input_of(es_audio, "mpga");
  core h(high);
  ASSERT_EQ(h.mux.add_stream(v), 0);
  EXPECT_EQ(v.stream->pid, 8190);
  ASSERT_EQ(h.mux.add_stream(a), 0);
  ASSERT_EQ(h.mux.add_stream(b), 0);
  for (int pid : {a.stream->pid, b.stream->pid}) {
    EXPECT_GE(pid, 0x20);
    EXPECT_LE(pid, 0x1FFE);
    EXPECT_NE(pid, 66);
  }
  EXPECT_NE(a.stream->pid, b.stream->pid);
}

TEST(ts_mux, descriptors_are_cut_to_255_and_a_pmt_over_one_section_is_refused) {
  core c;
  ts_input priv = input_of(es_video, "WMV3");
  // 600 bytes of codec extra data must be cut to the 255 bytes a descriptor length can express.
  priv.format.extra.assign(600, 0xAB);
  ASSERT_EQ(c.mux.add_stream(priv), 0);
  EXPECT_LE(c.pmt().streams[0].descriptors.at(0xA0).size(), 255u);
  std::vector<std::unique_ptr<ts_input>> inputs;
  int added = 1;
  for (int i = 0; i < 8; ++i) {
    auto in = std::make_unique<ts_input>(es_audio, fourcc("mpga"));
    in->format.languages.assign(80, "eng");  // 320 bytes of language entries, cut to 252
    if (c.mux.add_stream(*in) != 0) break;
    ++added;
    inputs.push_back(std::move(in));
  }
  // 13 + 262 (the private stream) + 2 x 259: a third language stream would pass 1021 bytes.
  EXPECT_EQ(added, 3);
  // A stream that would take the one PMT section past 1021 bytes makes add_stream fail instead of
  // spreading the PMT over more sections.
  EXPECT_LE(c.pmt().section_length, 1021);
  EXPECT_EQ(c.mux.pmt_sections(0).size(), 1u);
  for (auto& in : inputs) c.mux.del_stream(*in);
  c.mux.del_stream(priv);
}

TEST(ts_mux, aac_configs_without_an_adts_form_are_refused) {
  struct row {
    std::vector<uint8_t> config;
    bool usable;
    int profile;
  };
  // fields[0] is the ADTS profile, the object type minus 1: type 2 (LC) gives 1 and type 1 (Main)
  // gives 0. Both HE-AAC rows report their LC core.
  const row rows[] = {
      {{0x11, 0x90}, true, 1},        // AAC-LC 48 kHz stereo
      {{0x0A, 0x10}, true, 0},        // Main
      {{0x2B, 0x10, 0x56, 0xE5}, true, 1},  // HE-AAC (5): its LC core
      {{0xEB, 0x10}, true, 1},        // HE-AAC v2 (29)
      {{0xB9, 0x90}, false, 0},       // AAC-LD (23)
      {{0xF8, 0xE6}, false, 0},       // ELD (escape 31)
      {{0x17, 0x80, 0x00, 0x00, 0x10}, false, 0},  // escape sampling index
      {{0x11}, false, 0},
  };
  for (const row& r : rows) {
    uint8_t fields[3] = {};
    EXPECT_EQ(adts_fields(r.config, fields), r.usable) << int(r.config[0]);
    if (r.usable) {
      EXPECT_EQ(fields[0], r.profile);
    }
    // add_stream must agree with adts_fields, refusing exactly the configs that have no ADTS form.
    ts_input in = input_of(es_audio, "mp4a");
    core c;
    in.format.extra = r.config;
    EXPECT_EQ(c.mux.add_stream(in), r.usable ? 0 : -1);
  }
}

TEST(ts_mux, pes_cases) {
  // H.264: AUD in front of a unit lacking one, none added when present;
  // parameter sets before key frames.
  std::vector<uint8_t> sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E};
  pes_params p;
  p.video = true;
  p.codec = fourcc("h264");
  // With this limit the whole unit goes into a single PES.
  p.max_pes_size = INT32_MAX;
  p.extra = &sps;
  block_t* key = EStoPES(block_of({0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10}, 1000000, block_flag_type_i), p);
  ASSERT_TRUE(key);
  // The payload starts after the 9-byte fixed PES header plus the header data length stored in
  // byte 8.
  const uint8_t* payload = key->p_buffer + 9 + key->p_buffer[8];
  // The key frame gets an AUD (00 00 00 01 09 E0) and then the SPS from extra, both placed before
  // its own data.
  EXPECT_EQ(0, memcmp(payload, "\x00\x00\x00\x01\x09\xE0\x00\x00\x00\x01\x67", 11));
  block_Release(key);
  block_t* with_aud = EStoPES(block_of({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A}, 1000000), p);
  // A unit that already starts with an AUD keeps it at payload byte 4 and gains nothing: the
  // payload stays 12 bytes.
  EXPECT_EQ(with_aud->p_buffer[9 + with_aud->p_buffer[8] + 4], 0x09);
  EXPECT_EQ(with_aud->i_buffer, 9u + with_aud->p_buffer[8] + 12);
  block_Release(with_aud);

  // PES_packet_length 0 only for video of 65501 bytes or more.
  struct row {
    size_t size;
    bool video;
    size_t packets;
    bool zero_length;
  };
  // Video always fits one PES. Audio with max_pes_size 0 is split into PES packets of at most
  // 65500 data bytes, so 131000 bytes make 2 packets and 131001 make 3.
  const row rows[] = {{65500, true, 1, false}, {65501, true, 1, true}, {200000, true, 1, true},
                      {65501, false, 2, false}, {131000, false, 2, false},
                      {131001, false, 3, false}};
  for (const row& r : rows) {
    pes_params q;
    q.video = r.video;
    q.codec = r.video ? fourcc("hevc") : fourcc("mpga");
    q.stream_id = r.video ? 0xE0 : 0xC0;
    q.max_pes_size = r.video ? INT32_MAX : 0;
    block_t* chain = EStoPES(block_of(std::vector<uint8_t>(r.size, 0x5A), 2000000), q);
    ASSERT_EQ(block_ChainCount(chain), r.packets) << r.size;
    // PES_packet_length is bytes 4-5 of the first PES packet.
    int length = chain->p_buffer[4] << 8 | chain->p_buffer[5];
    EXPECT_EQ(length == 0, r.zero_length) << r.size;
    EXPECT_EQ(chain->p_buffer[7] & 0xC0, r.video ? 0xC0 : 0x80);  // PTS and DTS for video
    if (chain->p_next) {
      EXPECT_EQ(chain->p_next->p_buffer[7] & 0xC0, 0);  // time stamps only on the first
    }
    block_ChainRelease(chain);
  }
}

TEST(ts_mux, short_final_payload_gets_a_bare_adaptation_length) {
  ts_input video = input_of(es_video, "h264");  // carries the PCR, sends nothing
  ts_input audio = input_of(es_audio, "mpga");
  core c;
  ASSERT_EQ(c.mux.add_stream(video), 0);
  ASSERT_EQ(c.mux.add_stream(audio), 0);
  // PES header 14 bytes + 353 = 367 = 184 + 183: the second packet is one short.
  for (int i = 0; i < 3; ++i) audio.fifo.put(block_of(std::vector<uint8_t>(353, 0x11), 1000000 + i * 24000));
  c.mux.mux(true);
  int short_ones = 0;
  for (size_t i = 0; i + 188 <= c.bytes.size(); i += 188) {
    const uint8_t* p = &c.bytes[i];
    if (((p[1] & 0x1F) << 8 | p[2]) != audio.stream->pid) continue;
    // An adaptation field with a length byte of 0 uses one byte, leaving room for the 183-byte
    // tail of each audio PES, so one such packet is expected per PES.
    if ((p[3] & 0x30) == 0x30 && p[4] == 0) ++short_ones;
  }
  EXPECT_EQ(short_ones, 3);
  EXPECT_EQ(pes_of(c.bytes, audio.stream->pid).size(), 3u);
}

TEST(ts_mux, a_ten_second_jump_drops_the_block_and_restarts_the_chains) {
  ts_input video = input_of(es_video, "h264");
  core c;
  ASSERT_EQ(c.mux.add_stream(video), 0);
  // Eight blocks 40 ms apart, then one 11 seconds after the first, then eleven more after it.
  for (int i = 0; i < 8; ++i) video.fifo.put(block_of(std::vector<uint8_t>(500, 1), 1000000 + i * 40000));
  video.fifo.put(block_of(std::vector<uint8_t>(500, 2), 12000000));  // 10.7 s on
  for (int i = 1; i < 12; ++i) video.fifo.put(block_of(std::vector<uint8_t>(500, 3), 12000000 + i * 40000));
  c.mux.mux(true);
  auto pes = pes_of(c.bytes, video.stream->pid);
  // The block at the jump is dropped with the chain queued before it; what
  // follows it goes out whole.
  int after = 0;
  for (const auto& packet : pes) {
    EXPECT_NE(packet.back(), 2);
    after += packet.back() == 3;
  }
  EXPECT_EQ(after, 11);
  // 20 blocks went in, so fewer than 19 PES means at least one block queued before the jump was
  // dropped along with the jump block itself.
  EXPECT_LT(static_cast<int>(pes.size()), 19);
}

TEST(ts_mux, an_empty_subtitle_input_never_holds_the_window) {
  ts_input video = input_of(es_video, "h264");
  ts_input subs = input_of(es_subtitle, "subt");
  core c;
  ASSERT_EQ(c.mux.add_stream(video), 0);
  ASSERT_EQ(c.mux.add_stream(subs), 0);
  // Twenty video blocks 40 ms apart, while the subtitle input is never given anything.
  for (int i = 0; i < 20; ++i) video.fifo.put(block_of(std::vector<uint8_t>(800, 1), 1000000 + i * 40000));
  c.mux.mux(false);
  EXPECT_FALSE(c.bytes.empty());
  // At least 6 of the 20 video blocks must have gone out under mux(false), even though the
  // subtitle fifo stays empty.
  EXPECT_LE(video.fifo.count(), 14u);
}
