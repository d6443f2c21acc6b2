/*
 * Muxes encoded video, audio or whole TS data into an output through libavformat: TS and HLS
 * chunks handed to per-type write callbacks, FLV, RTMP or RTSP publishing to a URL, or RTP with an
 * exported SDP. open stores the config, checks it and the URL, creates the context and its
 * streams, refuses codecs the container cannot carry, attaches I/O (a URL for RTMP, a custom AVIO
 * buffer for the non-publishing types), then writes the header. The write methods turn capture
 * time stamps into strictly rising ticks of each stream's time base, counted from an origin set by
 * the first frame. Blocking network steps of publishing outputs are cut off by the interrupt
 * callback after 5 s or when the config's interrupt flag is set. close_output writes the trailer
 * and frees everything, so open can be called again; the write-callback table and the SDP sink are
 * process-wide.
 */
#include "delivery/ffmpeg_muxer.h"

#include "core/channel_rings.h"
#include "core/config.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// MPEG-TS packets are 188 bytes; custom TS buffers are whole multiples of it so every callback
// chunk holds whole packets.
constexpr int ts_packet_bytes = 188;
// 43 packets are 8084 bytes, the largest multiple of 188 within the 8192-byte callback buffer.
constexpr int ts_packets_per_chunk_max = 43;
constexpr int callback_buffer_bytes = 8192;
// Same limit as the text below, which feeds the "rw_timeout" option in microseconds.
constexpr int64_t publish_io_limit_us = 5000000;  // one blocking network step
constexpr const char* publish_io_limit_text = "5000000";
// PIDs the MPEG-TS muxer accepts for the PMT and the elementary streams.
constexpr long ts_pid_lowest = 32;
constexpr long ts_pid_highest = 8186;

// Default write callback of every output type without one; it takes the bytes and hands them
// nowhere.
int discard_bytes(void*, uint8_t*, int) { return 0; }

using write_callback_table = std::array<std::atomic<muxer_write_function>, muxer_output_type_count>;

// Filled once on first use: every type discards, HLS goes to the channel ring. Entries are read
// when a custom AVIO is created, so a callback set later reaches only muxers opened after it.
write_callback_table& write_callbacks() {
  static write_callback_table table;
  static std::once_flag filled;
  std::call_once(filled, [] {
    for (auto& entry : table) entry = &discard_bytes;
    table[output_hls] = static_cast<muxer_write_function>(&channel_ring_push);
  });
  return table;
}

std::mutex g_sdp_lock;
muxer_sdp_sink g_sdp_sink;

std::once_flag g_init_once;

