/*
 * Multiplexes elementary-stream inputs into an MPEG transport stream. open sets up PMT and
 * elementary PIDs, table versions and timing. add_stream and del_stream register inputs and choose
 * which one carries the PCR. Each mux pass works in three steps. gather pulls blocks from the
 * input FIFOs into per-stream PES queues until the PCR input covers a shaping window. The main
 * loop writes PAT, PMT and SDT packets, then TS packets taken from whichever queue starts
 * earliest, into one growing byte window. schedule then dates those packets evenly over the span
 * the PCR input advanced, writes the PCR values and hands the packets to the packet callback or as
 * a block chain.
 */
#include "vlc/ts_mux.h"

#include "vlc/iso639.h"

extern "C" {
#include <dvbpsi/dvbpsi.h>
#include <dvbpsi/psi.h>
#include <dvbpsi/descriptor.h>
#include <dvbpsi/pat.h>
#include <dvbpsi/pmt.h>
#include <dvbpsi/sdt.h>
}

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int ts_packet_size = 188;
constexpr int max_programs = 64;
constexpr int max_mapped_pids = 63;
constexpr int max_services = 128;
constexpr int sdt_pid = 17;
// A block that starts more than 10 s after the end of its own queue, or of the PCR input's queue,
// is treated as a time-stamp jump by take_block.
constexpr int64_t jump_limit = 10000000;     // µs
// Audio and video durations outside 0 to 2 s are replaced by default_duration in take_block.
constexpr int64_t duration_limit = 2000000;  // µs
constexpr int64_t default_duration = 1000;   // µs
// In key-frame mode, a key frame on the PCR input ends the window only once that input's queue
// spans more than 0.4 s.
constexpr int64_t key_frame_stretch = 400000;
constexpr size_t descriptor_max = 255;
// Cap on the extra bytes of the 0xA0 descriptor; after its 8 fixed bytes and 2-byte length only
// 245 bytes fit in 255, so that smaller bound applies.
constexpr size_t private_extra_max = 502;
constexpr size_t mpga_group_bytes = 170;

// One row per carried codec: stream_type goes into the PMT, stream_id into the PES header. Per
// pes_params, values above 0xFF give an extended id (0xFDxx) or a private substream (0xBDxx).
struct codec_row {
  uint32_t codec;
  int category;
  int stream_type;
  int stream_id;
  bool es_id;  // MPEG-4: ES id = PID
};

// Input codes the multiplexer carries; mpga's type depends on the rate.
const codec_row codec_rows[] = {
    {fourcc("mpgv"), es_video, 0x02, 0xE0, false}, {fourcc("mp4v"), es_video, 0x10, 0xE0, true},
    {fourcc("h264"), es_video, 0x1B, 0xE0, false}, {fourcc("hevc"), es_video, 0x24, 0xE0, false},
    {fourcc("drac"), es_video, 0xD1, 0xFD60, false},
    {fourcc("mpga"), es_audio, 0x03, 0xC0, false}, {fourcc("mp4a"), es_audio, 0x0F, 0xC0, true},
    {fourcc("a52 "), es_audio, 0x81, 0xBD, false}, {fourcc("lpcm"), es_audio, 0x83, 0xBD, false},
    {fourcc("dts "), es_audio, 0x06, 0xBD, false}, {fourcc("eac3"), es_audio, 0x06, 0xBD, false},
    {fourcc("spu "), es_subtitle, 0x82, 0xBD, false}, {fourcc("telx"), es_subtitle, 0x06, 0xBD, false},
    {fourcc("dvbs"), es_subtitle, 0x06, 0xBD, false}, {fourcc("subt"), es_subtitle, 0x12, 0xFA, true},
    {fourcc("DIV1"), es_video, 0xA0, 0xA0, false}, {fourcc("DIV2"), es_video, 0xA0, 0xA0, false},
    {fourcc("DIV3"), es_video, 0xA0, 0xA0, false}, {fourcc("WMV1"), es_video, 0xA0, 0xA0, false},
    {fourcc("WMV2"), es_video, 0xA0, 0xA0, false}, {fourcc("WMV3"), es_video, 0xA0, 0xA0, false},
    {fourcc("I263"), es_video, 0xA0, 0xA0, false}, {fourcc("h263"), es_video, 0xA0, 0xA0, false},
    {fourcc("MJPG"), es_video, 0xA0, 0xA0, false},
};

// Linear search that returns the first matching row, or null. add_stream refuses codecs without a
// row, so later lookups on a registered stream's codec always find one.
const codec_row* find_codec(uint32_t codec) {
  for (const auto& row : codec_rows)
    if (row.codec == codec) return &row;
  return nullptr;
}

// The fixed 3GPP text sample description of "subt" (font table: Helvetica).
const uint8_t subt_description[] = {
    0x00, 0x00, 0x00, 0x00,                          // display flags
    0x01, 0xFF,                                      // justification
    0x00, 0x00, 0x00, 0x00,                          // background colour
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // text box
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x12, 0xFF, 0xFF, 0xFF, 0xFF,  // style record
    0x00, 0x00, 0x00, 0x16, 'f', 't', 'a', 'b',      // font table box
    0x00, 0x01, 0x00, 0x01, 0x09, 'H', 'e', 'l', 'v', 'e', 't', 'i', 'c', 'a'};

// Log callback passed to dvbpsi_new; prints each library message on its own line.
void dvbpsi_message(dvbpsi_t*, const dvbpsi_msg_level_t, const char* msg) { printf("%s\n", msg); }

// Appends the low 16 bits of x, most significant byte first.
void put16(std::vector<uint8_t>& v, int x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

// MPEG-4 descriptor: tag and a 3-byte expandable length.
void put_mp4_descriptor(std::vector<uint8_t>& v, uint8_t tag, const std::vector<uint8_t>& body) {
  // The length is always written in three 7-bit groups, with the continuation bit set on the first
  // two, so a body of up to 2^21-1 bytes fits. Example: n = 200 gives 0x80, 0x81, 0x48.
  size_t n = body.size();
  v.push_back(tag);
  v.push_back(static_cast<uint8_t>(0x80 | ((n >> 14) & 0x7F)));
  v.push_back(static_cast<uint8_t>(0x80 | ((n >> 7) & 0x7F)));
  v.push_back(static_cast<uint8_t>(n & 0x7F));
  v.insert(v.end(), body.begin(), body.end());
}

// Copies the section from its first byte to the payload end, plus the 4 CRC bytes that follow it
// when the section uses the long syntax.
std::vector<uint8_t> section_bytes(const dvbpsi_psi_section_t* s) {
  size_t n = static_cast<size_t>(s->p_payload_end - s->p_data) + (s->b_syntax_indicator ? 4 : 0);
  return std::vector<uint8_t>(s->p_data, s->p_data + n);
}

// Copies every section of the dvbpsi chain into its own vector, then frees the chain, so the
// caller holds no library memory afterwards.
std::vector<std::vector<uint8_t>> take_sections(dvbpsi_psi_section_t* sections) {
  std::vector<std::vector<uint8_t>> out;
  for (dvbpsi_psi_section_t* s = sections; s; s = s->p_next) out.push_back(section_bytes(s));
  dvbpsi_DeletePSISections(sections);
  return out;
}

// Inverse of fourcc: the four characters, most significant first, for log messages.
std::string fourcc_text(uint32_t code) {
  return std::string{static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
                     static_cast<char>(code)};
}

// strtol with base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal. Any character that
// starts no number is skipped one at a time, so separators can be anything. Example: "0x100,
// 0,256" gives 256, 0, 256.
std::vector<long> numbers_of(const std::string& text) {
  std::vector<long> out;
  const char* p = text.c_str();
  while (*p) {
    char* end = nullptr;
    long v = strtol(p, &end, 0);
    if (end == p) {
      ++p;
      continue;
    }
    out.push_back(v);
    p = end;
  }
  return out;
}

}  // namespace

