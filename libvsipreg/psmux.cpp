/*
 * Builds an MPEG program stream. Streams get ids from per-type ranges when they are created. Each
 * psmux_mux_frame call takes the frame's PTS as the mux clock, writes whichever of the pack
 * header, system header and program stream map is pending, then splits the frame into PES packets
 * after them in the caller's buffer. The system header and the map describe the streams that exist
 * when they are written, in creation order. Output bytes collect in bit_size, which
 * update_bit_rate turns into bit_rate when a pack header goes out.
 */
#include "psmux.h"

#include "bit_writer.h"
#include "library_log.h"
#include "mpeg_crc.h"
#include "ps_headers.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t pack_header_size = 14;
// Cap on a whole PES packet, header included; longer frames are split.
constexpr size_t max_pes_packet = 65500;

bool short_header_id(uint8_t id) {
  // Streams with these ids take the short six-byte PES header, without the flag and timestamp
  // bytes.
  for (uint8_t s : {0xBC, 0xBE, 0xBF, 0xB0, 0xB1, 0xFF, 0xF2, 0xF8}) {
    if (id == s) return true;
  }
  return false;
}

// Takes the next id of a range; false (and a log line) when it is used up.
bool take_id(uint8_t& next, uint8_t last, PsMuxStreamType type, uint8_t& id) {
  // Exhaustion leaves next unchanged, so every later stream of that range is refused too.
  if (next > last) {
    log_info("Number of elementary streams of type %04x exceeds maximum", static_cast<unsigned>(type));
    return false;
  }
  id = next++;
  return true;
}

// The types on 0xBD share one stream id and are told apart by stream_id_ext. Dirac uses 0xFD with
// a PES extension that carries its ext id. Unlisted types fail, so no stream is made.
bool assign_ids(PsMux* mux, PsMuxStream& s) {
  switch (s.stream_type) {
    case PSMUX_ST_VIDEO_MPEG1: case PSMUX_ST_VIDEO_MPEG2: case PSMUX_ST_VIDEO_MPEG4: case PSMUX_ST_VIDEO_H264:
      s.is_video_stream = true;
      return take_id(mux->next_video_id, 0xEF, s.stream_type, s.stream_id);
    case PSMUX_ST_AUDIO_MPEG1: case PSMUX_ST_AUDIO_MPEG2: case PSMUX_ST_PS_AUDIO_G711A: case PSMUX_ST_AUDIO_AAC:
      s.is_audio_stream = true;
      return take_id(mux->next_audio_id, 0xCF, s.stream_type, s.stream_id);
    case PSMUX_ST_PS_AUDIO_AC3:
      s.is_audio_stream = true;
      s.stream_id = 0xBD;
      s.pi_flags |= PSMUX_DATA_ALIGNMENT;
      return take_id(mux->next_ac3_id, 0x87, s.stream_type, s.stream_id_ext);
    case PSMUX_ST_PS_AUDIO_DTS:
      s.is_audio_stream = true;
      s.stream_id = 0xBD;
      return take_id(mux->next_dts_id, 0x8F, s.stream_type, s.stream_id_ext);
    case PSMUX_ST_PS_AUDIO_LPCM:
      s.is_audio_stream = true;
      s.stream_id = 0xBD;
      return take_id(mux->next_lpcm_id, 0xAF, s.stream_type, s.stream_id_ext);
    case PSMUX_ST_VIDEO_DIRAC:
      s.is_video_stream = true;
      s.stream_id = 0xFD;
      s.pi_flags |= PSMUX_PES_EXTENSION;
      return take_id(mux->next_extended_id, 0x6F, s.stream_type, s.stream_id_ext);
    default:
      log_info("Stream type 0x%0x not yet implemented", static_cast<unsigned>(s.stream_type));
      return false;
  }
}

size_t pes_header_length(const PsMuxStream& s) {
  if (!(s.pi_flags & PSMUX_FULL_HEADER)) return 6;
  size_t length = 9;
  // For example, a full header with PTS 9000 and DTS 6000 takes 9 + 10 = 19 bytes. An equal DTS or
  // no DTS gives 14 bytes, and no PTS gives 9.
  if (s.pts != -1) length += (s.dts != -1 && s.dts != s.pts) ? 10 : 5;
  if (s.pi_flags & PSMUX_PES_EXTENSION) length += 3;
  return length;
}