bool starts_with_nocase(const std::string& text, const char* prefix) {
  size_t n = strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Publishing outputs reach only their own protocols: a setting that names
// file: or pipe: must never write on the device.
const char* allowed_protocols(int type) {
  // Protocol whitelist for publishing types; the other types get none.
  if (type == output_rtmp) return "rtmp,rtmps,tcp,tls";
  if (type == output_rtsp_push) return "tcp,tls";
  return nullptr;
}

// Non-publishing types pass any URL here.
bool publishing_url_allowed(int type, const std::string& url) {
  if (type == output_rtmp) return starts_with_nocase(url, "rtmp://") || starts_with_nocase(url, "rtmps://");
  if (type == output_rtsp_push) return starts_with_nocase(url, "rtsp://") || starts_with_nocase(url, "rtsps://");
  return true;
}

const char* format_name(int type) {
  switch (type) {
    case output_ts:
    case output_hls: return "mpegts";
    case output_flv:
    case output_rtmp: return "flv";
    case output_rtsp_push: return "rtsp";
    default: return "rtp";
  }
}

// Unknown audio codes fall back to AAC.
AVCodecID audio_codec_for(int32_t code) {
  switch (code) {
    case muxer_code::mp3: return AV_CODEC_ID_MP3;
    case muxer_code::mp2: return AV_CODEC_ID_MP2;
    case muxer_code::ac3: return AV_CODEC_ID_AC3;
    case muxer_code::g711a: return AV_CODEC_ID_PCM_ALAW;
    case muxer_code::g711u: return AV_CODEC_ID_PCM_MULAW;
    case muxer_code::opus: return AV_CODEC_ID_OPUS;
    default: return AV_CODEC_ID_AAC;
  }
}

// Unknown video codes give no codec, and add_video_stream then adds no video stream.
AVCodecID video_codec_for(int32_t code) {
  switch (code) {
    case muxer_code::h264: return AV_CODEC_ID_H264;
    case muxer_code::h265: return AV_CODEC_ID_HEVC;
    case muxer_code::mjpeg: return AV_CODEC_ID_MJPEG;
    default: return AV_CODEC_ID_NONE;
  }
}

// av_mallocz zeroes the padding that libavcodec expects behind extradata; empty bytes leave the
// parameters without extradata and count as success.
bool copy_extradata(AVCodecParameters* par, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return true;
  par->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return false;
  memcpy(par->extradata, bytes.data(), bytes.size());
  par->extradata_size = static_cast<int>(bytes.size());
  return true;
}

// Length of the ADTS header at the start of an AAC frame, 0 when it has none.
uint32_t adts_header_length(const uint8_t* data, uint32_t length) {
  // Checks the 12-bit sync word and layer 00 (the MPEG version bit is ignored); protection_absent
  // set means no CRC, 7 bytes, otherwise 9.
  if (length < 7 || data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) return 0;
  return (data[1] & 0x01) ? 7 : 9;
}

std::string error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

long clamp_pid(long pid, long highest) { return std::clamp(pid, ts_pid_lowest, highest); }

// Every '&'-separated item keeps its name and '=' and loses its value; an item without '=' becomes
// "***" whole. "a=1&b" gives "a=***&***", and an empty query gives "***".
std::string redact_query(const std::string& query) {
  std::string out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(start, end - start);
    size_t eq = item.find('=');
    if (!out.empty()) out += '&';
    out += (eq == std::string::npos) ? std::string("***") : item.substr(0, eq + 1) + "***";
    start = end + 1;
  }
  return out;
}

}  // namespace

// Out-of-range types are ignored; a null callback restores discarding.
void set_muxer_write_callback(int output_type, muxer_write_function callback) {
  if (output_type < 0 || output_type >= muxer_output_type_count) return;
  write_callbacks()[output_type] = callback ? callback : &discard_bytes;
}

muxer_write_function get_muxer_write_callback(int output_type) {
  if (output_type < 0 || output_type >= muxer_output_type_count) return &discard_bytes;
  return write_callbacks()[output_type];
}

// The sink is copied under the lock by sink_sdp and called outside it.
void set_muxer_sdp_sink(muxer_sdp_sink sink) {
  std::lock_guard<std::mutex> hold(g_sdp_lock);
  g_sdp_sink = std::move(sink);
}

// Once per process: verbose logging and libavformat's network setup.
void init_ffmpeg_network() {
  std::call_once(g_init_once, [] {
    av_log_set_level(AV_LOG_VERBOSE);
    avformat_network_init();
  });
}

std::string redact_url(const std::string& url) {
  size_t query_at = url.find('?');
  std::string head = url.substr(0, query_at);
  std::string query = query_at == std::string::npos ? std::string() : url.substr(query_at + 1);
  size_t scheme_end = head.find("://");
  if (scheme_end != std::string::npos) {
    size_t host_at = scheme_end + 3;
    size_t path_at = std::min(head.find('/', host_at), head.size());
    // Only an '@' between the host start and the first '/' counts as user info.
    size_t user_end = head.rfind('@', path_at);
    if (user_end != std::string::npos && user_end >= host_at) head.replace(host_at, user_end - host_at, "***");
    // Recomputed because the replacement changed the head's length.
    path_at = std::min(head.find('/', host_at), head.size());
    // An RTMP path is the application and then the stream key.
    if (starts_with_nocase(head, "rtmp") && path_at < head.size()) {
      size_t key_at = head.find('/', path_at + 1);
      if (key_at != std::string::npos && key_at + 1 < head.size()) head.replace(key_at + 1, std::string::npos, "***");
    }
  }
  return query_at == std::string::npos ? head : head + "?" + redact_query(query);
}

// AAC until open picks the configured audio codec.
ffmpeg_muxer::ffmpeg_muxer() : audio_codec_id_(AV_CODEC_ID_AAC) {}

ffmpeg_muxer::~ffmpeg_muxer() {
  close_output();
  av_packet_free(&packet_);
}

