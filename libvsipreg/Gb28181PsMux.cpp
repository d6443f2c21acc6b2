/*
 * Wraps a psmux PS multiplexer for H.264, H.265 and audio, writing each muxed frame into a buffer
 * the caller supplies. Single-NAL calls classify the unit by its header byte: slices and audio go
 * straight to the caller's buffer. Parameter sets are appended to a 1 MiB work buffer, and the IDR
 * that follows completes the key frame, which is then copied out whole. MuxBlock splits a buffer
 * holding several NAL units at their start codes and feeds each unit through a context whose
 * MuxOneOfMultiFrame calls back into the matching single-NAL method and moves the output cursor.
 * The gathered length and the header request flags on the mux carry over between calls, so the
 * units of one key frame must arrive in order, ending with the IDR.
 */
#include "Gb28181PsMux.h"

#include <cstring>

namespace {

// Bounds the key frame that gather() can collect before it is copied out.
constexpr size_t work_size = 1024 * 1024;

}  // namespace

// Only PSMUX_BAD_INPUT and PSMUX_OUT_TOO_SMALL stop a block; any other result, PSMUX_GATHERED
// included, counts as success. A gathered unit reports 0 bytes written, so the cursor moves only
// when the IDR flushes the whole key frame.
int MuxMultiFrameContext::advance(int result, int written) {
  if (result == PSMUX_BAD_INPUT || result == PSMUX_OUT_TOO_SMALL) return result;
  out += written;
  space -= written;
  out_length += written;
  return PSMUX_OK;
}

int MuxH264SPSPPSIFrameContext::MuxOneOfMultiFrame(const uint8_t* data, int length) {
  int written = 0;
  int result = owner->MuxH264SingleFrame(data, length, pts, dts, stream_index, out, &written, space);
  return advance(result, written);
}

int MuxH265VpsSpsPpsIFrameContext::MuxOneOfMultiFrame(const uint8_t* data, int length) {
  int written = 0;
  int result = owner->MuxH265SingleFrame(data, length, pts, dts, stream_index, out, &written, space);
  return advance(result, written);
}

// The mux itself is created by the first AddStream.
Gb28181PsMux::Gb28181PsMux() : mux_(nullptr, psmux_free), work_(work_size) {}

// Streams are numbered from 0 in the order they are added. The mux exists before the first stream
// is stored, so any index that stream_at accepts implies mux_ is set.
int Gb28181PsMux::AddStream(PsMuxStreamType type) {
  if (!mux_) mux_.reset(psmux_new());
  streams_.push_back(psmux_create_stream(mux_.get(), type));
  return static_cast<int>(streams_.size()) - 1;
}

// Returns nullptr for a negative or too large index, which the callers turn into PSMUX_BAD_INPUT.
PsMuxStream* Gb28181PsMux::stream_at(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= streams_.size()) return nullptr;
  return streams_[static_cast<size_t>(index)];
}

// Resets the three header requests; each muxing call then sets the ones its NAL kind needs.
void Gb28181PsMux::clear_requests() {
  mux_->pack_hdr_pending = false;
  mux_->sys_hdr_pending = false;
  mux_->psm_pending = false;
}

// Writes one unit straight into the caller's buffer. *out_length is set from what psmux_mux_frame
// reports, whatever the result.
int Gb28181PsMux::mux_into_out(PsMuxStream* stream, const uint8_t* data, int length, int64_t pts, int64_t dts,
                               uint8_t* out, int* out_length, int out_size) {
  if (!out || out_size <= 0) return PSMUX_BAD_INPUT;
  size_t written = 0;
  int result = psmux_mux_frame(mux_.get(), stream, data, static_cast<size_t>(length), pts, dts, out, &written,
                               static_cast<size_t>(out_size));
  *out_length = static_cast<int>(written);
  return result;
}

// Appends one unit after what is already gathered, and leaves work_length_ unchanged on failure.
// It returns PSMUX_GATHERED instead of PSMUX_OK to tell callers that nothing went to out.
int Gb28181PsMux::gather(PsMuxStream* stream, const uint8_t* data, int length, int64_t pts, int64_t dts) {
  size_t written = 0;
  int result = psmux_mux_frame(mux_.get(), stream, data, static_cast<size_t>(length), pts, dts,
                               work_.data() + work_length_, &written, work_.size() - work_length_);
  if (result != PSMUX_OK) return result;
  work_length_ += written;
  return PSMUX_GATHERED;
}

// Copies everything gathered to out in one piece and empties the work buffer.
int Gb28181PsMux::flush_gathered(uint8_t* out, int* out_length, int out_size) {
  size_t gathered = work_length_;
  work_length_ = 0;  // a key frame that does not fit is dropped whole
  if (!out || out_size < 0 || gathered > static_cast<size_t>(out_size)) return PSMUX_OUT_TOO_SMALL;
  memcpy(out, work_.data(), gathered);
  *out_length = static_cast<int>(gathered);
  return PSMUX_OK;
}

