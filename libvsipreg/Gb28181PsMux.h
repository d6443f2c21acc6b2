// GB28181-oriented front end of the program-stream multiplexer: registers the
// streams and muxes H.264 or H.265 NAL units and audio frames, gathering the
// parameter sets of a key frame until its picture completes it.
#pragma once

#include "psmux.h"

#include <cstdint>
#include <memory>
#include <vector>

enum NalKind { NAL_UNKNOWN, NAL_SLICE, NAL_IDR, NAL_SEI, NAL_SPS, NAL_PPS, NAL_VPS };

class Gb28181PsMux;

// Receives the NAL units that MuxBlock splits off one key frame.
class MuxMultiFrameContext {
 public:
  virtual ~MuxMultiFrameContext() = default;
  // 0 when the unit was taken (muxed or gathered), else 1 or 2 as the muxer said.
  virtual int MuxOneOfMultiFrame(const uint8_t* data, int length) = 0;

  int stream_index = -1;
  uint8_t* out = nullptr;
  int space = 0;
  int64_t pts = -1;
  int64_t dts = -1;
  Gb28181PsMux* owner = nullptr;
  int out_length = 0;

 protected:
  int advance(int result, int written);
};

class MuxH264SPSPPSIFrameContext : public MuxMultiFrameContext {
 public:
  int MuxOneOfMultiFrame(const uint8_t* data, int length) override;
};

class MuxH265VpsSpsPpsIFrameContext : public MuxMultiFrameContext {
 public:
  int MuxOneOfMultiFrame(const uint8_t* data, int length) override;
};

class Gb28181PsMux {
 public:
  Gb28181PsMux();

  // Creates the multiplexer on first use; the stream is listed even when it
  // could not be created. Returns its index.
  int AddStream(PsMuxStreamType type);

  // One NAL unit with its start code: 0 done (out_length bytes in out), 1 bad
  // input, 2 out too small, 3 gathered for the key frame.
  int MuxH264SingleFrame(const uint8_t* data, int length, int64_t pts, int64_t dts, int index, uint8_t* out,
                         int* out_length, int out_size);
  int MuxH265SingleFrame(const uint8_t* data, int length, int64_t pts, int64_t dts, int index, uint8_t* out,
                         int* out_length, int out_size);
  // A whole key frame of 3 (SPS, PPS, IDR), 4 (with SEI) or 4 (VPS, SPS, PPS, IDR) units.
  int MuxH264SpsPpsIFrame(const uint8_t* data, int length, int64_t pts, int64_t dts, int index, uint8_t* out,
                          int* out_length, int out_size);
  int MuxH264SpsPpsSeiIFrame(const uint8_t* data, int length, int64_t pts, int64_t dts, int index, uint8_t* out,
                             int* out_length, int out_size);
  int MuxH265VpsSpsPpsIFrame(const uint8_t* data, int length, int64_t pts, int64_t dts, int index, uint8_t* out,
                             int* out_length, int out_size);
  int MuxAudioFrame(const uint8_t* data, int length, int64_t pts, int index, uint8_t* out, int* out_length,
                    int out_size);
  // Hands each NAL unit to the context; the count-th start code hands over the rest.
  int MuxBlock(const uint8_t* data, int length, int count, MuxMultiFrameContext* context);

  // 4 for 00 00 00 01, 3 for 00 00 01, else 0; the byte after it goes to header.
  static int isH264Or265Frame(const uint8_t* data, int length, uint8_t* header);
  static NalKind getH264NALtype(uint8_t header);
  static NalKind getH265NALtype(uint8_t header);

 private:
  PsMuxStream* stream_at(int index) const;
  void clear_requests();
  int mux_into_out(PsMuxStream* stream, const uint8_t* data, int length, int64_t pts, int64_t dts, uint8_t* out,
                   int* out_length, int out_size);
  int gather(PsMuxStream* stream, const uint8_t* data, int length, int64_t pts, int64_t dts);
  int flush_gathered(uint8_t* out, int* out_length, int out_size);
  int mux_key_frame(MuxMultiFrameContext& context, const uint8_t* data, int length, int count, int64_t pts,
                    int64_t dts, int index, uint8_t* out, int* out_length, int out_size);

  std::unique_ptr<PsMux, void (*)(PsMux*)> mux_;
  std::vector<PsMuxStream*> streams_;
  std::vector<uint8_t> work_;
  size_t work_length_ = 0;
};