std::unique_ptr<i_muxer> ffmpeg_muxer_new() {
  init_ffmpeg_network();
  return std::make_unique<ffmpeg_muxer>();
}

bool ffmpeg_muxer::check_config() const {
  const muxer_config& c = config_;
  return c.sample_rate > 0 && c.channels > 0 && c.audio_bitrate > 0 && c.width > 0 && c.height > 0 &&
         c.frame_rate > 0 && c.video_bitrate > 0;
}

bool ffmpeg_muxer::is_publishing() const {
  return config_.output_type == output_rtmp || config_.output_type == output_rtsp_push;
}

// Returns -1 when already open; muxer_open_unusable for a bad config, type or URL or an
// unsupported codec; other step failures give -1. Any failure frees the partial context, so a
// later open can retry; config_ keeps the new settings either way.
int ffmpeg_muxer::open(const muxer_config& config) {
  if (context_) return -1;
  config_ = config;
  // Zero rates or sizes stay zero until the output is configured again.
  if (!check_config()) return muxer_open_unusable;
  const int type = config_.output_type;
  if (type < 0 || type >= muxer_output_type_count) return muxer_open_unusable;
  if (!publishing_url_allowed(type, config_.url)) {
    printf("muxer %d,type:%d refuses url %s\n", config_.stream_id, type, redact_url(config_.url).c_str());
    return muxer_open_unusable;
  }
  // Order matters: streams exist before the codec check, and pb is set before the header. RTSP
  // push gets its URL at context creation and no custom AVIO.
  int result = create_context();
  if (result == 0 && !streams_supported()) result = muxer_open_unusable;
  if (result == 0) result = config_.output_type == output_rtmp ? prepare_url_io() : attach_custom_io();
  if (result == 0) result = write_header();
  if (result != 0) {
    close_output();
    return result;
  }
  // Only the RTP types describe themselves by SDP, once the header fixed their parameters.
  if (type >= output_rtp_video && type <= output_rtp_ts) export_sdp();
  return 0;
}

int ffmpeg_muxer::create_context() {
  const int type = config_.output_type;
  // Only the rtsp muxer takes the URL at allocation; RTMP opens it later through avio_open2.
  const char* url = type == output_rtsp_push ? config_.url.c_str() : nullptr;
  if (avformat_alloc_output_context2(&context_, nullptr, format_name(type), url) < 0 || !context_) {
    context_ = nullptr;
    printf("avformat_alloc_output_context2 failed.\n");
    return -1;
  }
  // The packet is allocated once and reused over reopenings; the destructor frees it.
  packet_ = packet_ ? packet_ : av_packet_alloc();
  if (!packet_) return -1;
  audio_codec_id_ = audio_codec_for(config_.audio_codec);
  // RTP TS carries only the data stream; RTP audio and audio-only configs add no video; RTP video
  // and RTP TS add no audio, and audio needs has_audio.
  if (type == output_rtp_ts) add_data_stream();
  if (type != output_rtp_audio && type != output_rtp_ts && !config_.audio_only) add_video_stream();
  bool audio_type = type != output_rtp_video && type != output_rtp_ts;
  if (audio_type && config_.has_audio) add_audio_stream();
  set_context_fields();
  return 0;
}

void ffmpeg_muxer::add_data_stream() {
  data_ = avformat_new_stream(context_, nullptr);
  if (!data_) return;
  data_->codecpar->codec_type = AVMEDIA_TYPE_DATA;
  data_->codecpar->codec_id = AV_CODEC_ID_MPEG2TS;
}

void ffmpeg_muxer::add_video_stream() {
  AVCodecID id = video_codec_for(config_.video_codec);
  if (id == AV_CODEC_ID_NONE) return;
  video_ = avformat_new_stream(context_, nullptr);
  if (!video_) return;
  AVCodecParameters* par = video_->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = id;
  par->bit_rate = config_.video_bitrate;
  par->width = config_.width;
  par->height = config_.height;
  // MJPEG gets a pixel format and full JPEG range.
  if (id == AV_CODEC_ID_MJPEG) {
    par->format = AV_PIX_FMT_YUV420P;
    par->color_range = AVCOL_RANGE_JPEG;
  }
  bool ts = config_.output_type == output_ts || config_.output_type == output_hls;
  // TS and HLS tick at 90 kHz, others at the frame rate: at 25 fps a frame 40 000 us later is one
  // tick on.
  video_->time_base = ts ? AVRational{1, 90000} : AVRational{1, config_.frame_rate};
  copy_extradata(par, config_.extradata);
}