void write_pes_header(const PsMuxStream& s, size_t header, size_t payload, uint8_t* out) {
  bit_writer bits(out, header);
  bits.put(0x000001, 24);
  bits.put(s.stream_id, 8);
  // The length field counts everything after itself: the payload plus the header minus its first
  // six bytes.
  bits.put(payload + header - 6, 16);
  if (!(s.pi_flags & PSMUX_FULL_HEADER)) return;
  bool both = s.pts != -1 && s.dts != -1 && s.dts != s.pts;
  bool extension = (s.pi_flags & PSMUX_PES_EXTENSION) != 0;
  bits.put((s.pi_flags & PSMUX_DATA_ALIGNMENT) ? 0x8C : 0x88, 8);
  bits.put((s.pts == -1 ? 0x00 : both ? 0xC0 : 0x80) | (extension ? 0x01 : 0x00), 8);
  bits.put(header - 9, 8);
  if (both) {
    ps_header::put_timestamp(bits, 3, static_cast<uint64_t>(s.pts));
    ps_header::put_timestamp(bits, 1, static_cast<uint64_t>(s.dts));
  } else if (s.pts != -1) {
    // Prefix 2 marks a lone PTS; with both timestamps, prefixes 3 and 1 mark the PTS and the DTS.
    ps_header::put_timestamp(bits, 2, static_cast<uint64_t>(s.pts));
  }
  if (extension) {
    bits.put(0x0F, 8);
    bits.put(0x81, 8);
    bits.put(s.stream_id_ext | 0x80, 8);
  }
}

// In each of these three mappings, an unlisted rate, bit rate or channel count falls back to a
// fixed last code.
uint8_t ac3_rate_code(int sampling) {
  switch (sampling) {
    case 44100: return 0x28;
    case 48000: return 0x08;
    case 32000: return 0x48;
    default: return 0xE8;
  }
}

uint8_t ac3_bitrate_code(int bitrate) {
  static const int steps[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    // For example, 192000 matches step 10 and gives code 40.
    if (bitrate == steps[i] * 1000) return static_cast<uint8_t>(4 * i);
  }
  return 200;
}

uint8_t ac3_channel_code(int channels) {
  switch (channels) {
    case 1: return 2;
    case 2: return 4;
    case 3: return 20;
    case 4: return 22;
    case 5: return 24;
    default: return 26;
  }
}

// Moves the bit-rate reference point once the clock has run a second on.
void update_bit_rate(PsMux* mux) {
  if (mux->pts == -1) return;
  if (mux->bit_pts == -1) mux->bit_pts = mux->pts;
  int64_t advance = mux->pts - mux->bit_pts;
  if (advance <= 90000) return;
  // bit_size is in bytes and advance in 90 kHz ticks, so bytes·8·90000/ticks gives bits per
  // second. For example, 250000 bytes over 180000 ticks gives 1000000.
  mux->bit_rate = static_cast<uint32_t>(mux->bit_size * 720000 / static_cast<uint64_t>(advance));
  mux->bit_size = 0;
  mux->bit_pts = mux->pts;
}

int write_requested_headers(PsMux* mux, uint8_t* out, size_t* written, size_t out_size) {
  size_t length = 0;
  *written = 0;
  // Headers go out in pack, system, map order, each only when its pending flag is set. Each flag
  // is cleared only after its header has fit.
  if (mux->pack_hdr_pending) {
    // The rate is refreshed just before the pack header, which writes it as mux_rate.
    update_bit_rate(mux);
    if (psmux_write_pack_header(mux, out, &length, out_size) != PSMUX_OK) return PSMUX_OUT_TOO_SMALL;
    *written += length;
    mux->pack_hdr_pending = false;
  }
  if (mux->sys_hdr_pending) {
    if (psmux_write_system_header(mux, out + *written, &length, out_size - *written) != PSMUX_OK) return PSMUX_OUT_TOO_SMALL;
    *written += length;
    mux->sys_hdr_pending = false;
  }
  if (mux->psm_pending) {
    if (psmux_write_program_stream_map(mux, out + *written, &length, out_size - *written) != PSMUX_OK)
      return PSMUX_OUT_TOO_SMALL;
    *written += length;
    mux->psm_pending = false;
  }
  return PSMUX_OK;
}

}  // namespace

PsMux* psmux_new() { return std::make_unique<PsMux>().release(); }

// Taking ownership frees mux when this scope ends; a null mux does nothing.
void psmux_free(PsMux* mux) { std::unique_ptr<PsMux> owned(mux); }

