/*
 * Wraps a libavcodec encoder (libx264, libx265 or mjpeg) built from encoder_settings, and hands
 * out each encoded access unit split into NAL packs. open sets the context fields, then set_rate
 * and set_codec_options, before avcodec_open2 reads them. encode runs send then receive, then
 * either caches a still picture's key frame through remember_still or pads a live CBR frame with
 * filler through pad_to_rate. repeat_still serves later frames of an unchanged still from that
 * cache without encoding. unused_bits_, repeated_ and last_key_ carry state between these calls.
 */
#include "platform/media_sdk/venc_engine.h"

#include "platform/media_sdk/h264_skip.h"
#include "platform/media_sdk/h265_skip.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace sdk_sim {

// Copies this object, takes o's bitrate, then runs the full comparison, so only the bitrate is
// ignored.
bool encoder_settings::same_but_bitrate(const encoder_settings& o) const {
  encoder_settings a = *this;
  a.bitrate = o.bitrate;
  return a == o;
}

bool encoder_settings::operator==(const encoder_settings& o) const {
  return type == o.type && width == o.width && height == o.height && fps == o.fps && gop == o.gop &&
         rc_mode == o.rc_mode && bitrate == o.bitrate && stat_time == o.stat_time && i_qp == o.i_qp &&
         p_qp == o.p_qp && min_qp == o.min_qp && max_qp == o.max_qp && qfactor == o.qfactor &&
         min_qfactor == o.min_qfactor && max_qfactor == o.max_qfactor && profile == o.profile &&
         sar_width == o.sar_width && sar_height == o.sar_height && full_range == o.full_range &&
         slice_max_bytes == o.slice_max_bytes;
}

// Types other than H.264 and H.265 become one pack of type 0 covering the buffer, or no pack if it
// is empty. Annex B data is cut at each 00 00 01, and bytes before the first start code belong to
// no pack.
std::vector<nal_pack> split_packs(uint32_t type, const uint8_t* data, size_t size) {
  if (type != payload_h264 && type != payload_h265) {
    if (size == 0) return {};
    return {{0, uint32_t(size), 0}};
  }
  std::vector<nal_pack> packs;
  for (size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    // A zero just before 00 00 01 belongs to a 4-byte start code, so the pack starts one byte
    // earlier.
    size_t start = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
    uint8_t header = data[i + 3];
    // The H.264 type is the low 5 bits of the header and the H.265 type is bits 1 to 6. For
    // example, 0x67 gives 7 and 0x40 gives 32.
    uint32_t nalu = type == payload_h264 ? header & 0x1Fu : (header >> 1) & 0x3Fu;
    // A pack's length is known only once the next start code is found. The last pack runs to the
    // end of the buffer.
    if (!packs.empty()) packs.back().length = uint32_t(start - packs.back().offset);
    packs.push_back({uint32_t(start), 0, nalu});
    i += 3;
  }
  if (!packs.empty()) packs.back().length = uint32_t(size - packs.back().offset);
  return packs;
}