void ffmpeg_muxer::add_audio_stream() {
  audio_ = avformat_new_stream(context_, nullptr);
  if (!audio_) return;
  AVCodecParameters* par = audio_->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = static_cast<AVCodecID>(audio_codec_id_);
  par->bit_rate = config_.audio_bitrate;
  par->sample_rate = config_.sample_rate;
  av_channel_layout_default(&par->ch_layout, config_.channels);
  bool ts = config_.output_type == output_ts || config_.output_type == output_hls;
  // At 48 kHz a 20 ms frame is 960 ticks.
  audio_->time_base = ts ? AVRational{1, 90000} : AVRational{1, config_.sample_rate};
  // The AudioSpecificConfig describes AAC only; other codecs get no foreign extradata.
  if (par->codec_id == AV_CODEC_ID_AAC) copy_extradata(par, config_.audio_specific_config);
}

// A codec the container cannot carry (HEVC in this FLV) fails for good, before
// any connection is made.
bool ffmpeg_muxer::streams_supported() const {
  // avformat_query_codec returns 0 only for a codec the format is known not to carry; an unknown
  // answer (negative) lets the stream through.
  for (unsigned i = 0; i < context_->nb_streams; ++i) {
    AVCodecID id = context_->streams[i]->codecpar->codec_id;
    if (avformat_query_codec(context_->oformat, id, FF_COMPLIANCE_NORMAL) == 0) {
      printf("muxer %d,type:%d: %s cannot carry %s\n", config_.stream_id, config_.output_type,
             context_->oformat->name, avcodec_get_name(id));
      return false;
    }
  }
  return true;
}

void ffmpeg_muxer::set_context_fields() {
  const int type = config_.output_type;
  // 500 000 us: at most half a second of interleaving before packets go out.
  context_->max_interleave_delta = 500000;
  // RTP payload size: 1350 bytes with Opus, 1200 otherwise; RTP TS uses 1500.
  if (type == output_rtp_video || type == output_rtp_audio)
    context_->packet_size = audio_codec_id_ == AV_CODEC_ID_OPUS ? 1350 : 1200;
  if (type == output_rtp_ts) context_->packet_size = 1500;
  if (type == output_rtp_video || type == output_rtp_audio) {
    // The sender reports pair wall-clock time with RTP time from this epoch on
    // (whole milliseconds, as libavformat keeps it); see anchor_origin.
    rtp_epoch_ = (av_gettime() - rtp_epoch_lead_us) / 1000 * 1000;
    context_->start_time_realtime = rtp_epoch_;
  }
  // Publishing outputs do their own network I/O and need the interrupt and whitelist; the others
  // write to the custom AVIO.
  if (is_publishing()) {
    context_->interrupt_callback = AVIOInterruptCB{&ffmpeg_muxer::interrupt_callback, this};
    context_->protocol_whitelist = av_strdup(allowed_protocols(type));
  } else {
    context_->flags = AVFMT_FLAG_CUSTOM_IO;
    // Hand on whole buffers only: TS chunks keep their size.
    context_->flush_packets = 0;
  }
}

int ffmpeg_muxer::attach_custom_io() {
  const int type = config_.output_type;
  if (type == output_rtsp_push) return 0;
  int size = callback_buffer_bytes;
  if (type == output_ts) {
    // Chunk size in whole packets, 1 to 43: 1316 bytes gives 7 packets (1316), 100 gives 1 (188),
    // 20 000 gives 43 (8084).
    int packets = std::clamp(config_.ts_chunk_bytes / ts_packet_bytes, 1, ts_packets_per_chunk_max);
    size = packets * ts_packet_bytes;
  } else if (type == output_hls) {
    size = ts_packets_per_chunk_max * ts_packet_bytes;
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(size));
  if (!buffer) return -1;
  // The stream id reaches the write callback as its opaque pointer.
  void* opaque = reinterpret_cast<void*>(static_cast<intptr_t>(config_.stream_id));
  custom_io_ = avio_alloc_context(buffer, size, 1, opaque, nullptr, get_muxer_write_callback(type), nullptr);
  // On failure the buffer is freed here; otherwise custom_io_ owns it until close_output.
  if (!custom_io_) {
    av_free(buffer);
    return -1;
  }
  context_->pb = custom_io_;
  return 0;
}

