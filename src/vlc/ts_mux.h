// The MPEG-TS multiplexer core: PES packetisation, 188-byte TS packets with
// continuity counters and adaptation fields, PCRs, PAT, PMT and SDT tables built
// with libdvbpsi, and a scheduler that spreads each window's packets evenly
// over time. One thread uses a context; nothing here locks.
#pragma once

#include "vlc/block.h"
#include "vlc/pes.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct dvbpsi_s;

enum es_category { es_unknown = 0, es_video = 1, es_audio = 2, es_subtitle = 3 };

struct es_format_t {
  int category = es_unknown;
  uint32_t codec = 0;  // fourcc("h264"), ...
  int id = -1;
  int width = 0;
  int height = 0;
  int sample_rate = 0;
  int channels = 0;
  std::vector<uint8_t> extra;           // parameter sets, AudioSpecificConfig, ...
  std::vector<std::string> languages;   // ISO 639 codes
};

constexpr int ts_null_pid = 0x1FFF;
constexpr int ts_pid_first_free = 0x20;
constexpr int ts_pid_last_usable = 0x1FFE;
constexpr int ts_default_pmt_pid = 66;
// Largest section_length of the one PMT section a program gets.
constexpr int ts_pmt_section_max = 1021;
// Largest ADTS frame payload (13-bit frame length less the header).
constexpr size_t adts_payload_max = 8191 - 7;

// Per-stream state of the multiplexer.
struct ts_stream {
  ts_stream() = default;
  ~ts_stream() { block_ChainRelease(pes_first); }
  ts_stream(const ts_stream&) = delete;
  ts_stream& operator=(const ts_stream&) = delete;

  int pid = 0;
  int category = es_unknown;
  uint32_t codec = 0;
  int stream_type = 0;
  int stream_id = 0;  // 0xFDxx for the extended Dirac id
  int es_id = 0;
  uint32_t private_codec = 0;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> dsi;                    // decoder-specific info
  std::vector<std::array<char, 4>> languages;  // 639-2/T codes
  uint8_t adts[3] = {};  // profile, sampling index, channel configuration
  bool adts_ready = false;

  int continuity = 0;
  bool discontinuity = false;
  bool first_block_seen = false;

  block_t* pes_first = nullptr;
  size_t pes_count = 0;
  size_t pes_bytes = 0;
  int64_t pes_dts = 0;
  int64_t pes_length = 0;
  size_t pes_used = 0;
  bool key_frame = false;
  // Reciprocal of the first PES block's size: its share of time per byte
  // without a division per packet.
  uint64_t share_divisor = 0;
  uint64_t share_magic = 0;
  int share_shift = 0;
};

struct ts_input {
  ts_input() = default;
  ts_input(int category, uint32_t codec) {
    format.category = category;
    format.codec = codec;
  }
  es_format_t format;
  block_fifo fifo;
  std::unique_ptr<ts_stream> stream;  // set while added
};

struct ts_mux_config {
  int64_t shaping_ms = 200;
  int64_t pcr_ms = 70;
  int64_t dts_delay_ms = 400;
  int tsid = -1;        // -1 = drawn
  int network_id = -1;  // -1 = drawn
  int pmt_pid = 0;      // 0 = 66
  int pid_video = 0;    // 0 = allocated
  int pid_audio = 0;
  int pid_spu = 0;
  std::string pid_map;          // PID-to-program text
  std::string program_numbers;  // program-number list
  std::string services;         // provider,service,... per program
  bool es_id_pid = false;
  bool keep_audio_frames = false;
  bool use_key_frames = false;
};

// Receives each window's dated TS packets as a chain of 188-byte blocks; the
// receiver owns (and releases) the chain.
using ts_output = std::function<void(block_t* chain)>;
// Receives the finished TS packets as runs of `count` consecutive 188-byte
// packets, in order. The bytes are the core's own, valid during the call: the
// packets are built in place, and the receiver may hand them on uncopied.
using ts_packets_output = std::function<void(uint8_t* packets, size_t count)>;

class ts_mux {
 public:
  ts_mux();
  ~ts_mux();
  ts_mux(const ts_mux&) = delete;
  ts_mux& operator=(const ts_mux&) = delete;

  // 0, or -2 (out of memory).
  int open(const ts_mux_config& config, ts_output output);
  int open(const ts_mux_config& config, ts_packets_output output);
  // 0, -1 (codec not carried, unusable PID or config, PMT too large) or -2.
  int add_stream(ts_input& input);
  int del_stream(ts_input& input);
  // Consumes what the FIFOs allow; with flush every queued block goes out.
  int mux(bool flush);
  void close();