namespace {

constexpr const char* codec_name(uint32_t type) {
  return type == payload_h264 ? "libx264" : type == payload_h265 ? "libx265" : "mjpeg";
}

bool is_cbr(uint32_t m) { return m == venc_rc_h264_cbr || m == venc_rc_h265_cbr || m == venc_rc_mjpeg_cbr; }
// Only CBR H.264 or H.265 with a nonzero bitrate gets filler.
bool pads(const encoder_settings& s) {
  return (s.type == payload_h264 || s.type == payload_h265) && is_cbr(s.rc_mode) && s.bitrate > 0;
}
bool is_fixqp(uint32_t m) { return m == venc_rc_h264_fixqp || m == venc_rc_h265_fixqp || m == venc_rc_mjpeg_fixqp; }

// JPEG Q factor (1..99, higher is better) to an MJPEG quantiser scale (1..31).
int qscale_of(uint32_t qfactor) {
  // For example, qfactor 90 gives round(10/3) = 3. qfactor 1 gives 33, clamped to 31, and qfactor
  // 99 gives 0, clamped to 1.
  int q = int(std::lround((100.0 - std::clamp<uint32_t>(qfactor, 1, 99)) / 3.0));
  return std::clamp(q, 1, 31);
}

void set_rate(AVCodecContext* ctx, const encoder_settings& s) {
  int64_t bps = int64_t(s.bitrate) * 1000;
  // bitrate is in kbit/s. JPEG, fixed QP and zero bitrate leave the codec's rate fields untouched.
  if (s.type == payload_jpeg || is_fixqp(s.rc_mode) || bps <= 0) return;
  if (s.type == payload_mjpeg) {  // MJPEG only aims at the average
    ctx->bit_rate = bps;
    return;
  }
  // The buffer holds stat_time seconds at the bitrate, with 0 treated as 1, and is capped because
  // rc_buffer_size is an int. For example, 4000 kbit/s with stat_time 2 gives 8,000,000 bits.
  ctx->rc_buffer_size = int(std::min<int64_t>(bps * std::max<uint32_t>(s.stat_time, 1), INT32_MAX));
  ctx->rc_max_rate = bps;
  // CBR keeps the average at the bitrate; the variable modes only cap it.
  if (is_cbr(s.rc_mode)) ctx->bit_rate = bps;
}

std::string x26x_params(const encoder_settings& s) {
  char buf[256];
  // repeat-headers puts SPS and PPS in each key frame, which remember_still needs to find. With
  // scenecut off, key frames come only from the GOP or when forced.
  std::string p = "repeat-headers=1:scenecut=0";
  if (s.type == payload_h264) {
    p += ":log=0";
    // The fastest preset, with CABAC and the 8x8 transform back for the
    // profiles that have them (set here: the options come after the profile).
    p += s.profile == 0 ? ":cabac=0:8x8dct=0" : s.profile == 1 ? ":cabac=1:8x8dct=0" : ":cabac=1:8x8dct=1";
    if (s.slice_max_bytes) p += ":slice-max-size=" + std::to_string(s.slice_max_bytes);
  } else {
    // x265 takes the GOP length here as both keyint and min-keyint.
    std::snprintf(buf, sizeof buf, ":keyint=%u:min-keyint=%u:bframes=0:pools=none:frame-threads=1:lookahead-slices=0"
                  ":wpp=0:open-gop=0:info=0:log-level=error", s.gop, s.gop);
    p += buf;
    if (is_cbr(s.rc_mode)) p += ":strict-cbr=1";
  }
  if (is_fixqp(s.rc_mode)) {
    double ipratio = std::pow(2.0, (double(s.p_qp) - double(s.i_qp)) / 6.0);
    std::snprintf(buf, sizeof buf, ":qp=%u:ipratio=%.4f", std::min<uint32_t>(s.p_qp, 51), std::max(ipratio, 0.01));
    p += buf;
  } else {
    // The decoder's buffer starts nearly empty: the first second cannot run
    // over the rate on credit, so the bitrate holds from the start.
    p += ":vbv-init=0.1";
    // A zero bound means no limit, and any bound above 51 is cut to 51.
    if (s.min_qp) p += ":qpmin=" + std::to_string(std::min<uint32_t>(s.min_qp, 51));
    if (s.max_qp) p += ":qpmax=" + std::to_string(std::min<uint32_t>(s.max_qp, 51));
  }
  return p;
}

void set_codec_options(AVCodecContext* ctx, const encoder_settings& s, AVDictionary** opts) {
  if (s.type == payload_h264 || s.type == payload_h265) {
    av_dict_set(opts, "preset", "ultrafast", 0);
    av_dict_set(opts, "tune", "zerolatency", 0);
    av_dict_set(opts, "forced-idr", "1", 0);
    // CRF applies only to the variable modes. CBR and fixed QP rely on the rate or QP options
    // instead.
    if (!is_fixqp(s.rc_mode) && !is_cbr(s.rc_mode)) av_dict_set(opts, "crf", "23", 0);
    av_dict_set(opts, s.type == payload_h264 ? "x264-params" : "x265-params", x26x_params(s).c_str(), 0);
    if (s.type == payload_h264) av_dict_set(opts, "profile", s.profile == 0 ? "baseline" : s.profile == 1 ? "main" : "high", 0);
    return;
  }
  ctx->color_range = AVCOL_RANGE_JPEG;
  // The standard Huffman tables: RTP carries a JPEG with no others (RFC 2435).
  av_dict_set(opts, "huffman", "default", 0);
  // JPEG always uses Q factor 90. MJPEG uses a fixed scale for fixed QP or when it has no bitrate.
  bool fixed = s.type == payload_jpeg || is_fixqp(s.rc_mode) || s.bitrate == 0;
  if (fixed) {
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ctx->global_quality = FF_QP2LAMBDA * qscale_of(s.type == payload_jpeg ? 90 : s.qfactor);
  } else if (s.min_qfactor || s.max_qfactor) {
    // A higher Q factor gives a smaller scale, so max_qfactor sets qmin and min_qfactor sets qmax.
    // An unset bound takes the widest value, 99 or 1.
    ctx->qmin = qscale_of(s.max_qfactor ? s.max_qfactor : 99);
    ctx->qmax = qscale_of(s.min_qfactor ? s.min_qfactor : 1);
  }
}

}  // namespace