int ffmpeg_muxer::prepare_url_io() {
  AVDictionary* options = nullptr;
  // FFmpeg's own RTMP reads "timeout" as a listen time: bound the I/O instead.
  av_dict_set(&options, "rw_timeout", publish_io_limit_text, 0);
  av_dict_set(&options, "protocol_whitelist", allowed_protocols(output_rtmp), 0);
  AVIOInterruptCB interrupt{&ffmpeg_muxer::interrupt_callback, this};
  // Both the deadline and rw_timeout bound the connection, so a dead server cannot hold open for
  // long.
  arm_deadline();
  int result = avio_open2(&context_->pb, config_.url.c_str(), AVIO_FLAG_WRITE, &interrupt, &options);
  disarm_deadline();
  av_dict_free(&options);
  if (result < 0) {
    printf("avio_open failed %s %p\n", redact_url(config_.url).c_str(), static_cast<void*>(context_));
    return -1;
  }
  return 0;
}

void ffmpeg_muxer::build_options(AVDictionary** options) {
  if (config_.output_type == output_ts) build_ts_options(options);
  // RTSP publishing sends media over the TCP connection.
  if (config_.output_type == output_rtsp_push) av_dict_set(options, "rtsp_transport", "tcp", 0);
}

// Each stream id shifts the TS ids by 10: stream 2 adds 20 to the transport stream id and both
// PIDs.
void ffmpeg_muxer::build_ts_options(AVDictionary** options) {
  const long n = config_.stream_id;
  const long streams = std::max(1u, context_->nb_streams);
  long tsid = std::clamp<long>(static_cast<long>(config.ts_transport_stream_id) + 10 * n, 1, 65535);
  long pmt = clamp_pid(static_cast<long>(config.ts_pmt_start_pid) + 10 * n, ts_pid_highest);
  // The start PID is clamped so all elementary PIDs, start to start plus streams minus one, stay
  // within the highest PID.
  long start = clamp_pid(static_cast<long>(config.ts_start_pid) + 10 * n, ts_pid_highest - streams + 1);
  // The muxer refuses a PMT PID that is also an elementary PID.
  if (pmt >= start && pmt < start + streams) start = pmt + streams <= ts_pid_highest ? pmt + 1 : pmt - streams;
  av_dict_set_int(options, "mpegts_transport_stream_id", tsid, 0);
  av_dict_set_int(options, "mpegts_pmt_start_pid", pmt, 0);
  av_dict_set_int(options, "mpegts_start_pid", start, 0);
  // The table version is a 5-bit field, hence the mask.
  av_dict_set_int(options, "tables_version", config.ts_tables_version & 31, 0);
  av_dict_set(options, "time_zone", "0", 0);
  std::string service = config.ts_service_name.str();
  // Stream 0 keeps the plain service name; stream 2 gets the name with "2" appended.
  if (n != 0) service += std::to_string(n);
  av_dict_set(&context_->metadata, "service_name", service.c_str(), 0);
  av_dict_set(&context_->metadata, "service_provider", config.ts_service_provider.str().c_str(), 0);
  if (config_.ts_mux_rate > 0) {
    // The setting is in kbit/s with a floor of 3 Mbit/s: 2000 gives 3 000 000, 5000 gives 5 000
    // 000.
    int64_t rate = std::max<int64_t>(static_cast<int64_t>(config_.ts_mux_rate) * 1000, 3000000);
    printf("tsbitrate:%d\n", static_cast<int>(rate));
    av_dict_set_int(options, "muxrate", rate, 0);
    av_dict_set(options, "pcr_period", "1", 0);
    // A constant mux rate gets 2 s of muxing delay and 9 s of interleaving; without it 0.3 s of
    // delay.
    context_->max_delay = 2000000;
    context_->max_interleave_delta = 9000000;
  } else {
    context_->max_delay = 300000;
  }
}