std::unique_ptr<PsMuxStream> psmux_stream_new(PsMux* mux, PsMuxStreamType type) {
  auto stream = std::make_unique<PsMuxStream>();
  stream->stream_type = type;
  if (!assign_ids(mux, *stream)) return nullptr;
  if (!short_header_id(stream->stream_id)) stream->pi_flags |= PSMUX_FULL_HEADER;
  bool mpeg_audio = type == PSMUX_ST_AUDIO_MPEG1 || type == PSMUX_ST_AUDIO_MPEG2 || type == PSMUX_ST_PS_AUDIO_G711A;
  // These sizes feed the system header's buffer-size field, which divides them by 1024 for video
  // and by 128 otherwise.
  stream->max_buffer_size = mpeg_audio ? 2484 : stream->is_video_stream ? 409600 : 4096;
  return stream;
}

PsMuxStream* psmux_create_stream(PsMux* mux, PsMuxStreamType type) {
  if (!mux || mux->streams.size() >= PsMux::max_streams) return nullptr;
  std::unique_ptr<PsMuxStream> stream = psmux_stream_new(mux, type);
  if (!stream) return nullptr;
  // Counts past these limits are only logged; the stream is still added and keeps its id.
  if (stream->is_video_stream && ++mux->video_bound > 32) log_info("Number of video es exceeds upper limit");
  if (stream->is_audio_stream && ++mux->audio_bound > 64) log_info("Number of audio es exceeds upper limit");
  mux->streams.push_back(std::move(stream));
  return mux->streams.back().get();
}

int64_t psmux_stream_get_pts(const PsMuxStream* stream) { return stream ? stream->pts : -1; }

std::vector<uint8_t> psmux_stream_get_es_descrs(const PsMuxStream* stream) {
  if (!stream) return {};
  switch (stream->stream_type) {
    case PSMUX_ST_VIDEO_H264:
      return {0x05, 0x08, 'H', 'D', 'M', 'V', 0xFF, 0x1B, 0x44, 0x3F};
    case PSMUX_ST_PS_AUDIO_AC3:
      return {0x05, 0x04, 'A', 'C', '-', '3', 0x81, 0x03, ac3_rate_code(stream->audio_sampling),
              ac3_bitrate_code(stream->audio_bitrate), ac3_channel_code(stream->audio_channels)};
    case PSMUX_ST_VIDEO_DIRAC:
      return {0x05, 0x04, 'd', 'r', 'a', 'c'};
    default:
      return {};
  }
}

int psmux_write_pack_header(PsMux* mux, uint8_t* out, size_t* out_length, size_t out_size) {
  if (out_size < pack_header_size) return PSMUX_OUT_TOO_SMALL;
  // program_mux_rate counts units of 50 bytes per second, that is 400 bits, rounded up: 1000000
  // bit/s gives 2500.
  uint32_t mux_rate = (mux->bit_rate + 399) / 400;
  // rate_bound only grows. It becomes twice the current rate whenever the rate passes half of it,
  // and the system header reports it.
  if (mux_rate > mux->rate_bound / 2) mux->rate_bound = mux_rate * 2;
  uint64_t scr = mux->pts == -1 ? 0 : static_cast<uint64_t>(mux->pts);
  bit_writer bits(out, pack_header_size);
  bits.put(0x000001BA, 32);
  bits.put(1, 2);
  bits.put(scr >> 30, 3);
  bits.put(1, 1);
  bits.put(scr >> 15, 15);
  bits.put(1, 1);
  bits.put(scr, 15);
  bits.put(1, 1);
  bits.put(0, 9);
  bits.put(1, 1);
  bits.put(mux_rate, 22);
  bits.put(3, 2);
  bits.put(0x1F, 5);
  bits.put(0, 3);
  mux->pack_hdr_pts = mux->pts;
  *out_length = pack_header_size;
  return PSMUX_OK;
}

int psmux_write_system_header(PsMux* mux, uint8_t* out, size_t* out_length, size_t out_size) {
  // Six fixed bytes, six more before the stream loop, and three per stream: two streams make 18.
  size_t total = 12 + 3 * mux->streams.size();
  if (out_size < total) return PSMUX_OUT_TOO_SMALL;
  bit_writer bits(out, total);
  bits.put(0x000001BB, 32);
  bits.put(total - 6, 16);
  bits.put(1, 1);
  bits.put(mux->rate_bound, 22);
  bits.put(1, 1);
  bits.put(static_cast<unsigned>(mux->audio_bound), 6);
  bits.put(0, 4);  // fixed, CSPS, audio lock, video lock
  bits.put(1, 1);
  bits.put(static_cast<unsigned>(mux->video_bound), 5);
  bits.put(0, 1);
  bits.put(0x7F, 7);
  for (const auto& stream : mux->streams) {
    bool video = stream->is_video_stream;
    bits.put(stream->stream_id, 8);
    bits.put(3, 2);
    bits.put(video ? 1 : 0, 1);
    // For example, 409600 / 1024 = 400 for video and 2484 / 128 = 19 for MPEG or G.711 audio,
    // rounding down.
    bits.put(static_cast<unsigned>(stream->max_buffer_size) / (video ? 1024 : 128), 13);
  }
  mux->sys_hdr_pts = mux->pts;
  *out_length = total;
  return PSMUX_OK;
}