struct video_encoder::still_cache {
  uint64_t key = 0;
  encoded_frame key_frame;  // H.264/H.265: parameter sets and IDR; JPEG: the picture
  h264_stream_params h264;
  h265_stream_params h265;
  uint32_t index = 0;  // position in the GOP of the frame served last
};

// still_ exists from construction, so repeat_still and remember_still can dereference it without a
// check.
video_encoder::video_encoder() : still_(std::make_unique<still_cache>()) {}

// Also runs when open bails out after a partial allocation, because dropping the unique_ptr
// destroys the object.
video_encoder::~video_encoder() {
  avcodec_free_context(&ctx_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
}

std::unique_ptr<video_encoder> video_encoder::open(const encoder_settings& s) {
  const AVCodec* codec = avcodec_find_encoder_by_name(codec_name(s.type));
  // Rejects an unknown codec, sides under 16 pixels, and fps 0, which would make a zero time base.
  if (!codec || s.width < 16 || s.height < 16 || s.fps == 0) return nullptr;
  std::unique_ptr<video_encoder> e(new video_encoder());
  e->settings_ = s;
  e->ctx_ = avcodec_alloc_context3(codec);
  e->frame_ = av_frame_alloc();
  e->packet_ = av_packet_alloc();
  if (!e->ctx_ || !e->frame_ || !e->packet_) return nullptr;
  AVCodecContext* ctx = e->ctx_;
  ctx->width = int(s.width);
  ctx->height = int(s.height);
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, int(s.fps)};
  ctx->framerate = AVRational{int(s.fps), 1};
  // A gop of 0 becomes 1, meaning every frame is a key frame.
  ctx->gop_size = int(std::max<uint32_t>(s.gop, 1));
  ctx->max_b_frames = 0;
  ctx->thread_count = 1;
  if (s.sar_width && s.sar_height) ctx->sample_aspect_ratio = AVRational{int(s.sar_width), int(s.sar_height)};
  if (s.full_range) ctx->color_range = AVCOL_RANGE_JPEG;
  set_rate(ctx, s);
  AVDictionary* opts = nullptr;
  set_codec_options(ctx, s, &opts);
  int rc = avcodec_open2(ctx, codec, &opts);
  av_dict_free(&opts);
  if (rc < 0) return nullptr;
  e->frame_->format = AV_PIX_FMT_YUV420P;
  e->frame_->width = ctx->width;
  e->frame_->height = ctx->height;
  // The frame buffer is allocated once here and refilled by each send.
  if (av_frame_get_buffer(e->frame_, 0) < 0) return nullptr;
  return e;
}