int ffmpeg_muxer::write_header() {
  AVDictionary* options = nullptr;
  build_options(&options);
  arm_deadline();
  int result = avformat_write_header(context_, &options);
  disarm_deadline();
  av_dict_free(&options);
  if (result < 0) {
    printf("muxer %d,type:%d write header failed: %s\n", config_.stream_id, config_.output_type,
           error_text(result).c_str());
    return -1;
  }
  // Marks the header as written, so close_output writes a trailer only then.
  header_written_ = true;
  return 0;
}

std::string ffmpeg_muxer::export_sdp() {
  const int type = config_.output_type;
  if (!context_ || type < output_rtp_video || type > output_rtp_ts) return std::string();
  std::vector<char> text(16384, '\0');
  AVFormatContext* contexts[1] = {context_};
  // A failed SDP returns empty without telling the sink.
  if (av_sdp_create(contexts, 1, text.data(), static_cast<int>(text.size())) < 0) return std::string();
  std::string sdp(text.data());
  sink_sdp(sdp);
  // close_output then tells the sink the SDP is gone.
  sdp_given_ = true;
  return sdp;
}

void ffmpeg_muxer::sink_sdp(const std::string& sdp) const {
  muxer_sdp_sink sink;
  {
    std::lock_guard<std::mutex> hold(g_sdp_lock);
    sink = g_sdp_sink;
  }
  const int type = config_.output_type;
  // The sink learns the stream id, whether this is the video or the TS description, and the text
  // (empty on close).
  if (sink) sink(config_.stream_id, type == output_rtp_video, type == output_rtp_ts, sdp);
}

// Time stamps count from the first frame; an RTP output counts from its epoch
// instead, at the wall-clock time of the first frame's capture, so that every
// sender report states the capture time of the packets it describes, the same
// for video and audio (a player re-bases a track whose report disagrees).
// Time stamps are the capture clock (the monotonic clock); one that is not is
// taken as captured on arrival.
void ffmpeg_muxer::anchor_origin(uint64_t time_stamp) {
  // Set once by the first frame of either kind; both tracks count from it.
  have_origin_ = true;
  origin_ = time_stamp;
  if (rtp_epoch_ == 0) return;
  // Age is how long ago the frame was captured; outside 0 to the lead it counts as captured now.
  int64_t age = av_gettime_relative() - static_cast<int64_t>(time_stamp);
  if (age < 0 || age > rtp_epoch_lead_us) age = 0;
  int64_t since_epoch = std::max<int64_t>(av_gettime() - age - rtp_epoch_, 0);
  // Moves the origin back by the capture's distance from the epoch: epoch 10 000 000, wall clock
  // 10 300 000 and age 100 000 give 200 000, so the first frame lands 200 ms after the epoch.
  origin_ = time_stamp - static_cast<uint64_t>(since_epoch);
}

int64_t ffmpeg_muxer::relative_time(uint64_t time_stamp, AVStream* stream, int64_t& last) {
  // A stamp before the origin wraps in unsigned subtraction and becomes negative here.
  int64_t elapsed = static_cast<int64_t>(time_stamp - origin_);
  int64_t time = av_rescale_q(elapsed, AVRational{1, 1000000}, stream->time_base);
  // Ticks rise strictly: two frames 10 ms apart at 1/25 round to the same tick, and the second
  // gets one more.
  if (time <= last) time = last + 1;
  last = time;
  return time;
}

int ffmpeg_muxer::write_packet(AVStream* stream, const uint8_t* data, uint32_t length, int64_t time, bool key) {
  if (length > static_cast<uint32_t>(INT32_MAX)) return AVERROR(EINVAL);
  // Clears the previous packet's fields before the reused packet is filled.
  av_packet_unref(packet_);
  // Not reference-counted: libavformat copies what it keeps.
  packet_->data = const_cast<uint8_t*>(data);
  packet_->size = static_cast<int>(length);
  packet_->stream_index = stream->index;
  packet_->pts = time;
  packet_->dts = time;
  packet_->flags = key ? AV_PKT_FLAG_KEY : 0;
  if (is_publishing()) arm_deadline();
  int result = av_interleaved_write_frame(context_, packet_);
  if (is_publishing()) disarm_deadline();
  return result;
}