// Takes one NAL unit that starts with its start code. SEI is dropped with PSMUX_OK and no output.
// A slice goes straight out with a pack header request. SPS requests pack header, system header
// and PSM and starts a gather, and PPS only gathers.
int Gb28181PsMux::MuxH264SingleFrame(const uint8_t* data, int length, int64_t pts, int64_t dts, int index,
                                     uint8_t* out, int* out_length, int out_size) {
  if (!out_length) return PSMUX_BAD_INPUT;
  *out_length = 0;
  PsMuxStream* stream = stream_at(index);
  uint8_t header = 0;
  if (!stream || !isH264Or265Frame(data, length, &header)) return PSMUX_BAD_INPUT;
  NalKind kind = getH264NALtype(header);
  if (kind == NAL_UNKNOWN) return PSMUX_BAD_INPUT;
  if (kind == NAL_SEI) return PSMUX_OK;
  clear_requests();
  // Alignment is cleared here and set again only for slices and the IDR, so SPS and PPS go without
  // it.
  stream->pi_flags &= ~PSMUX_DATA_ALIGNMENT;
  mux_->pts = pts;
  // A dts equal to pts is passed on as -1, the value that parameter sets get for both stamps.
  if (dts == pts) dts = -1;
  switch (kind) {
    case NAL_SLICE:
      mux_->pack_hdr_pending = true;
      stream->pi_flags |= PSMUX_DATA_ALIGNMENT;
      return mux_into_out(stream, data, length, pts, dts, out, out_length, out_size);
    case NAL_SPS:
      mux_->pack_hdr_pending = mux_->sys_hdr_pending = mux_->psm_pending = true;
      return gather(stream, data, length, -1, -1);
    case NAL_PPS:
      return gather(stream, data, length, -1, -1);
    default: {  // IDR: completes the gathered key frame
      stream->pi_flags |= PSMUX_DATA_ALIGNMENT;
      int result = gather(stream, data, length, pts, dts);
      return result == PSMUX_GATHERED ? flush_gathered(out, out_length, out_size) : result;
    }
  }
}

// Unlike the H.264 path, SPS and SEI are gathered into the key frame instead of dropped, every
// unit keeps its own stamps, alignment is set for all units, and the header requests are not
// cleared first.
int Gb28181PsMux::MuxH265SingleFrame(const uint8_t* data, int length, int64_t pts, int64_t dts, int index,
                                     uint8_t* out, int* out_length, int out_size) {
  if (!out_length) return PSMUX_BAD_INPUT;
  *out_length = 0;
  PsMuxStream* stream = stream_at(index);
  uint8_t header = 0;
  if (!stream || !isH264Or265Frame(data, length, &header)) return PSMUX_BAD_INPUT;
  NalKind kind = getH265NALtype(header);
  if (kind == NAL_UNKNOWN) return PSMUX_BAD_INPUT;
  stream->pi_flags |= PSMUX_DATA_ALIGNMENT;
  if (dts == pts) dts = -1;
  switch (kind) {
    case NAL_SLICE:
      mux_->pack_hdr_pending = true;
      return mux_into_out(stream, data, length, pts, dts, out, out_length, out_size);
    case NAL_VPS:
      mux_->pack_hdr_pending = mux_->sys_hdr_pending = mux_->psm_pending = true;
      return gather(stream, data, length, pts, dts);
    case NAL_PPS:
      mux_->pack_hdr_pending = true;
      return gather(stream, data, length, pts, dts);
    case NAL_IDR: {
      int result = gather(stream, data, length, pts, dts);
      return result == PSMUX_GATHERED ? flush_gathered(out, out_length, out_size) : result;
    }
    default:  // SPS and SEI
      return gather(stream, data, length, pts, dts);
  }
}

// Fills the context so each unit that MuxBlock finds goes back through the matching single-NAL
// method, then reports how far the context advanced.
int Gb28181PsMux::mux_key_frame(MuxMultiFrameContext& context, const uint8_t* data, int length, int count,
                                int64_t pts, int64_t dts, int index, uint8_t* out, int* out_length, int out_size) {
  if (!out_length) return PSMUX_BAD_INPUT;
  context.stream_index = index;
  context.out = out;
  context.space = out_size;
  context.pts = pts;
  context.dts = dts;
  context.owner = this;
  int result = MuxBlock(data, length, count, &context);
  *out_length = context.out_length;
  return result;
}

int Gb28181PsMux::MuxH264SpsPpsIFrame(const uint8_t* data, int length, int64_t pts, int64_t dts, int index,
                                      uint8_t* out, int* out_length, int out_size) {
  MuxH264SPSPPSIFrameContext context;
  // With count 3, the third unit found runs to the end of the buffer.
  return mux_key_frame(context, data, length, 3, pts, dts, index, out, out_length, out_size);
}