bool video_encoder::reconfigure(const encoder_settings& s) {
  if (s == settings_) return true;
  // libx264 picks up a new bitrate and VBV through libavcodec on the next frame.
  if (s.type != payload_h264 || !s.same_but_bitrate(settings_) || is_fixqp(s.rc_mode)) return false;
  settings_ = s;
  set_rate(ctx_, s);
  // The filler budget and the cached key frame both belong to the old rate, so both are reset.
  unused_bits_ = 0;
  still_->key = 0;  // the cached key frame was made at the old rate
  return true;
}

bool video_encoder::repeat_still(uint64_t still_key, encoded_frame& out) {
  still_cache& c = *still_;
  if (still_key == 0 || still_key != c.key) return false;
  bool coded = settings_.type == payload_h264 || settings_.type == payload_h265;
  // The position in the GOP advances first. With gop 30, calls 1 to 29 build skip frames numbered
  // 1 to 29, and the 30th serves the key frame again. JPEG always serves the cached picture.
  if (coded) c.index = (c.index + 1) % std::max<uint32_t>(settings_.gop, 1);
  if (!coded || c.index == 0) {
    out.data = c.key_frame.data;
    out.packs = c.key_frame.packs;
  } else {
    out.data = settings_.type == payload_h264 ? make_h264_skip_frame(c.h264, c.index)
                                              : make_h265_skip_frame(c.h265, c.index);
    out.packs = split_packs(settings_.type, out.data.data(), out.data.size());
  }
  // Tells the next encode that the encoder's references no longer match the stream, so it must
  // force a key frame.
  repeated_ = true;
  unused_bits_ = 0;
  return true;
}

bool video_encoder::send(const yuv_image& pic, bool key) {
  if (av_frame_make_writable(frame_) < 0 || pic.width != settings_.width || pic.height != settings_.height)
    return false;
  // Source planes are tightly packed, while the frame's linesize may be wider, so each row is
  // copied separately.
  for (uint32_t row = 0; row < pic.height; ++row)
    std::memcpy(frame_->data[0] + size_t(row) * frame_->linesize[0], &pic.y[size_t(row) * pic.width], pic.width);
  for (uint32_t row = 0; row < pic.chroma_height(); ++row) {
    size_t src = size_t(row) * pic.chroma_width();
    std::memcpy(frame_->data[1] + size_t(row) * frame_->linesize[1], &pic.u[src], pic.chroma_width());
    std::memcpy(frame_->data[2] + size_t(row) * frame_->linesize[2], &pic.v[src], pic.chroma_width());
  }
  // pts counts frames in the 1/fps time base.
  frame_->pts = next_pts_++;
  frame_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  return avcodec_send_frame(ctx_, frame_) >= 0;
}

// Filler data appended to the access unit (after its slices) until the
// channel's bitrate is met; small remainders wait for a later frame.
void video_encoder::pad_to_rate(encoded_frame& out) {
  if (!pads(settings_)) return;
  int64_t rate = int64_t(settings_.bitrate) * 1000;
  // Each frame earns bitrate/fps bits and spends its own size. For example, at 4000 kbit/s and 25
  // fps a frame earns 160000 bits, and a 15000-byte frame leaves 40000 bits.
  unused_bits_ += rate / settings_.fps - int64_t(out.data.size()) * 8;
  // An overshoot is paid back within the statistics time, not forever.
  unused_bits_ = std::max(unused_bits_, -rate * std::max<uint32_t>(settings_.stat_time, 1));
  constexpr int64_t overhead = 7;  // start code, header, stop bit (H.265 header: 2 bytes)
  int64_t bytes = unused_bits_ / 8 - overhead;
  // Continuing the example, 5000 - 7 = 4993 filler bytes. Under 64 bytes nothing is written and
  // the balance waits for a later frame.
  if (bytes < 64) return;
  size_t at = out.data.size();
  // The NAL header for H.264 is 0x0C (type 12), and for H.265 it is 0x4C 0x01 (type 38). The
  // payload is 0xFF bytes followed by 0x80.
  if (settings_.type == payload_h264) out.data.insert(out.data.end(), {0, 0, 0, 1, 0x0C});
  else out.data.insert(out.data.end(), {0, 0, 0, 1, 0x4C, 0x01});
  out.data.insert(out.data.end(), size_t(bytes), 0xFF);
  out.data.push_back(0x80);
  out.packs.push_back({uint32_t(at), uint32_t(out.data.size() - at), settings_.type == payload_h264 ? 12u : 38u});
  // Continuing the example, 4999 bytes were appended, which leaves 8 bits in the balance.
  unused_bits_ -= int64_t(out.data.size() - at) * 8;
}