// Reads the first two AudioSpecificConfig bytes: 5-bit object type, 4-bit sample-rate index, 4-bit
// channel configuration. Example: 0x12 0x10 gives object type 2, index 4, 2 channels, so out = {1,
// 4, 2}. Object type 31 (escape) and configs shorter than two bytes are refused.
bool adts_fields(const std::vector<uint8_t>& config, uint8_t out[3]) {
  if (config.size() < 2) return false;
  int object_type = config[0] >> 3;
  int index = ((config[0] & 7) << 1) | (config[1] >> 7);
  int channels = (config[1] >> 3) & 0x0F;
  if (index >= 13 || channels > 7) return false;  // 15: escape rate; ADTS has neither
  int profile;
  if (object_type >= 1 && object_type <= 4) {
    profile = object_type - 1;
  } else if (object_type == 5 || object_type == 29) {
    profile = 1;  // HE-AAC: its AAC-LC core, at the core's rate
  } else {
    return false;  // LD, ELD and the rest have no ADTS form
  }
  out[0] = static_cast<uint8_t>(profile);
  out[1] = static_cast<uint8_t>(index);
  out[2] = static_cast<uint8_t>(channels);
  return true;
}

// Writes a 7-byte ADTS header with no CRC (0xF1). The 13-bit frame length counts the header and is
// spread over bytes 3 to 5; buffer fullness is 0x7FF, with one raw data block. Example: payload
// 300 gives length 307, so p[4] = 0x26 and p[5] = 0x7F. The channel count is split: bit 2 goes
// into p[2], bits 0-1 into p[3].
void write_adts_header(uint8_t* p, const uint8_t f[3], size_t payload) {
  size_t length = payload + 7;
  p[0] = 0xFF;
  p[1] = 0xF1;
  p[2] = static_cast<uint8_t>((f[0] << 6) | (f[1] << 2) | (f[2] >> 2));
  p[3] = static_cast<uint8_t>(((f[2] & 3) << 6) | (length >> 11));
  p[4] = static_cast<uint8_t>(length >> 3);
  p[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
  p[6] = 0xFC;
}

// Frees the dvbpsi handle held by dvbpsi_.
void ts_mux::dvbpsi_deleter::operator()(dvbpsi_s* handle) const { dvbpsi_delete(handle); }

ts_mux::ts_mux() = default;

// Releases all inputs' queued PES data and any pending output chain.
ts_mux::~ts_mux() { close(); }

// Detaches every input and frees its stream state and PES queue; the inputs' FIFOs are left to
// their owners. open_core calls this first, so reopening starts from nothing.
void ts_mux::close() {
  for (ts_input* in : inputs_) {
    if (in->stream) reset_pes(*in->stream);
    in->stream.reset();
  }
  inputs_.clear();
  pcr_input_ = nullptr;
  block_ChainRelease(chain_);
  chain_ = nullptr;
  chain_tail_ = &chain_;
  dvbpsi_.reset();
  services_.clear();
  open_ = false;
}

int ts_mux::open(const ts_mux_config& c, ts_output output) {
  // open_core runs before the output is stored, and the output is kept even if it fails; exactly
  // one of the two outputs is set afterwards.
  int result = open_core(c);
  chain_output_ = std::move(output);
  packets_output_ = nullptr;
  return result;
}

int ts_mux::open(const ts_mux_config& c, ts_packets_output output) {
  // Same as the chain variant, but packets are handed on as raw 188-byte runs.
  int result = open_core(c);
  chain_output_ = nullptr;
  packets_output_ = std::move(output);
  return result;
}

int ts_mux::open_core(const ts_mux_config& c) {
  close();
  // Every table is generated through this handle, so -2 is returned when it cannot be created.
  dvbpsi_.reset(dvbpsi_new(&dvbpsi_message, DVBPSI_MSG_ERROR));
  if (!dvbpsi_) return -2;

  // The pid map lists PIDs; each 0 starts the next program, and every other number assigns its
  // 13-bit PID to the current program. Example: "0x100,0x101,0,0x200" gives (256,0), (257,0),
  // (512,1) and 2 programs.
  int programs = 1;
  pid_map_.clear();
  for (long v : numbers_of(c.pid_map)) {
    if (v == 0) {
      if (programs >= max_programs) {
        printf("Number of PMTs > %d\n", max_programs);
        continue;
      }
      ++programs;
    } else if (static_cast<int>(pid_map_.size()) >= max_mapped_pids) {
      printf("Number of pids in PMT > %d\n", max_mapped_pids + 1);
    } else {
      pid_map_.emplace_back(static_cast<int>(v & ts_null_pid), programs - 1);
    }
  }
  // Sorted so program_of can search it by PID.
  std::sort(pid_map_.begin(), pid_map_.end());

  // Table versions, and the ids not configured (negative), start from random values drawn with the
  // member seed.
  pat_version_ = static_cast<int>(nrand48(seed_) & 0x1F);
  tsid_ = c.tsid >= 0 ? (c.tsid & 0xFFFF) : static_cast<int>(nrand48(seed_) & 0xFFFF);
  network_id_ = c.network_id >= 0 ? (c.network_id & 0xFFFF) : static_cast<int>(nrand48(seed_) & 0xFFFF);
  pmt_version_ = static_cast<int>(nrand48(seed_) & 0x1F);
  // SDT on PID 17 and PAT on PID 0, both with continuity counters starting at 0.
  sdt_ = psi_state{sdt_pid, 0};
  pat_ = psi_state{0, 0};

  services_.clear();
  // Comma-separated list read as provider, name pairs, one pair per program in order, up to 128
  // entries. Example: "P1,N1,P2" gives program 0 provider P1 and name N1, and program 1 provider
  // P2 with an empty name.
  if (!c.services.empty()) {
    size_t start = 0;
    while (static_cast<int>(services_.size()) < max_services) {
      size_t comma = c.services.find(',', start);
      services_.push_back(c.services.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  program_numbers_.clear();
  // Configured program numbers, 16 bits each. If they outnumber the programs from the pid map, the
  // program count grows. Programs without one get i + 1. Example: 3 programs and "10" give 10, 2,
  // 3.
  for (long v : numbers_of(c.program_numbers)) {
    if (static_cast<int>(program_numbers_.size()) >= max_programs) {
      printf("Number of PMTs > maximum (%d)\n", max_programs);
      break;
    }
    program_numbers_.push_back(static_cast<int>(v & 0xFFFF));
  }
  if (!program_numbers_.empty()) programs = std::max<int>(programs, static_cast<int>(program_numbers_.size()));
  for (int i = static_cast<int>(program_numbers_.size()); i < programs; ++i) program_numbers_.push_back(i + 1);

  // PMTs take consecutive PIDs from first_pmt. The whole range must be usable and must not hit the
  // SDT PID, or the default is used instead.
  int first_pmt = c.pmt_pid != 0 ? c.pmt_pid : ts_default_pmt_pid;
  if (first_pmt < ts_pid_first_free || first_pmt + programs - 1 > ts_pid_last_usable || first_pmt == sdt_pid) {
    printf("unusable PMT PID %d, using %d\n", c.pmt_pid, ts_default_pmt_pid);
    first_pmt = ts_default_pmt_pid;
  }
  pmt_pids_.clear();
  pmt_.clear();
  for (int i = 0; i < programs; ++i) {
    pmt_pids_.push_back(first_pmt + i);
    pmt_.push_back(psi_state{first_pmt + i, 0});
  }
  // allocate_pid first tries first_free_pid_ + 1. Example: PMTs at P and P+1 give first_free_pid_
  // = P+2, and the first allocated PID is P+3.
  first_free_pid_ = pmt_pids_.back() + 1;
  // 0 means none configured. An out-of-range PID, or one that collides with a PMT, also becomes 0,
  // so choose_pid allocates instead.
  auto configured = [this](int pid, const char* what) {
    if (pid == 0) return 0;
    if (pid < ts_pid_first_free || pid > ts_pid_last_usable ||
        std::find(pmt_pids_.begin(), pmt_pids_.end(), pid) != pmt_pids_.end()) {
      printf("unusable %s PID %d, allocating one\n", what, pid);
      return 0;
    }
    return pid;
  };
  pid_video_ = configured(c.pid_video, "video");
  pid_audio_ = configured(c.pid_audio, "audio");
  pid_spu_ = configured(c.pid_spu, "subtitle");
  // Moves the allocation start past configured PIDs that lie above it, so allocation begins beyond
  // them.
  for (int pid : {pid_video_, pid_audio_, pid_spu_})
    if (pid != 0 && pid >= first_free_pid_ && pid < ts_pid_last_usable) first_free_pid_ = pid + 1;
  es_id_pid_ = c.es_id_pid;
  keep_audio_frames_ = c.keep_audio_frames;
  use_key_frames_ = c.use_key_frames;
  mpeg4_streams_ = 0;
  pcr_pid_ = ts_null_pid;

  // Shaping is the window length in µs. The PCR delay must be positive and shorter than the
  // window. dts_delay is subtracted from every PCR in schedule, so the clock runs that far behind
  // the dates.
  shaping_ = c.shaping_ms * 1000;
  if (shaping_ <= 0) {
    printf("invalid shaping (%" PRId64 "ms) resetting to 200ms\n", c.shaping_ms);
    shaping_ = 200000;
  }
  pcr_delay_ = c.pcr_ms * 1000;
  if (pcr_delay_ <= 0 || pcr_delay_ >= shaping_) {
    printf("invalid pcr delay (%" PRId64 "ms) resetting to 70ms\n", c.pcr_ms);
    pcr_delay_ = 70000;
  }
  dts_delay_ = c.dts_delay_ms * 1000;
  printf("shaping=%" PRId64 " pcr=%" PRId64 " dts_delay=%" PRId64 "\n", shaping_, pcr_delay_, dts_delay_);
  last_pcr_ = 0;
  pcr_written_ = false;
  open_ = true;
  return 0;
}

int ts_mux::pcr_pid() const { return pcr_pid_; }

// A PID is usable when it is in the free range, is no PMT PID and is carried by no registered
// input.
bool ts_mux::pid_usable(int pid) const {
  if (pid < ts_pid_first_free || pid > ts_pid_last_usable) return false;
  if (std::find(pmt_pids_.begin(), pmt_pids_.end(), pid) != pmt_pids_.end()) return false;
  for (const ts_input* in : inputs_)
    if (in->stream && in->stream->pid == pid) return false;
  return true;
}

// Circular scan that starts after first_free_pid_ and wraps to ts_pid_first_free. It makes at most
// ts_pid_last_usable + 1 tries and returns -1 when no PID is usable. The PID found becomes the
// next search start.
int ts_mux::allocate_pid() {
  int pid = first_free_pid_;
  for (int tries = 0; tries <= ts_pid_last_usable; ++tries) {
    pid = pid + 1 > ts_pid_last_usable ? ts_pid_first_free : pid + 1;
    if (pid_usable(pid)) {
      first_free_pid_ = pid;
      return pid;
    }
  }
  return -1;
}

int ts_mux::choose_pid(const es_format_t& f) {
  // In ES-id mode the PID is the ES id masked to 13 bits, with no fallback when it is taken.
  if (es_id_pid_) {
    int pid = f.id & ts_null_pid;
    if (!pid_usable(pid)) {
      printf("unusable PID %d from ES id %d\n", pid, f.id);
      return -1;
    }
    return pid;
  }
  // Each configured category PID serves one input only: it is cleared when first used, so a second
  // input of that category gets an allocated PID. A configured PID that is already in use also
  // falls back to allocation.
  int* fixed = f.category == es_video ? &pid_video_ : f.category == es_audio ? &pid_audio_
             : f.category == es_subtitle ? &pid_spu_ : nullptr;
  if (fixed && *fixed != 0) {
    int pid = *fixed;
    *fixed = 0;
    if (pid_usable(pid)) return pid;
    printf("PID %d already in use, allocating one\n", pid);
  }
  return allocate_pid();
}

// Fills the stream from its codec row and the input format; s.pid must already be set, since the
// ES id copies it.
int ts_mux::fill_stream(ts_stream& s, const es_format_t& f) {
  const codec_row* row = find_codec(f.codec);
  if (!row) return -1;
  s.category = f.category != es_unknown ? f.category : row->category;
  s.codec = f.codec;
  s.stream_type = row->stream_type;
  // MPEG audio below 32 kHz uses stream type 0x04 instead of 0x03.
  if (f.codec == fourcc("mpga") && f.sample_rate > 0 && f.sample_rate < 32000) s.stream_type = 0x04;
  s.stream_id = row->stream_id;
  s.es_id = row->es_id ? s.pid : 0;
  // Private 0xA0 streams keep their code and picture size for the 0xA0 descriptor.
  if (s.stream_type == 0xA0) {
    s.private_codec = f.codec;
    s.width = f.width;
    s.height = f.height;
  }
  if (f.codec == fourcc("subt")) {
    s.dsi.assign(subt_description, subt_description + sizeof subt_description);
  } else {
    s.dsi = f.extra;
  }
  // mp4a is sent as ADTS frames, so its config must map to ADTS fields, or the input is refused.
  if (f.codec == fourcc("mp4a")) {
    if (!adts_fields(s.dsi, s.adts)) {
      printf("AAC config cannot be carried as ADTS, input refused\n");
      return -1;
    }
    s.adts_ready = true;
  }
  // Only codes that iso639_lookup knows are kept, stored as the 3-letter ISO 639-2/T code plus a
  // NUL.
  for (const std::string& lang : f.languages) {
    printf("    - lang=%3.3s\n", lang.c_str());
    const iso639_lang* l = iso639_lookup(lang);
    if (!l) continue;
    std::array<char, 4> code{};
    memcpy(code.data(), l->iso639_2t, 3);
    s.languages.push_back(code);
  }
  return 0;
}

int ts_mux::add_stream(ts_input& input) {
  // Refused when the mux is closed or the input is already attached.
  if (!open_ || input.stream) return -1;
  auto s = std::make_unique<ts_stream>();
  if (!find_codec(input.format.codec)) {
    printf("unsupported codec %4.4s\n", fourcc_text(input.format.codec).c_str());
    return -1;
  }
  // choose_pid can consume a fixed PID and move the allocation start, so both are saved and
  // restored whenever the input is refused.
  int first_free = first_free_pid_;
  int fixed[3] = {pid_video_, pid_audio_, pid_spu_};
  s->pid = choose_pid(input.format);
  if (s->pid < 0 || fill_stream(*s, input.format) != 0) {
    first_free_pid_ = first_free;
    pid_video_ = fixed[0], pid_audio_ = fixed[1], pid_spu_ = fixed[2];
    return -1;
  }
  if (find_codec(s->codec)->es_id) s->es_id = s->pid;
  // The PMTs are planned with the candidate included, so an input that would push any program past
  // one section is refused before anything is committed.
  for (const program_plan& plan : plan_programs(s.get())) {
    if (section_length(plan) > ts_pmt_section_max) {
      printf("PMT would exceed one section with pid=%d, input refused\n", s->pid);
      first_free_pid_ = first_free;
      pid_video_ = fixed[0], pid_audio_ = fixed[1], pid_spu_ = fixed[2];
      return -1;
    }
  }
  printf("adding input codec=%4.4s pid=%d\n", fourcc_text(input.format.codec).c_str(), s->pid);
  if (s->stream_id == 0xFA || s->stream_id == 0xFB || s->stream_id == 0xFE) ++mpeg4_streams_;
  else if (find_codec(s->codec)->es_id) ++mpeg4_streams_;
  input.stream = std::move(s);
  inputs_.push_back(&input);
  // The PMT version is a 5-bit field, so it wraps at 32; it changes on every add and remove.
  pmt_version_ = (pmt_version_ + 1) % 32;
  select_pcr();
  return 0;
}

int ts_mux::del_stream(ts_input& input) {
  // Removing an input that is not registered does nothing and still returns 0.
  auto it = std::find(inputs_.begin(), inputs_.end(), &input);
  if (it == inputs_.end()) return 0;
  ts_stream& s = *input.stream;
  printf("removing input pid=%d\n", s.pid);
  if (find_codec(s.codec)->es_id) --mpeg4_streams_;
  // Queued PES data is dropped; the input's FIFO is left as it is.
  reset_pes(s);
  inputs_.erase(it);
  input.stream.reset();
  // Cleared so select_pcr cannot keep the removed input as the PCR carrier.
  if (pcr_input_ == &input) pcr_input_ = nullptr;
  pmt_version_ = (pmt_version_ + 1) % 32;
  select_pcr();
  return 0;
}

// A video input carries the PCR; else the first non-subtitle input; else none.
void ts_mux::select_pcr() {
  // Without video, the current PCR input is kept, so the PCR PID does not move each time an input
  // is added.
  ts_input* chosen = nullptr;
  for (ts_input* in : inputs_)
    if (in->stream->category == es_video) {
      chosen = in;
      break;
    }
  if (!chosen && pcr_input_) chosen = pcr_input_;
  if (!chosen)
    for (ts_input* in : inputs_)
      if (in->stream->category != es_subtitle) {
        chosen = in;
        break;
      }
  int pid = chosen ? chosen->stream->pid : ts_null_pid;
  pcr_input_ = chosen;
  if (pid != pcr_pid_) {
    pcr_pid_ = pid;
    // -1 makes schedule take the continuity of PCR-only packets from the new PID's own packets.
    last_pcr_continuity_ = -1;
    printf("new PCR PID is %d\n", pcr_pid_);
  }
}

int ts_mux::program_of(int pid) const {
  // Searching for (pid, -1) lands on the first entry for that PID, since program indexes are never
  // negative. An unmapped PID belongs to program 0.
  auto it = std::lower_bound(pid_map_.begin(), pid_map_.end(), std::make_pair(pid, -1));
  if (it != pid_map_.end() && it->first == pid) return it->second;
  return 0;
}

// Builds an MPEG-4 IOD descriptor: tag 0x1D, scope 0x11 and label 0x01, wrapping an
// InitialObjectDescriptor (tag 0x02). That descriptor holds 5 profile-level bytes and one ES
// descriptor (tag 0x03) per stream with stream id 0xFA, 0xFB or 0xFE; in the codec table only subt
// has such an id.
ts_mux::descriptor ts_mux::initial_object_descriptor(const std::vector<const ts_stream*>& streams) const {
  std::vector<uint8_t> iod;
  put16(iod, (1 << 6) | 0x0F);  // OD id 1, no URL, no inline profiles, reserved bits
  for (uint8_t level : {0xFF, 0xFF, 0xFE, 0xFE, 0xFF}) iod.push_back(level);
  for (const ts_stream* s : streams) {
    if (s->stream_id != 0xFA && s->stream_id != 0xFB && s->stream_id != 0xFE) continue;
    int object_type = s->stream_type == 0x10 ? 0x20 : s->stream_type == 0x1B ? 0x21
                    : (s->stream_type == 0x0F || s->stream_type == 0x11) ? 0x40
                    : s->codec == fourcc("subt") ? 0x0B : 0;
    if (object_type == 0) printf("Unsupported stream_type => broken IOD\n");
    int kind = s->category == es_video ? 0x04 : s->category == es_audio ? 0x05 : 0x0D;
    // DecoderConfig: object type, then stream type << 2 with the reserved bit set, then 11 zero
    // bytes for buffer size and bit rates. The decoder-specific info is added only when the stream
    // has config bytes.
    std::vector<uint8_t> config = {static_cast<uint8_t>(object_type), static_cast<uint8_t>(kind << 2 | 1),
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (!s->dsi.empty()) put_mp4_descriptor(config, 0x05, s->dsi);
    std::vector<uint8_t> es;
    // ES descriptor: 16-bit ES id and flags byte 0x1F, then DecoderConfig (0x04) and SLConfig
    // (0x06) with predefined value 2.
    put16(es, s->es_id);
    es.push_back(0x1F);
    put_mp4_descriptor(es, 0x04, config);
    put_mp4_descriptor(es, 0x06, {0x02});
    put_mp4_descriptor(iod, 0x03, es);
  }
  descriptor d{0x1D, {0x11, 0x01}};
  put_mp4_descriptor(d.data, 0x02, iod);
  // Cut to what a descriptor's one-byte length allows.
  if (d.data.size() > descriptor_max) d.data.resize(descriptor_max);
  return d;
}

void ts_mux::add_descriptors(const ts_stream& s, std::vector<descriptor>& out) const {
  // Every descriptor's data is cut to 255 bytes so its length byte holds it.
  auto add = [&out](uint8_t tag, std::vector<uint8_t> data) {
    if (data.size() > descriptor_max) data.resize(descriptor_max);
    out.push_back(descriptor{tag, std::move(data)});
  };
  if (s.stream_id == 0xFA || s.stream_id == 0xFB) {
    std::vector<uint8_t> id;
    put16(id, s.es_id);
    add(0x1F, id);
  }
  // Private-codec descriptor: codec code, width, height, 16-bit extra length, extra bytes.
  if (s.stream_type == 0xA0) {
    std::vector<uint8_t> d;
    for (int shift : {24, 16, 8, 0}) d.push_back(static_cast<uint8_t>(s.private_codec >> shift));
    put16(d, s.width);
    put16(d, s.height);
    // Cut to fit the descriptor's one length byte.
    size_t room = std::min(private_extra_max, descriptor_max - d.size() - 2);
    size_t n = std::min(s.dsi.size(), room);
    put16(d, static_cast<int>(n));
    d.insert(d.end(), s.dsi.begin(), s.dsi.begin() + static_cast<long>(n));
    add(0xA0, d);
  }
  // Registration descriptors (0x05) name the format for AC-3, Dirac and DTS; E-AC-3 gets an
  // enhanced AC-3 descriptor with no flags set.
  if (s.stream_type == 0x81) add(0x05, {'A', 'C', '-', '3'});
  if (s.codec == fourcc("drac")) add(0x05, {'d', 'r', 'a', 'c'});
  if (s.codec == fourcc("dts ")) add(0x05, {'D', 'T', 'S', '2'});
  if (s.codec == fourcc("eac3")) add(0x7A, {0x00});
  if (s.codec == fourcc("telx") && !s.dsi.empty()) add(0x56, s.dsi);
  if (s.codec == fourcc("dvbs")) {
    if (!s.dsi.empty()) {
      add(0x59, s.dsi);
    } else {
      std::vector<uint8_t> d;
      const char* lang = s.languages.empty() ? "und" : s.languages[0].data();
      d.insert(d.end(), lang, lang + 3);
      d.push_back(0x10);
      put16(d, 1);
      put16(d, 1);
      add(0x59, d);
    }
  }
  // ISO 639 language descriptor: 4 bytes per language (code, then audio type 0), so at most 63
  // languages fit in 255 bytes.
  if (!s.languages.empty()) {
    std::vector<uint8_t> d;
    for (const auto& l : s.languages) {
      if (d.size() + 4 > descriptor_max) break;
      d.insert(d.end(), l.data(), l.data() + 3);
      d.push_back(0);
    }
    add(0x0A, d);
  }
}

// One plan per PMT, built from all registered inputs plus the optional candidate. Every program
// gets the IOD as soon as any stream's codec has an ES id.
std::vector<ts_mux::program_plan> ts_mux::plan_programs(const ts_stream* candidate) const {
  std::vector<const ts_stream*> streams;
  for (const ts_input* in : inputs_) streams.push_back(in->stream.get());
  if (candidate) streams.push_back(candidate);
  std::vector<program_plan> plans(pmt_pids_.size());
  bool mpeg4 = false;
  for (const ts_stream* s : streams) mpeg4 = mpeg4 || find_codec(s->codec)->es_id;
  if (mpeg4)
    for (auto& plan : plans) plan.descriptors.push_back(initial_object_descriptor(streams));
  for (const ts_stream* s : streams) {
    int program = program_of(s->pid);
    if (program >= static_cast<int>(plans.size())) program = 0;
    es_plan es{s->stream_type, s->pid, {}};
    add_descriptors(*s, es.descriptors);
    plans[static_cast<size_t>(program)].streams.push_back(std::move(es));
  }
  return plans;
}

int ts_mux::section_length(const program_plan& plan) {
  // Counts the bytes after the section_length field: 9 fixed bytes and a 4-byte CRC, 2 + length
  // per descriptor, and 5 per elementary stream. Example: one stream with one language gives 13 +
  // 5 + 6 = 24.
  int n = 9 + 4;  // after section_length: fixed fields and CRC
  for (const auto& d : plan.descriptors) n += 2 + static_cast<int>(d.data.size());
  for (const auto& es : plan.streams) {
    n += 5;
    for (const auto& d : es.descriptors) n += 2 + static_cast<int>(d.data.size());
  }
  return n;
}

std::vector<std::vector<uint8_t>> ts_mux::pat_sections() {
  // The PAT maps each program number to its PMT PID, at most 253 programs per section.
  dvbpsi_pat_t pat;
  dvbpsi_pat_init(&pat, static_cast<uint16_t>(tsid_), static_cast<uint8_t>(pat_version_), true);
  for (size_t i = 0; i < pmt_pids_.size(); ++i)
    dvbpsi_pat_program_add(&pat, static_cast<uint16_t>(program_numbers_[i]), static_cast<uint16_t>(pmt_pids_[i]));
  auto out = take_sections(dvbpsi_pat_sections_generate(dvbpsi_.get(), &pat, 253));
  dvbpsi_pat_empty(&pat);
  return out;
}

std::vector<std::vector<uint8_t>> ts_mux::pmt_sections(int program) {
  // The plan is rebuilt from the current inputs on each call. The PCR PID is pcr_pid_, which is
  // the null PID while no input carries the clock.
  std::vector<program_plan> plans = plan_programs(nullptr);
  const program_plan& plan = plans[static_cast<size_t>(program)];
  dvbpsi_pmt_t pmt;
  dvbpsi_pmt_init(&pmt, static_cast<uint16_t>(program_numbers_[static_cast<size_t>(program)]),
                  static_cast<uint8_t>(pmt_version_), true, static_cast<uint16_t>(pcr_pid_));
  for (const auto& d : plan.descriptors)
    dvbpsi_pmt_descriptor_add(&pmt, d.tag, static_cast<uint8_t>(d.data.size()), const_cast<uint8_t*>(d.data.data()));
  for (const auto& es : plan.streams) {
    dvbpsi_pmt_es_t* e = dvbpsi_pmt_es_add(&pmt, static_cast<uint8_t>(es.type), static_cast<uint16_t>(es.pid));
    if (!e) continue;
    for (const auto& d : es.descriptors)
      dvbpsi_pmt_es_descriptor_add(e, d.tag, static_cast<uint8_t>(d.data.size()), const_cast<uint8_t*>(d.data.data()));
  }
  auto out = take_sections(dvbpsi_pmt_sections_generate(dvbpsi_.get(), &pmt));
  dvbpsi_pmt_empty(&pmt);
  return out;
}

std::vector<std::vector<uint8_t>> ts_mux::sdt_sections() {
  dvbpsi_sdt_t sdt;
  // Table id 0x42 describes this transport stream; it always uses version 1.
  dvbpsi_sdt_init(&sdt, 0x42, static_cast<uint16_t>(tsid_), 1, true, static_cast<uint16_t>(network_id_));
  for (size_t i = 0; i < program_numbers_.size(); ++i) {
    dvbpsi_sdt_service_t* service =
        dvbpsi_sdt_service_add(&sdt, static_cast<uint16_t>(program_numbers_[i]), false, false, 4, false);
    if (!service) continue;
    std::string provider = 2 * i < services_.size() ? services_[2 * i] : "";
    std::string name = 2 * i + 1 < services_.size() ? services_[2 * i + 1] : "";
    // type, two lengths and both names share the one length byte.
    if (provider.size() > descriptor_max - 3) provider.resize(descriptor_max - 3);
    if (name.size() > descriptor_max - 3 - provider.size()) name.resize(descriptor_max - 3 - provider.size());
    std::vector<uint8_t> d = {0x01, static_cast<uint8_t>(provider.size())};
    d.insert(d.end(), provider.begin(), provider.end());
    d.push_back(static_cast<uint8_t>(name.size()));
    d.insert(d.end(), name.begin(), name.end());
    dvbpsi_sdt_service_descriptor_add(service, 0x48, static_cast<uint8_t>(d.size()), d.data());
  }
  auto out = take_sections(dvbpsi_sdt_sections_generate(dvbpsi_.get(), &sdt));
  dvbpsi_sdt_empty(&sdt);
  return out;
}

// Each section gets a 0 pointer field and is split into 184-byte payloads. Only its first packet
// has payload_unit_start. A short last packet is padded with adaptation-field stuffing placed
// before the payload. Example: a 30-byte section gives 31 bytes, one packet, and adaptation length
// 152. On memory failure the table stops part-way.
void ts_mux::append_sections(std::vector<std::vector<uint8_t>> sections, psi_state& psi) {
  for (const auto& section : sections) {
    std::vector<uint8_t> data;
    data.reserve(section.size() + 1);
    data.push_back(0);  // pointer field
    data.insert(data.end(), section.begin(), section.end());
    for (size_t done = 0; done < data.size();) {
      uint8_t* p = new_packet(0);
      if (!p) return;
      size_t payload = std::min<size_t>(184, data.size() - done);
      p[0] = 0x47;
      p[1] = static_cast<uint8_t>((done == 0 ? 0x40 : 0) | (psi.pid >> 8));
      p[2] = static_cast<uint8_t>(psi.pid);
      // The continuity counter is per table PID and wraps at 16.
      p[3] = static_cast<uint8_t>((payload < 184 ? 0x30 : 0x10) | psi.continuity);
      psi.continuity = (psi.continuity + 1) & 0x0F;
      if (payload < 184) {
        size_t stuffing = 184 - payload;
        p[4] = static_cast<uint8_t>(stuffing - 1);
        if (stuffing > 1) {
          p[5] = 0;
          memset(p + 6, 0xFF, stuffing - 2);
        }
      }
      memcpy(p + ts_packet_size - payload, data.data() + done, payload);
      done += payload;
    }
  }
}

void ts_mux::append_tables() {
  // Only the first packet of the run is flagged as header, and only if any packet was written.
  const size_t first = window_count_;
  append_sections(pat_sections(), pat_);
  for (size_t i = 0; i < pmt_.size(); ++i) append_sections(pmt_sections(static_cast<int>(i)), pmt_[i]);
  if (!services_.empty()) append_sections(sdt_sections(), sdt_);
  if (window_count_ > first) window_flags_[first] |= block_flag_header;
}

// Drops the queued PES data and its counters; the continuity counter and the discontinuity flag
// are kept.
void ts_mux::reset_pes(ts_stream& s) {
  block_ChainRelease(s.pes_first);
  s.pes_first = nullptr;
  s.pes_count = 0;
  s.pes_bytes = 0;
  s.pes_dts = 0;
  s.pes_length = 0;
  s.pes_used = 0;
  s.key_frame = false;
}

void ts_mux::append_pes(ts_stream& s, block_t* chain, int64_t duration) {
  // The first chain in an empty queue sets the queue's start date. The whole chain adds one
  // access-unit duration to pes_length.
  if (!s.pes_first) {
    s.pes_dts = chain->i_dts;
    s.pes_used = 0;
  }
  for (block_t* b = chain; b; b = b->p_next) {
    ++s.pes_count;
    s.pes_bytes += b->i_buffer;
  }
  block_ChainAppend(&s.pes_first, chain);
  s.pes_length += duration;
}

block_t* ts_mux::add_adts(block_t* b, const ts_stream& s) {
  // Frames too large for the 13-bit ADTS length are dropped. The null result is treated by
  // take_block as a consumed block.
  if (b->i_buffer > adts_payload_max) {
    printf("AAC frame of %zu bytes too large for ADTS, dropped\n", b->i_buffer);
    block_Release(b);
    return nullptr;
  }
  size_t payload = b->i_buffer;
  // Makes room for 7 header bytes in front of the payload.
  b = block_Realloc(b, 7, payload);
  if (b) write_adts_header(b->p_buffer, s.adts, payload);
  return b;
}

block_t* ts_mux::prepare_subtitle(block_t* b, const ts_stream& s, pes_params& params) {
  // 3GPP text samples need a 16-bit length prefix. One trailing NUL is dropped first. Text that
  // ends up empty becomes a one-space sample lasting 1 ms. Longer text is cut to 65535 bytes.
  if (s.codec == fourcc("subt")) {
    size_t n = b->i_buffer;
    if (n > 0 && b->p_buffer[n - 1] == 0) --n;
    if (n == 0) {
      b = block_Realloc(b, 0, 3);
      if (!b) return nullptr;
      b->p_buffer[0] = 0;
      b->p_buffer[1] = 1;
      b->p_buffer[2] = ' ';
      b->i_length = default_duration;
      return b;
    }
    n = std::min<size_t>(n, 0xFFFF);
    b = block_Realloc(b, 2, n);
    if (b) {
      b->p_buffer[0] = static_cast<uint8_t>(n >> 8);
      b->p_buffer[1] = static_cast<uint8_t>(n);
    }
  } else if (s.codec == fourcc("telx")) {
    // Teletext asks for 0x24 optional PES header bytes and alignment; DVB subtitles ask for
    // alignment only.
    params.header_size = 0x24;
    params.data_alignment = true;
  } else if (s.codec == fourcc("dvbs")) {
    params.data_alignment = true;
  }
  return b;
}

// An input that has no more to give holds the gathering back, unless the
// PCR input has waited long enough (its own FIFO spans over 1.8 s, near the
// front end's 2 s cap): a stalled audio input must not stop the video.
bool ts_mux::holds_back(const ts_input& input) const {
  // Subtitle inputs never hold the gathering back. With no PCR input, or for the PCR input itself,
  // waiting is always required.
  if (input.stream->category == es_subtitle) return false;
  if (!pcr_input_ || &input == pcr_input_) return true;
  const block_t* first = pcr_input_->fifo.show();
  const block_t* last = first;
  for (; last && last->p_next; last = last->p_next) {
  }
  // Walks to the last block in the PCR FIFO; the input holds back unless that FIFO spans more than
  // 1.8 s of dts.
  return !(first && last->i_dts - first->i_dts > 1800000);
}

bool ts_mux::take_block(ts_input& in, int64_t& window) {
  ts_stream& s = *in.stream;
  ts_stream& pcr = *pcr_input_->stream;
  // Only the first block decides the discontinuity flag, which the first PCR then carries.
  block_t* b = in.fifo.get();
  if (!s.first_block_seen) {
    s.first_block_seen = true;
    s.discontinuity = (b->i_flags & block_flag_discontinuity) != 0;
  }
  if (b->i_pts <= 0) b->i_pts = b->i_dts;

  // Duration is the gap to the next block's dts. Example: dts 1,000,000 then 1,040,000 gives
  // 40,000 µs. The last block, and subtitles other than subt, get 1 ms; subt keeps its own length.
  const block_t* next = in.fifo.show();
  int64_t duration = b->i_length;
  if (next && s.category != es_subtitle) duration = next->i_dts - b->i_dts;
  else if (s.codec != fourcc("subt")) duration = default_duration;
  if ((s.category == es_video || s.category == es_audio) && (duration < 0 || duration > duration_limit))
    duration = default_duration;
  b->i_length = duration;

  // A jump either way drops this block and both queues. Checking the PCR queue too keeps this
  // input from pulling away from the clock. The false result is ignored by gather.
  const bool beyond = (s.pes_count && b->i_dts > s.pes_dts + s.pes_length + jump_limit) ||
                      (pcr.pes_count && b->i_dts > pcr.pes_dts + pcr.pes_length + jump_limit);
  if (beyond || (s.pes_count && b->i_dts < s.pes_dts)) {
    printf("time stamp jump on pid=%d, restarting\n", s.pid);
    block_Release(b);
    reset_pes(s);
    reset_pes(pcr);
    return false;
  }

  if (s.codec == fourcc("mp4a") && s.adts_ready) {
    b = add_adts(b, s);
    if (!b) return true;
  }
  pes_params params;
  params.stream_id = s.stream_id;
  params.video = s.category == es_video;
  params.codec = s.codec;
  params.extra = &s.dsi;
  // Video PES size is unbounded; 0 means the 65500-byte default for everything else.
  params.max_pes_size = params.video ? INT32_MAX : 0;
  if (s.category == es_subtitle) {
    b = prepare_subtitle(b, s, params);
    if (!b) return true;
    duration = b->i_length;
  }
  if (s.codec == fourcc("drac")) {
    params.data_alignment = true;
    params.max_pes_size = INT32_MAX;
  }
  // Read before EStoPES, which consumes the block.
  const bool key = (b->i_flags & block_flag_type_i) != 0;
  block_t* chain = EStoPES(b, params);
  if (!chain) return true;
  append_pes(s, chain, duration);
  // A key frame on the PCR input cuts the window at the current queue length. key_frame makes the
  // next mux pass use that length as its window instead of the shaping time.
  if (use_key_frames_ && &in == pcr_input_ && key && s.pes_length > key_frame_stretch) {
    window = s.pes_length;
    s.key_frame = true;
  }
  return true;
}

bool ts_mux::gather(int64_t& window, bool flush) {
  // The PCR input is filled first in each pass, so the others can be compared against its queue
  // end.
  ts_stream& pcr = *pcr_input_->stream;
  order_.clear();
  order_.push_back(pcr_input_);
  for (ts_input* in : inputs_)
    if (in != pcr_input_) order_.push_back(in);
  // Passes repeat until none takes a block. The PCR input fills until its queue covers the window;
  // other inputs fill until their queue ends no earlier than the PCR input's.
  for (;;) {
    bool satisfied = true;
    for (ts_input* in : order_) {
      ts_stream& s = *in->stream;
      if (in == pcr_input_) {
        if (s.pes_length >= window) continue;
      } else if (s.pes_count && s.pes_dts + s.pes_length >= pcr.pes_dts + pcr.pes_length) {
        continue;
      }
      // Non-subtitle inputs need two blocks so the first one's duration is known, unless flushing.
      // An input short of blocks is skipped when flushing or when holds_back allows; otherwise
      // false is returned to wait for more data. Example: audio with one block while the PCR FIFO
      // spans 1 s returns false.
      size_t depth = in->fifo.count();
      if (s.category == es_subtitle) {
        if (depth == 0) continue;
      } else if (depth == 0 || (depth == 1 && !flush)) {
        if (flush || !holds_back(*in)) continue;
        return false;
      }
      take_block(*in, window);
      satisfied = false;
    }
    if (satisfied) return true;
  }
}

// Sums ceil(bytes / 184) over queued PES blocks that start before window_end, prorating a block
// that runs past it.
int64_t ts_mux::estimate_packets(int64_t window_end, int64_t window) const {
  int64_t n = 0;
  for (const ts_input* in : inputs_) {
    const ts_stream& s = *in->stream;
    for (const block_t* b = s.pes_first; b; b = b->p_next) {
      if (b->i_dts >= window_end) break;
      size_t bytes = b == s.pes_first ? b->i_buffer - s.pes_used : b->i_buffer;
      int64_t packets = static_cast<int64_t>((bytes + 183) / 184);
      if (b->i_length > 0 && b->i_dts + b->i_length > window_end)
        packets = packets * (window_end - b->i_dts) / b->i_length;
      n += packets;
    }
  }
  // Each PCR adds 8 adaptation bytes out of 176. Example: a 200 ms window with a 70 ms delay gives
  // 22 bytes, which is 1 packet. Then one PAT and one packet per PMT. The result is at least 1
  // because the main loop divides by it.
  n += (8 * window / pcr_delay_ + 175) / 176;
  n += 1 + static_cast<int64_t>(pmt_pids_.size());
  return std::max<int64_t>(n, 1);
}

namespace {

// length x used / size, truncated, as the double expression gives it. When
// length < 2^27 and size < 2^26 the product is below 2^53, so the double
// quotient is the exact one rounded and truncates to the integer quotient;
// that one comes from a multiplication by a reciprocal rounded up (exact
// while product x rounding error < 2^shift, here 2^53 x size).
int64_t time_share(ts_stream& s, int64_t length, size_t used, size_t size) {
  // Negative or large operands fall back to the double expression.
  if (length < 0 || length >= (int64_t{1} << 27) || size >= (size_t{1} << 26))
    return static_cast<int64_t>(static_cast<double>(length) * used / size);
  // The reciprocal is cached per stream and recomputed only when the PES size changes. bits is the
  // bit length of size: 1000 gives 10 and shift 63. Since size is at least 2^(bits-1), magic is at
  // most 2^54 and fits in 64 bits.
  if (s.share_divisor != size) {
    int bits = 0;
    while ((size_t{1} << bits) <= size) ++bits;
    s.share_shift = 53 + bits;
    const unsigned __int128 one = 1;
    s.share_magic = static_cast<uint64_t>(((one << s.share_shift) + size - 1) / size);
    s.share_divisor = size;
  }
  const uint64_t product = static_cast<uint64_t>(length) * used;
  const auto share = static_cast<int64_t>((static_cast<unsigned __int128>(product) * s.share_magic) >> s.share_shift);
  assert(share == static_cast<int64_t>(static_cast<double>(length) * used / size));
  return share;
}

}  // namespace

void ts_mux::advance(ts_stream& s, size_t used) {
  // Consumes used bytes of the head PES. While bytes remain, the queue start moves forward in
  // proportion to the bytes sent, and pes_length shrinks by the same step, so the queue end stays
  // put. Example: dts 0, length 40,000, size 1000, and 184 bytes sent move the start to 7360.
  block_t* pes = s.pes_first;
  s.pes_used += used;
  if (s.pes_used < pes->i_buffer) {
    int64_t dts = pes->i_dts + time_share(s, pes->i_length, s.pes_used, pes->i_buffer);
    s.pes_length -= dts - s.pes_dts;
    s.pes_dts = dts;
    return;
  }
  s.pes_first = pes->p_next;
  pes->p_next = nullptr;
  --s.pes_count;
  s.pes_bytes -= pes->i_buffer;
  s.pes_used = 0;
  block_Release(pes);
  // With the queue empty, the start becomes the old end, so gather and the main loop still see
  // where this input stopped.
  if (!s.pes_first) {
    s.pes_dts += s.pes_length;
    s.pes_length = 0;
    return;
  }
  // The next PES restarts the queue at its own dts, and the length is summed again from the
  // remaining blocks.
  s.pes_dts = s.pes_first->i_dts;
  s.pes_length = 0;
  for (const block_t* b = s.pes_first; b; b = b->p_next) s.pes_length += b->i_length;
}

// Room for one more packet at the end of the window; null when memory is short.
uint8_t* ts_mux::new_packet(uint32_t flags) {
  // Grows by doubling, with at least 1024 packets; a pointer from an earlier call is invalid after
  // a growth.
  if (window_count_ == window_flags_.size()) {
    try {
      const size_t packets = std::max<size_t>(2 * window_count_, 1024);
      window_.resize(packets * ts_packet_size);
      window_flags_.resize(packets);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  window_flags_[window_count_] = flags;
  return window_.data() + ts_packet_size * window_count_++;
}

// Builds the stream's next packet straight into the window.
bool ts_mux::ts_packet(ts_stream& s, bool with_pcr) {
  // The key-frame flag goes only on the packet that starts a key-frame PES. The clock flag tells
  // schedule to fill in the PCR.
  block_t* pes = s.pes_first;
  const bool start = s.pes_used == 0;
  uint32_t flags = with_pcr ? block_flag_clock : 0;
  if (start && (pes->i_flags & block_flag_type_i) && !(pes->i_flags & block_flag_no_keyframe))
    flags |= block_flag_type_i;
  uint8_t* p = new_packet(flags);
  if (!p) return false;
  // A PCR takes 8 adaptation bytes (length, flags, 6 PCR bytes), leaving 176 for payload.
  const size_t room = with_pcr ? 176 : 184;
  const size_t payload = std::min(room, pes->i_buffer - s.pes_used);
  const bool adaptation = with_pcr || payload < 184;
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>((start ? 0x40 : 0) | (s.pid >> 8));
  p[2] = static_cast<uint8_t>(s.pid);
  p[3] = static_cast<uint8_t>((adaptation ? 0x30 : 0x10) | s.continuity);
  s.continuity = (s.continuity + 1) & 0x0F;
  // The PCR bytes stay zero until schedule writes them. The discontinuity indicator goes out once,
  // on the stream's first PCR.
  if (with_pcr) {
    size_t stuffing = 176 - payload;
    p[4] = static_cast<uint8_t>(7 + stuffing);
    p[5] = static_cast<uint8_t>(0x10 | (s.discontinuity ? 0x80 : 0));
    s.discontinuity = false;
    memset(p + 6, 0, 6);
    memset(p + 12, 0xFF, stuffing);
  } else if (adaptation) {
    size_t stuffing = 184 - payload;
    p[4] = static_cast<uint8_t>(stuffing - 1);
    if (stuffing > 1) {
      p[5] = 0;
      memset(p + 6, 0xFF, stuffing - 2);
    }
  }
  if (payload == 184) memcpy(p + 4, pes->p_buffer + s.pes_used, 184);  // the common case, of fixed size
  else memcpy(p + ts_packet_size - payload, pes->p_buffer + s.pes_used, payload);
  advance(s, payload);
  return true;
}

// An adaptation-only packet on the PCR PID whose field is all PCR; without a
// payload it repeats the continuity counter of the PID's packet before it.
void ts_mux::pcr_only_packet(int continuity, uint8_t* p) {
  // Adaptation field only (0x20), with length 183 filling the packet; the PCR bytes are left zero
  // for write_pcr_field.
  const ts_stream& s = *pcr_input_->stream;
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>(s.pid >> 8);
  p[2] = static_cast<uint8_t>(s.pid);
  p[3] = static_cast<uint8_t>(0x20 | (continuity & 0x0F));
  p[4] = 183;
  p[5] = 0x10;
  memset(p + 6, 0, 6);
  memset(p + 12, 0xFF, ts_packet_size - 12);
}

namespace {

void write_pcr_field(uint8_t* p, int64_t base) {
  // 33-bit base in bytes 6 to 10, then 6 reserved bits set and a 9-bit extension of 0. Callers
  // convert µs to 90 kHz with x 9 / 100, so 1,000,000 µs gives 90,000.
  uint64_t b = static_cast<uint64_t>(base) & 0x1FFFFFFFFULL;
  p[6] = static_cast<uint8_t>(b >> 25);
  p[7] = static_cast<uint8_t>(b >> 17);
  p[8] = static_cast<uint8_t>(b >> 9);
  p[9] = static_cast<uint8_t>(b >> 1);
  p[10] = static_cast<uint8_t>(((b & 1) << 7) | 0x7E);
  p[11] = 0;
}

// 13-bit PID from bytes 1 and 2.
int pid_of(const uint8_t* p) { return (p[1] & 0x1F) << 8 | p[2]; }

// a x i / b for i = 0, 1, 2, ... (b > 0), without a division a step while a >= 0.
class stepped_quotient {
 public:
  // For a >= 0, each step adds a / b and carries the remainder. Example: a = 10, b = 4 gives 2, 5,
  // 7, the floors of 10i/4. A negative a is divided directly.
  stepped_quotient(int64_t a, int64_t b) : a_(a), step_(a / b), step_remainder_(a % b), divisor_(b) {}
  int64_t value() const { return value_; }
  void next() {
    ++i_;
    if (a_ < 0) {
      value_ = a_ * i_ / divisor_;
      return;
    }
    value_ += step_;
    remainder_ += step_remainder_;
    if (remainder_ >= divisor_) {
      ++value_;
      remainder_ -= divisor_;
    }
  }

 private:
  int64_t a_, step_, step_remainder_, divisor_;
  int64_t i_ = 0, value_ = 0, remainder_ = 0;
};

}  // namespace

// Hands a run of finished packets on (the packet output).
void ts_mux::emit(uint8_t* packets, size_t count) {
  // Runs are handed on only to the packet output; empty runs are skipped.
  if (count && packets_output_) packets_output_(packets, count);
}

// Adds one dated packet to the window's chain (the chain output).
void ts_mux::emit_block(const uint8_t* packet, uint32_t flags, int64_t dts, int64_t length) {
  // Chain output only. A packet whose block cannot be allocated is left out of the chain.
  block_t* ts = block_Alloc(ts_packet_size);
  if (!ts) return;
  memcpy(ts->p_buffer, packet, ts_packet_size);
  ts->i_flags = flags;
  ts->i_dts = dts;
  ts->i_length = length;
  *chain_tail_ = ts;
  chain_tail_ = &ts->p_next;
}

// Dates the window's packets evenly over the span, keeps PCRs at most one
// PCR delay apart (adding PCR-only packets where the data leaves a gap),
// and hands them on.
void ts_mux::schedule(int64_t start, int64_t span) {
  const size_t n = window_count_;
  if (n == 0) return;
  // With no span, each packet lasts 1 µs. Packet i is dated start + span x i / n.
  if (span <= 0) span = static_cast<int64_t>(n);
  const int64_t count = static_cast<int64_t>(n);
  const int64_t length = span / count;
  // The chain is built only when no packet output is set.
  const bool chain = !packets_output_ && chain_output_;
  uint8_t* bytes = window_.data();
  size_t run = 0;  // first packet not handed on yet
  int64_t previous = std::min(last_date_, start);  // the date of the packet sent last
  stepped_quotient offset(span, count);  // span x i / n
  for (size_t i = 0; i < n;) {
    uint8_t* p = bytes + i * ts_packet_size;
    const int64_t time = start + offset.value();
    // A packet dated before the last PCR means the clock went back, so the gap is measured from
    // there.
    if (pcr_written_ && time < last_pcr_written_) last_pcr_written_ = time;  // the clock restarted
    // A gap over 1.25 PCR delays gets a PCR-only packet, dated one delay after the last PCR (or at
    // the previous packet, if later). Without advancing i, the loop repeats. Example: delay 70 ms
    // and a 200 ms gap insert PCRs at +70 and +140 ms.
    if (pcr_written_ && time - last_pcr_written_ > pcr_delay_ * 5 / 4) {
      int continuity = last_pcr_continuity_;
      if (continuity < 0) {  // none sent yet: the one before the next on the PID
        continuity = 0;
        for (size_t k = i; k < n; ++k) {
          const uint8_t* q = bytes + k * ts_packet_size;
          if (pid_of(q) == pcr_pid_ && (q[3] & 0x10)) {
            // One less than the next payload packet's counter, mod 16, so the payload-free packet
            // repeats the counter that comes before that packet.
            continuity = (q[3] + 15) & 0x0F;
            break;
          }
        }
      }
      uint8_t extra[ts_packet_size];
      pcr_only_packet(continuity, extra);
      int64_t at = std::max(previous, last_pcr_written_ + pcr_delay_);
      write_pcr_field(extra, (at - dts_delay_) * 9 / 100);
      last_pcr_written_ = at;
      // Packets up to i go out first, so the PCR-only packet lands in front of packet i.
      emit(bytes + run * ts_packet_size, i - run);
      emit(extra, 1);
      // Chain blocks are dated 1.5 shaping windows after the packet time.
      if (chain) emit_block(extra, block_flag_clock, at + 3 * shaping_ / 2, 0);
      run = i;
      continue;
    }
    if (window_flags_[i] & block_flag_clock) {
      write_pcr_field(p, (time - dts_delay_) * 9 / 100);
      last_pcr_written_ = time;
      pcr_written_ = true;
    }
    if (chain) emit_block(p, window_flags_[i], time + 3 * shaping_ / 2, length);
    // Kept as the counter a later PCR-only packet repeats.
    if (pid_of(p) == pcr_pid_) last_pcr_continuity_ = p[3] & 0x0F;
    previous = time;
    last_date_ = time;
    ++i;
    offset.next();
  }
  emit(bytes + run * ts_packet_size, n - run);
  if (chain && chain_) {
    block_t* out = chain_;
    chain_ = nullptr;
    chain_tail_ = &chain_;
    chain_output_(out);
  }
}

int ts_mux::mux(bool flush) {
  // -1 only when not opened.
  if (!open_) return -1;
  // With no PCR input nothing is multiplexed; 0 is returned.
  if (!pcr_input_) {
    for (ts_input* in : inputs_) in->fifo.empty();
    printf("waiting for PCR streams\n");
    return 0;
  }
  for (;;) {
    ts_stream& pcr = *pcr_input_->stream;
    // After a key-frame cut, the window is the PCR queue's length instead of the shaping time.
    int64_t window = pcr.key_frame ? pcr.pes_length : shaping_;
    if (!gather(window, flush)) return 0;
    int64_t start = pcr.pes_dts;
    // An empty PCR queue goes on only when flushing and another queue holds data; the window then
    // starts at the earliest such queue.
    if (!pcr.pes_count) {
      // Flushing what the other inputs hold after the PCR input's last frame.
      bool any = false;
      for (ts_input* in : inputs_) {
        ts_stream& s = *in->stream;
        if (s.pes_count && (!any || s.pes_dts < start)) start = s.pes_dts;
        any = any || s.pes_count;
      }
      if (!flush || !any) return 0;
    }
    const int64_t end = start + window;
    int64_t estimate = estimate_packets(end, window);
    window_count_ = 0;
    append_tables();
    bool tables_just_sent = true;
    // Estimated time of each packet in the window; used only to space PCRs on the PCR input.
    stepped_quotient position(window, estimate);  // window x position / estimate
    for (;; position.next()) {
      ts_stream* chosen = nullptr;
      for (ts_input* in : inputs_) {
        ts_stream& s = *in->stream;
        if (!s.pes_count) continue;
        // The queue whose head starts earliest sends next, keeping the inputs interleaved by dts.
        if (!chosen || s.pes_dts < chosen->pes_dts) chosen = &s;
      }
      // Stops when every queue is empty, or when the earliest head lies past the window end
      // (unless flushing).
      if (!chosen || (!flush && chosen->pes_dts > end)) break;
      bool with_pcr = false;
      if (chosen == &pcr) {
        int64_t at = start + position.value();
        // A PCR is due once a delay has passed since the last one, or when the estimate falls more
        // than a window behind it (the dates restarted).
        if (at >= last_pcr_ + pcr_delay_ || at + shaping_ < last_pcr_) {
          with_pcr = true;
          last_pcr_ = at;
        }
      }
      const bool key_start = chosen->pes_used == 0 && (chosen->pes_first->i_flags & block_flag_type_i) &&
                             !(chosen->pes_first->i_flags & block_flag_no_keyframe);
      // In key-frame mode the tables are repeated before every key-frame start, except right after
      // they were just written.
      if (use_key_frames_ && key_start && !tables_just_sent) append_tables();
      if (!ts_packet(*chosen, with_pcr)) break;
      tables_just_sent = false;
    }
    pcr.key_frame = false;
    // The window spans as far as the PCR queue advanced; it is 0 when the PCR queue is empty and
    // did not move past start.
    int64_t span = pcr.pes_count || pcr.pes_dts > start ? pcr.pes_dts - start : 0;
    schedule(start, span);
    // A flush keeps going until no queue or FIFO holds data.
    if (flush) {
      bool left = false;
      for (ts_input* in : inputs_) left = left || in->stream->pes_count || in->fifo.count();
      if (!left) return 0;
    }
  }
}