  // Looks for tests.
  int pcr_pid() const;
  int pmt_version() const { return pmt_version_; }
  int pat_version() const { return pat_version_; }
  int tsid() const { return tsid_; }
  const std::vector<int>& pmt_pids() const { return pmt_pids_; }
  bool sdt_enabled() const { return !services_.empty(); }
  int64_t shaping() const { return shaping_; }
  int64_t pcr_delay() const { return pcr_delay_; }
  // The table sections as the next window sends them (CRC included).
  std::vector<std::vector<uint8_t>> pat_sections();
  std::vector<std::vector<uint8_t>> pmt_sections(int program);
  std::vector<std::vector<uint8_t>> sdt_sections();

 private:
  struct descriptor {
    uint8_t tag;
    std::vector<uint8_t> data;
  };
  struct es_plan {
    int type;
    int pid;
    std::vector<descriptor> descriptors;
  };
  struct program_plan {
    std::vector<descriptor> descriptors;
    std::vector<es_plan> streams;
  };
  struct psi_state {
    int pid = 0;
    int continuity = 0;
  };

  bool pid_usable(int pid) const;
  int allocate_pid();
  int choose_pid(const es_format_t& format);
  int fill_stream(ts_stream& stream, const es_format_t& format);
  int program_of(int pid) const;
  std::vector<program_plan> plan_programs(const ts_stream* candidate) const;
  void add_descriptors(const ts_stream& s, std::vector<descriptor>& out) const;
  descriptor initial_object_descriptor(const std::vector<const ts_stream*>& streams) const;
  static int section_length(const program_plan& plan);
  void select_pcr();

  bool gather(int64_t& window, bool flush);
  bool holds_back(const ts_input& input) const;
  bool take_block(ts_input& input, int64_t& window);
  void reset_pes(ts_stream& stream);
  void append_pes(ts_stream& stream, block_t* chain, int64_t duration);
  block_t* prepare_subtitle(block_t* block, const ts_stream& s, pes_params& params);
  block_t* add_adts(block_t* block, const ts_stream& s);
  int open_core(const ts_mux_config& config);
  int64_t estimate_packets(int64_t window_end, int64_t window) const;
  uint8_t* new_packet(uint32_t flags);
  bool ts_packet(ts_stream& s, bool with_pcr);
  void advance(ts_stream& s, size_t used);
  void append_tables();
  void append_sections(std::vector<std::vector<uint8_t>> sections, psi_state& psi);
  void schedule(int64_t start, int64_t span);
  void pcr_only_packet(int continuity, uint8_t* p);
  void emit(uint8_t* packets, size_t count);
  void emit_block(const uint8_t* packet, uint32_t flags, int64_t dts, int64_t length);

  std::vector<ts_input*> inputs_;
  ts_input* pcr_input_ = nullptr;
  int pcr_pid_ = ts_null_pid;
  int pid_video_ = 0, pid_audio_ = 0, pid_spu_ = 0;
  int first_free_pid_ = 0;
  bool es_id_pid_ = false;
  int tsid_ = 0, network_id_ = 0;
  int pat_version_ = 0, pmt_version_ = 0;
  std::vector<int> pmt_pids_;
  std::vector<int> program_numbers_;
  std::vector<std::pair<int, int>> pid_map_;  // (PID, program index), sorted
  std::vector<std::string> services_;
  int mpeg4_streams_ = 0;
  bool keep_audio_frames_ = true;
  bool use_key_frames_ = false;
  int64_t shaping_ = 200000, pcr_delay_ = 70000, dts_delay_ = 400000;
  int64_t last_pcr_ = 0;          // the estimate's PCR clock
  int64_t last_pcr_written_ = 0;  // dated time of the last PCR sent
  bool pcr_written_ = false;
  int64_t last_date_ = 0;         // dated time of the last packet sent
  int last_pcr_continuity_ = -1;  // counter of the last packet sent on the PCR PID
  struct dvbpsi_deleter {
    void operator()(dvbpsi_s* handle) const;
  };
  std::unique_ptr<dvbpsi_s, dvbpsi_deleter> dvbpsi_;
  psi_state pat_, sdt_;
  std::vector<psi_state> pmt_;
  unsigned short seed_[3] = {0x5eed, 0x7a11, 0x0b5e};
  ts_output chain_output_;
  ts_packets_output packets_output_;
  // The window being built: its packets back to back and their block flags,
  // reused from window to window (no allocation per packet); and the chain
  // being handed out (chain output).
  std::vector<uint8_t> window_;
  std::vector<uint32_t> window_flags_;
  size_t window_count_ = 0;
  block_t* chain_ = nullptr;
  block_t** chain_tail_ = &chain_;
  std::vector<ts_input*> order_;  // gathering order, kept to avoid reallocating
  bool open_ = false;
};

// ADTS fields (profile, sampling index, channel configuration) of an
// AudioSpecificConfig; false when no ADTS stream can carry it.
bool adts_fields(const std::vector<uint8_t>& config, uint8_t out[3]);
// Writes the 7-byte ADTS header of a payload.
void write_adts_header(uint8_t* out, const uint8_t fields[3], size_t payload);