int psmux_write_program_stream_map(PsMux* mux, uint8_t* out, size_t* out_length, size_t out_size) {
  std::vector<std::vector<uint8_t>> descriptors;
  size_t es_map_length = 0;
  for (const auto& stream : mux->streams) {
    descriptors.push_back(psmux_stream_get_es_descrs(stream.get()));
    es_map_length += 4 + descriptors.back().size();
  }
  // For example, an H.264 stream with its 10-byte descriptor and a G.711 stream with none give
  // es_map_length 14 + 4 = 18 and total 34, the last four bytes being the CRC.
  size_t total = 12 + es_map_length + 4;
  if (out_size < total) return PSMUX_OUT_TOO_SMALL;
  bit_writer bits(out, total);
  bits.put(0x000001BC, 32);
  bits.put(total - 6, 16);
  bits.put(1, 1);
  bits.put(3, 2);
  bits.put(1, 5);  // version
  bits.put(0x7F, 7);
  bits.put(1, 1);
  bits.put(0, 16);
  bits.put(es_map_length, 16);
  for (size_t i = 0; i < mux->streams.size(); ++i) {
    bits.put(static_cast<unsigned>(mux->streams[i]->stream_type), 8);
    bits.put(mux->streams[i]->stream_id, 8);
    bits.put(descriptors[i].size(), 16);
    bits.put_bytes(descriptors[i].data(), descriptors[i].size());
  }
  bits.put(mpeg_crc32(out, total - 4), 32);
  mux->psm_pts = mux->pts;
  *out_length = total;
  return PSMUX_OK;
}

int psmux_stream_mux_frame(PsMuxStream* stream, const uint8_t* data, size_t length, uint8_t* out, size_t* out_length,
                           size_t out_size) {
  *out_length = 0;
  // A buffer under 30 bytes is reported as bad input, which psmux_mux_frame passes on as too
  // small.
  if (out_size < 30) return PSMUX_BAD_INPUT;
  size_t header = pes_header_length(*stream);
  size_t max_payload = max_pes_packet - header;
  // Every chunk repeats the same header and timestamps. For example, 100000 bytes with a 19-byte
  // header split into 65481 and 34519.
  for (size_t offset = 0; offset < length;) {
    size_t payload = std::min(length - offset, max_payload);
    // The room check runs before each chunk, so a frame that does not fit returns partway, with
    // *out_length counting the packets already written.
    if (header + payload > out_size - *out_length) return PSMUX_OUT_TOO_SMALL;
    stream->cur_pes_payload_size = payload;
    write_pes_header(*stream, header, payload, out + *out_length);
    memcpy(out + *out_length + header, data + offset, payload);
    *out_length += header + payload;
    offset += payload;
  }
  return PSMUX_OK;
}

int psmux_mux_frame(PsMux* mux, PsMuxStream* stream, const uint8_t* data, size_t length, int64_t pts, int64_t dts,
                    uint8_t* out, size_t* out_length, size_t out_size) {
  if (!out_length) return PSMUX_BAD_INPUT;
  *out_length = 0;
  if (!mux || !stream || !data || length == 0 || !out || out_size == 0) return PSMUX_BAD_INPUT;
  // The stream keeps this frame's PTS and DTS for its header; a PTS of -1 leaves the mux clock
  // unchanged.
  stream->pts = pts;
  stream->dts = dts;
  if (stream->pts != -1) mux->pts = stream->pts;
  size_t headers = 0;
  if (write_requested_headers(mux, out, &headers, out_size) != PSMUX_OK) return PSMUX_OUT_TOO_SMALL;
  size_t pes = 0;
  int result = psmux_stream_mux_frame(stream, data, length, out + headers, &pes, out_size - headers);
  if (result != PSMUX_OK) return result == PSMUX_BAD_INPUT ? PSMUX_OUT_TOO_SMALL : result;
  *out_length = headers + pes;
  // Counts both the headers and the PES bytes toward the next bit-rate update.
  mux->bit_size += *out_length;
  return PSMUX_OK;
}