int ffmpeg_muxer::write_video(const uint8_t* data, uint32_t length, int kind, uint64_t time_stamp) {
  if (!have_origin_) anchor_origin(time_stamp);
  if (!context_) return -1;
  if (config_.audio_only || !video_) return 0;
  int64_t time = relative_time(time_stamp, video_, last_video_);
  // Every kind but plain frames is marked as a key frame.
  return write_packet(video_, data, length, time, kind != muxer_code::kind_plain);
}

int ffmpeg_muxer::write_audio(const uint8_t* data, uint32_t length, uint64_t time_stamp) {
  if (!have_origin_) anchor_origin(time_stamp);
  const int type = config_.output_type;
  // These outputs take raw AAC frames, so an ADTS header is cut off first.
  bool raw_aac = type == output_flv || type == output_rtmp || type == output_rtp_audio ||
                 type == output_rtsp_push || config.vmix_compatible != 0;
  if (audio_codec_id_ == AV_CODEC_ID_AAC && raw_aac) {
    uint32_t header = adts_header_length(data, length);
    if (header > 0 && length <= header) return 0;  // a header without a frame
    data += header;
    length -= header;
  }
  if (!config_.has_audio) return 0;
  if (!context_) return -1;
  if (!audio_) return 0;
  int64_t time = relative_time(time_stamp, audio_, last_audio_);
  return write_packet(audio_, data, length, time, true);
}

// Times from the monotonic clock: a wall-clock step must not send them backwards.
int ffmpeg_muxer::write_data(const uint8_t* data, uint32_t length) {
  if (!context_ || !data_) return -1;
  int64_t now = av_gettime_relative();
  // The first data write fixes the origin; times never go back, but may repeat.
  if (data_origin_ < 0) data_origin_ = now;
  int64_t time = av_rescale_q(now - data_origin_, AVRational{1, 1000000}, data_->time_base);
  time = std::max(time, last_data_);
  last_data_ = time;
  return write_packet(data_, data, length, time, false);
}

int ffmpeg_muxer::flush() {
  if (!context_) return -1;
  if (is_publishing()) arm_deadline();
  // A null packet empties libavformat's interleaving queue.
  av_interleaved_write_frame(context_, nullptr);
  // What follows starts a new segment or file: let it open with PAT and PMT.
  if (config_.output_type == output_ts || config_.output_type == output_hls)
    av_opt_set(context_->priv_data, "mpegts_flags", "+resend_headers", 0);
  // Hands the partly filled buffer to the write callback now, so this chunk can be smaller than a
  // full buffer.
  if (context_->pb) avio_flush(context_->pb);
  if (is_publishing()) disarm_deadline();
  return 0;
}

void ffmpeg_muxer::close_output() {
  if (!context_) return;
  // The SDP no longer stands once the output goes.
  if (sdp_given_) sink_sdp(std::string());
  sdp_given_ = false;
  // Publishing outputs may block in the trailer and close; the deadline bounds both.
  arm_deadline();
  if (header_written_) av_write_trailer(context_);
  header_written_ = false;
  // Only RTMP opened its pb through avio_open2, so only that one is closed here.
  if (config_.output_type == output_rtmp && context_->pb) avio_closep(&context_->pb);
  disarm_deadline();
  if (custom_io_) {
    context_->pb = nullptr;
    // Frees the buffer the AVIO context holds now, which may differ from the one given to it.
    av_freep(&custom_io_->buffer);
    avio_context_free(&custom_io_);
  }
  avformat_free_context(context_);
  context_ = nullptr;
  video_ = nullptr;
  audio_ = nullptr;
  data_ = nullptr;
}

// The interrupt callback reads this deadline, 5 s ahead; 0 means none.
void ffmpeg_muxer::arm_deadline() { deadline_ = av_gettime_relative() + publish_io_limit_us; }

void ffmpeg_muxer::disarm_deadline() { deadline_ = 0; }

// Returns 1 to abort the blocking step when the config's interrupt flag is set or an armed
// deadline has passed.
int ffmpeg_muxer::interrupt_callback(void* opaque) {
  auto* self = static_cast<ffmpeg_muxer*>(opaque);
  if (self->config_.interrupt && self->config_.interrupt->load()) return 1;
  int64_t deadline = self->deadline_.load();
  return deadline != 0 && av_gettime_relative() > deadline ? 1 : 0;
}