bool video_encoder::receive(encoded_frame& out) {
  // Takes at most one packet per call. Returns false when none is ready or when the packet yields
  // no packs.
  if (avcodec_receive_packet(ctx_, packet_) < 0) return false;
  out.data.assign(packet_->data, packet_->data + packet_->size);
  out.packs = split_packs(settings_.type, out.data.data(), out.data.size());
  av_packet_unref(packet_);
  return !out.packs.empty();
}

namespace {

// The payload of a pack: after its start code.
const uint8_t* nal_body(const encoded_frame& f, const nal_pack& p, size_t& size) {
  // The start code is 3 bytes when its third byte is 1, otherwise 4. The returned body begins at
  // the NAL header.
  size_t skip = f.data[p.offset + 2] == 1 ? 3 : 4;
  size = p.length - skip;
  return f.data.data() + p.offset + skip;
}

const nal_pack* find_nal(const encoded_frame& f, uint32_t type) {
  for (const auto& p : f.packs)
    if (p.nalu_type == type) return &p;
  return nullptr;
}

}  // namespace

// Keeps a still picture's key frame, and what its skip frames need.
void video_encoder::remember_still(uint64_t still_key, const encoded_frame& frame) {
  // Clearing the key first means a frame lacking headers or an IDR leaves no stale cache.
  still_cache& c = *still_;
  c.key = 0;
  bool h264 = settings_.type == payload_h264, h265 = settings_.type == payload_h265;
  if (h264 || h265) {
    // H.264 uses SPS 7, PPS 8 and IDR 5. H.265 uses SPS 33, PPS 34 and IDR 19 or 20.
    const nal_pack* sps = find_nal(frame, h264 ? 7 : 33);
    const nal_pack* pps = find_nal(frame, h264 ? 8 : 34);
    bool idr = h264 ? find_nal(frame, 5) != nullptr : (find_nal(frame, 19) || find_nal(frame, 20));
    if (!sps || !pps || !idr) return;
    size_t sps_size = 0, pps_size = 0;
    const uint8_t* sps_data = nal_body(frame, *sps, sps_size);
    const uint8_t* pps_data = nal_body(frame, *pps, pps_size);
    // The parsed parameters are what the skip-frame builders read later.
    bool parsed = h264 ? parse_h264_headers(sps_data, sps_size, pps_data, pps_size, c.h264)
                       : parse_h265_headers(sps_data, sps_size, pps_data, pps_size, c.h265);
    if (!parsed) return;
  }
  c.key_frame = frame;
  c.key = still_key;
  c.index = 0;
}

bool video_encoder::encode(const yuv_image& picture, uint64_t still_key, encoded_frame& out) {
  // A new still picture starts with a key frame that can be repeated; after
  // repeated frames the encoder's own references no longer match the stream.
  bool key = repeated_ || (still_key != 0 && still_key != last_key_);
  if (!send(picture, key)) return false;
  // Updated only after send succeeds, so a rejected picture still forces its key frame next time.
  last_key_ = still_key;
  repeated_ = false;
  if (!receive(out)) return false;
  // A still encoded again without a key keeps its cache. A live picture drops the cache.
  if (still_key != 0 && key) remember_still(still_key, out);
  else if (still_key == 0) still_->key = 0;
  if (still_key == 0) pad_to_rate(out);
  else unused_bits_ = 0;  // a still picture is not padded; live frames start afresh
  return true;
}

}  // namespace sdk_sim