int Gb28181PsMux::MuxH264SpsPpsSeiIFrame(const uint8_t* data, int length, int64_t pts, int64_t dts, int index,
                                         uint8_t* out, int* out_length, int out_size) {
  MuxH264SPSPPSIFrameContext context;
  // With count 4, the fourth unit found runs to the end of the buffer; any SEI unit among them is
  // dropped by MuxH264SingleFrame.
  return mux_key_frame(context, data, length, 4, pts, dts, index, out, out_length, out_size);
}

int Gb28181PsMux::MuxH265VpsSpsPpsIFrame(const uint8_t* data, int length, int64_t pts, int64_t dts, int index,
                                         uint8_t* out, int* out_length, int out_size) {
  MuxH265VpsSpsPpsIFrameContext context;
  return mux_key_frame(context, data, length, 4, pts, dts, index, out, out_length, out_size);
}

// Audio is not checked for a start code; it gets no dts and no header request.
int Gb28181PsMux::MuxAudioFrame(const uint8_t* data, int length, int64_t pts, int index, uint8_t* out,
                                int* out_length, int out_size) {
  if (!out_length) return PSMUX_BAD_INPUT;
  *out_length = 0;
  PsMuxStream* stream = stream_at(index);
  if (!stream || !data || length <= 0) return PSMUX_BAD_INPUT;
  clear_requests();
  stream->pi_flags |= PSMUX_DATA_ALIGNMENT;
  return mux_into_out(stream, data, length, pts, -1, out, out_length, out_size);
}

// Splits a buffer at start codes. A unit runs from its start code to the next one, and the
// count-th unit takes the rest of the buffer, so bytes inside it are never scanned. Example with
// count 3 and units at 0, 20 and 30: [0,20) and [20,30) are muxed as found, then [30,length). A
// null or empty buffer gives PSMUX_OK with nothing muxed.
int Gb28181PsMux::MuxBlock(const uint8_t* data, int length, int count, MuxMultiFrameContext* context) {
  if (!context) return PSMUX_BAD_INPUT;
  if (!data || length <= 0) return PSMUX_OK;
  const uint8_t* unit = nullptr;  // the unit whose end is being looked for
  int found = 0;
  // Scans while more than 4 bytes remain; whatever unit is open when the scan stops runs to the
  // end of the buffer.
  for (int i = 0; length - i > 4;) {
    uint8_t header = 0;
    int code = isH264Or265Frame(data + i, length - i, &header);
    if (code == 0) {
      ++i;
      continue;
    }
    if (unit) {
      int result = context->MuxOneOfMultiFrame(unit, static_cast<int>(data + i - unit));
      if (result != PSMUX_OK) return result;
    }
    if (++found == count) return context->MuxOneOfMultiFrame(data + i, length - i);
    unit = data + i;
    // Skips past the start code; where no code is found, the scan moves on one byte at a time.
    i += code;
  }
  return unit ? context->MuxOneOfMultiFrame(unit, static_cast<int>(data + length - unit)) : PSMUX_OK;
}

// Returns the start code length: 4 for 00 00 00 01, 3 for 00 00 01, or 0. It requires one byte
// after the code and stores it in header; for example, 00 00 00 01 67 gives 4 and header 0x67.
int Gb28181PsMux::isH264Or265Frame(const uint8_t* data, int length, uint8_t* header) {
  if (!data) return 0;
  int code = 0;
  if (length >= 5 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) code = 4;
  else if (length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1) code = 3;
  if (code && header) *header = data[code];
  return code;
}

// The H.264 type is the low 5 bits: 0x67 & 0x1F = 7 gives NAL_SPS, and 0x65 gives 5, an IDR.
NalKind Gb28181PsMux::getH264NALtype(uint8_t header) {
  switch (header & 0x1F) {
    case 1: return NAL_SLICE;
    case 5: return NAL_IDR;
    case 6: return NAL_SEI;
    case 7: return NAL_SPS;
    case 8: return NAL_PPS;
    default: return NAL_UNKNOWN;
  }
}

// The H.265 type is bits 1 to 6 of the first header byte: 0x40 gives 32, a VPS, and 0x26 gives 19,
// an IDR. Type 0 and the other unlisted types are NAL_UNKNOWN.
NalKind Gb28181PsMux::getH265NALtype(uint8_t header) {
  int type = (header >> 1) & 0x3F;
  if (type >= 1 && type <= 9) return NAL_SLICE;
  if (type >= 16 && type <= 21) return NAL_IDR;
  switch (type) {
    case 32: return NAL_VPS;
    case 33: return NAL_SPS;
    case 34: return NAL_PPS;
    case 39: case 40: return NAL_SEI;
    default: return NAL_UNKNOWN;
  }
}
