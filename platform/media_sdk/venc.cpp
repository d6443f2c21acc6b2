// VENC of the stand-in: encoder channels with their attributes and a worker
// thread each that takes pictures from the bound VPSS channel at the channel's
// frame rate, encodes them and queues the frames for GetStream. A channel's
// descriptor is readable exactly while frames are queued.
#include "platform/media_sdk/sdk_state.h"
#include "platform/media_sdk/test_card.h"
#include "platform/media_sdk/venc_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace sdk_sim {
namespace {

// A worker that finds this many frames queued drops the frame it would have encoded.
constexpr size_t queue_limit = 30;
// Poll interval of an idle worker.
constexpr int64_t idle_poll_us = 10000;

// Per-channel counters and stall switches for the media_sim hooks; cleared when a channel is
// created and by venc_reset.
std::atomic<uint64_t> g_encoded[max_venc_chn];
std::atomic<uint64_t> g_dropped[max_venc_chn];
std::atomic<bool> g_stalled[max_venc_chn];

// A channel's settings. The worker copies the whole record under the channel's mutex once per
// frame, so a change applies from the next frame on.
struct channel_params {
  venc_chn_attr attr{};
  venc_rc_param rc{};
  venc_h264_vui h264_vui{};
  venc_h265_vui h265_vui{};
  venc_slice_split h264_split{};
};

// Where the channel's next picture comes from, looked up module by module.
struct frame_plan {
  bool ok = false;
  picture_request request;
  uint32_t source_rate = 0;  // the input's rate, 0 for a still picture without signal
  // Nonzero only for a user picture; zero marks a live picture.
  uint64_t still_key = 0;
  overlay_list overlays;
};

uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull + 0x9E3779B97F4A7C15ull; }

// Walks the bind chain back from the encoder. It goes from the VENC channel to a running VPSS
// channel, then from the binding into that VPSS group (looked up as channel 0) to a VI channel.
// That VI channel must be enabled and have a signal or a user picture. Any broken link leaves ok
// false, and the worker idles.
frame_plan plan_frame(int chn, uint32_t width, uint32_t height) {
  frame_plan p;
  mpp_chn vpss{}, vi{};
  if (!bind_source({mod_venc, 0, chn}, vpss) || vpss.mod_id != mod_vpss) return p;
  vpss_view vp;
  if (!vpss_channel_view(vpss.dev_id, vpss.chn_id, vp) || !vp.running) return p;
  if (!bind_source({mod_vpss, vpss.dev_id, 0}, vi) || vi.mod_id != mod_vi) return p;
  vi_view v;
  if (!vi_channel_view(vi.chn_id, v) || !v.enabled || (!v.user_picture && !v.signal)) return p;
  picture_request& r = p.request;
  r.still = v.user_picture;
  r.group = v.group;
  r.dest_width = v.dest_width;
  r.dest_height = v.dest_height;
  r.crop = vp.crop;
  r.crop_rect = vp.crop_rect;
  r.frame_index = v.frame_index;
  r.still_image = v.user_image;
  r.still_version = v.user_version;
  r.width = width;
  r.height = height;
  // A still without signal has no rate to follow.
  p.source_rate = v.signal ? v.input_rate : 0;
  p.overlays = venc_overlays(chn);
  // The key covers everything that changes an encoded still, overlay revision included, so an
  // unchanged key lets the encoder repeat its last frame.
  if (r.still) {
    uint64_t k = mix(mix(mix(mix(7, r.still_version), p.overlays.revision), uint64_t(width) << 32 | height),
                     uint64_t(r.dest_width) << 32 | r.dest_height);
    if (r.crop) k = mix(mix(k, uint64_t(uint32_t(r.crop_rect.x)) << 32 | uint32_t(r.crop_rect.y)),
                        uint64_t(r.crop_rect.width) << 32 | r.crop_rect.height);
    // 0 means live, so a hash of 0 becomes 1.
    p.still_key = k ? k : 1;
  }
  p.ok = true;
  return p;
}

// Frame rates are accepted in 1..240.
bool valid_rate(uint32_t r) { return r > 0 && r <= 240; }

// The encode rate: the destination rate, never above the source's.
uint32_t encode_rate(const venc_rc_attr& rc, uint32_t source_rate) {
  // With src 30, dst 15 and input 25 the result is 15. With dst 0 and the same input it is 25. An
  // input at 10 caps both to 10.
  uint32_t src = valid_rate(rc.src_frame_rate) ? rc.src_frame_rate : 30;
  if (source_rate) src = std::min(src, source_rate);
  uint32_t dst = valid_rate(rc.dst_frame_rate) ? rc.dst_frame_rate : src;
  return std::max<uint32_t>(std::min(dst, src), 1);
}

// Turns a channel record into encoder settings. Zero gop and stat_time become 1, zero qfactor
// becomes 90, and JPEG gets rc_mode 0. MJPEG qfactor limits from the rc param override the
// attribute's only when either is nonzero.
encoder_settings settings_of(const channel_params& c, uint32_t fps) {
  encoder_settings s;
  const venc_rc_attr& rc = c.attr.rc;
  s.type = c.attr.venc.type;
  s.width = c.attr.venc.pic_width;
  s.height = c.attr.venc.pic_height;
  s.fps = fps;
  s.gop = std::max<uint32_t>(rc.gop, 1);
  s.rc_mode = s.type == payload_jpeg ? 0 : rc.rc_mode;
  s.bitrate = rc.bitrate;
  s.stat_time = std::max<uint32_t>(rc.stat_time, 1);
  s.i_qp = rc.i_qp;
  s.p_qp = rc.p_qp;
  s.qfactor = rc.qfactor ? rc.qfactor : 90;
  s.min_qfactor = rc.min_qfactor;
  s.max_qfactor = rc.max_qfactor;
  if (s.type == payload_mjpeg && (c.rc.min_qfactor || c.rc.max_qfactor)) {
    s.min_qfactor = c.rc.min_qfactor;
    s.max_qfactor = c.rc.max_qfactor;
  }
  if (s.type == payload_h264 || s.type == payload_h265) {
    s.min_qp = c.rc.min_qp;
    // A max_qp of 51 or more is passed as 0, including the default 51 set at creation.
    s.max_qp = c.rc.max_qp < 51 ? c.rc.max_qp : 0;
  }
  s.profile = c.attr.venc.profile;
  if (s.type == payload_h264 && c.h264_vui.aspect_ratio_info_present) {
    // aspect_ratio_idc 1 is square pixels; any other value passes sar_width and sar_height as
    // given.
    bool square = c.h264_vui.aspect_ratio_idc == 1;
    s.sar_width = square ? 1 : c.h264_vui.sar_width;
    s.sar_height = square ? 1 : c.h264_vui.sar_height;
  }
  s.full_range = s.type == payload_h264 ? c.h264_vui.video_full_range != 0 : c.h265_vui.video_full_range != 0;
  // Only split mode 0 is applied, with a floor of 128 bytes per slice.
  if (s.type == payload_h264 && c.h264_split.enable && c.h264_split.split_mode == 0)
    s.slice_max_bytes = std::max<uint32_t>(c.h264_split.slice_size, 128);
  return s;
}

// One encoder channel. mutex_ guards the parameters, receiving_, stop_, both queues, seq_ and
// ready_. The worker started in the constructor is the only producer; get_stream and
// release_stream consume.
class venc_channel {
 public:
  // Defaults for records the attribute does not carry; the worker starts only after they are set.
  venc_channel(int chn, const venc_chn_attr& attr) : chn_(chn) {
    params_.attr = attr;
    params_.rc.max_qp = 51;
    params_.rc.max_i_qp = 51;
    params_.rc.max_qfactor = 99;
    params_.rc.min_qfactor = 1;
    params_.h264_vui.timing_info_present = 1;
    params_.h264_vui.num_units_in_tick = 1;
    params_.h264_vui.time_scale = 60;
    params_.h265_vui.timing_info_present = 1;
    params_.h265_vui.num_units_in_tick = 1;
    params_.h265_vui.time_scale = 30;
    params_.h264_split.slice_size = 1024;
    worker_ = std::thread([this] { run(); });
  }
  // Joins the worker, so dropping the last reference blocks until the worker exits.
  ~venc_channel() { shutdown(); }

  // stop_ is set under the lock so no waiter can miss it. Both condition variables are woken, so a
  // blocked get_stream returns unexist and wait_until returns false. A second call skips the join
  // because the thread is no longer joinable.
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    work_cv_.notify_all();
    data_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // Runs f on the parameters under the lock and returns its result, so a check and a write happen
  // together.
  template <class F>
  auto with_params(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(params_);
  }
  // The worker reads receiving_ on its next pass, within idle_poll_us while idle.
  void set_receiving(bool on) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      receiving_ = on;
    }
    work_cv_.notify_all();
  }
  bool receiving() {
    std::lock_guard<std::mutex> lock(mutex_);
    return receiving_;
  }
  // ready_ is posted in push and taken in get_stream, once per frame each.
  int fd() const { return ready_.fd(); }
  void query(venc_chn_stat& stat);
  int32_t get_stream(venc_stream& stream, int32_t block);
  int32_t release_stream(const venc_stream& stream);

 private:
  void run();
  bool wait_until(int64_t due_us);
  void push(std::shared_ptr<encoded_frame> frame);
  bool queue_full();

  const int chn_;
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable data_cv_;
  channel_params params_;
  bool receiving_ = false;
  bool stop_ = false;
  // queued_ holds frames encoded but not yet handed out. held_ holds frames handed out by
  // get_stream and not yet released, keeping alive the data their packs point into.
  std::deque<std::shared_ptr<encoded_frame>> queued_;
  std::deque<std::shared_ptr<encoded_frame>> held_;
  // Numbers frames in push order.
  uint32_t seq_ = 0;
  ready_fd ready_;
  std::thread worker_;
};

// Counts only frames waiting in queued_; cur_packs is the pack count of the next frame out.
void venc_channel::query(venc_chn_stat& stat) {
  std::lock_guard<std::mutex> lock(mutex_);
  stat = venc_chn_stat{};
  stat.left_stream_frames = uint32_t(queued_.size());
  for (const auto& f : queued_) stat.left_stream_bytes += uint32_t(f->data.size());
  stat.cur_packs = queued_.empty() ? 0 : uint32_t(queued_.front()->packs.size());
}

// block < 0 waits for a frame or stop, 0 does not wait, and > 0 waits that many milliseconds.
// pack_count is the capacity on entry. If the next frame needs more packs, it stays queued and
// illegal_param is returned. On success the frame moves to held_.
int32_t venc_channel::get_stream(venc_stream& stream, int32_t block) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [this] { return stop_ || !queued_.empty(); };
  if (block < 0) data_cv_.wait(lock, ready);
  else if (block > 0) data_cv_.wait_for(lock, std::chrono::milliseconds(block), ready);
  if (stop_) return sdk_error(sdk_mod_venc, sdk_err_unexist);
  if (queued_.empty()) return sdk_error(sdk_mod_venc, sdk_err_buf_empty);
  const auto& f = queued_.front();
  if (stream.pack_count < f->packs.size()) return sdk_error(sdk_mod_venc, sdk_err_illegal_param);
  for (size_t i = 0; i < f->packs.size(); ++i) {
    venc_pack& p = stream.packs[i];
    p = venc_pack{};
    p.addr = f->data.data() + f->packs[i].offset;
    // Physical address equals virtual, as for VB blocks.
    p.phys_addr = reinterpret_cast<uintptr_t>(p.addr);
    p.len = f->packs[i].length;
    // Every pack carries the frame's capture time; only the last one has frame_end set.
    p.pts = uint64_t(f->pts_us);
    p.frame_end = i + 1 == f->packs.size() ? 1 : 0;
    p.nalu_type = f->packs[i].nalu_type;
    p.offset = 0;
  }
  stream.pack_count = uint32_t(f->packs.size());
  stream.seq = f->seq;
  held_.push_back(f);
  queued_.pop_front();
  ready_.take();
  return HI_SUCCESS;
}

// Frames go back in the order they were taken.
int32_t venc_channel::release_stream(const venc_stream& stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_.empty()) return sdk_error(sdk_mod_venc, sdk_err_illegal_param);
  const auto& f = held_.front();
  // A stream matches the oldest held frame by seq, pack count and first pack address. After taking
  // A then B, releasing B first fails.
  bool same = stream.seq == f->seq && stream.pack_count == f->packs.size() &&
              (f->packs.empty() || stream.packs[0].addr == f->data.data() + f->packs[0].offset);
  if (!same) return sdk_error(sdk_mod_venc, sdk_err_illegal_param);
  held_.pop_front();
  return HI_SUCCESS;
}

// Sleeps until due_us or stop; a due time in the past returns at once. false means the channel is
// stopping.
bool venc_channel::wait_until(int64_t due_us) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto delay = std::chrono::microseconds(std::max<int64_t>(due_us - now_us(), 0));
  work_cv_.wait_for(lock, delay, [this] { return stop_; });
  return !stop_;
}

bool venc_channel::queue_full() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_.size() >= queue_limit;
}

// seq_, the queue and the fd post change together under the lock, so the descriptor and queued_
// agree. Waiters are woken after unlocking.
void venc_channel::push(std::shared_ptr<encoded_frame> frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frame->seq = seq_++;
    queued_.push_back(std::move(frame));
    ready_.post();
  }
  g_encoded[chn_].fetch_add(1);
  data_cv_.notify_all();
}

// The channel's worker loop. Each pass snapshots the parameters, plans the picture and keeps the
// capture clock, then renders, encodes and queues one frame, until shutdown.
void venc_channel::run() {
  picture_maker maker;
  yuv_image picture;
  std::unique_ptr<video_encoder> encoder;
  encoder_settings applied;
  bool active = false;
  // Capture clock: frame n of a run is captured at start + n periods, whenever
  // this thread gets to it; a late thread delivers late frames, truly stamped.
  int64_t start = 0;
  uint64_t index = 0;
  uint32_t run_fps = 0;
  // The first pass runs at once.
  int64_t due = now_us();
  while (wait_until(due)) {
    int64_t now = now_us();
    channel_params params;
    bool receiving = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      params = params_;
      receiving = receiving_;
    }
    frame_plan plan = plan_frame(chn_, params.attr.venc.pic_width, params.attr.venc.pic_height);
    // When not receiving, with no bound input, or while stalled, the run ends, and the next frame
    // starts a new one.
    if (!receiving || !plan.ok || g_stalled[chn_].load()) {
      active = false;
      due = now + idle_poll_us;
      continue;
    }
    uint32_t fps = encode_rate(params.attr.rc, plan.source_rate);
    // At fps 25 the captures fall at start + 0, 40000, 80000 µs and so on. Each time is computed
    // afresh from the index, so rounding does not accumulate.
    auto capture_time = [&](uint64_t n) { return start + int64_t(n * 1000000 / fps); };
    if (!active || fps != run_fps) {  // a new run starts with the frame being captured now
      start = now;
      index = 0;
      run_fps = fps;
    } else if (now - capture_time(index) > 3 * (1000000 / fps)) {
      // More than three periods late, the clock jumps. With fps 25, start 0 and index 10 due at
      // 400000, a pass at 600000 is 200000 µs late, above 120000, so index becomes 15.
      index = uint64_t(now - start) * fps / 1000000;  // fell behind: the frames missed are lost
    }
    active = true;
    int64_t captured = capture_time(index++);
    due = capture_time(index);
    // A full queue still advances the clock, so the dropped frame's slot is lost, not delayed.
    if (queue_full()) {
      g_dropped[chn_].fetch_add(1);
      continue;
    }
    encoder_settings s = settings_of(params, fps);
    // The encoder is rebuilt only when settings change, trying reconfigure first. A failed open is
    // retried after a second.
    if (!encoder || !(s == applied)) {
      if (!encoder || !encoder->reconfigure(s)) encoder = video_encoder::open(s);
      applied = s;
      if (!encoder) {
        std::fprintf(stderr, "media sim: venc %d cannot open its encoder\n", chn_);
        due = now + 1000000;
        continue;
      }
    }
    auto frame = std::make_shared<encoded_frame>();
    // When repeat_still returns true, rendering and encoding are skipped.
    if (!encoder->repeat_still(plan.still_key, *frame)) {
      maker.render(plan.request, picture);
      composite(picture, plan.overlays);
      // A failed encode skips this capture; due already points at the next one.
      if (!encoder->encode(picture, plan.still_key, *frame)) continue;
    }
    // Stamped with the capture time, not the time of encoding.
    frame->pts_us = captured;
    push(std::move(frame));
  }
}

// find hands out a copy of the shared_ptr, so a caller keeps its channel alive even if DestroyChn
// removes it meanwhile.
std::mutex g_table_mutex;
std::shared_ptr<venc_channel> g_chns[max_venc_chn];
// Records kept per channel without acting on them.
std::mutex g_misc_mutex;
// Reset in HI_MPI_VENC_CreateChn; read and written through kept_record under g_misc_mutex.
venc_super_frame_cfg g_super_frame[max_venc_chn];
venc_h264_intra_pred g_intra_pred[max_venc_chn];
venc_slice_split g_h265_split[max_venc_chn];

// Returns 0 for an in-range chn, else the invalid-channel error, so callers write if (int32_t e =
// check_chn(chn)) return e.
int32_t check_chn(int32_t chn) {
  return chn >= 0 && chn < max_venc_chn ? 0 : sdk_error(sdk_mod_venc, sdk_err_invalid_chn);
}

std::shared_ptr<venc_channel> find(int32_t chn) {
  if (check_chn(chn)) return nullptr;
  std::lock_guard<std::mutex> lock(g_table_mutex);
  return g_chns[chn];
}

// Each codec accepts only its own rate control modes, CBR through FIXQP.
bool rc_fits(uint32_t type, uint32_t mode) {
  if (type == payload_h264) return mode >= venc_rc_h264_cbr && mode <= venc_rc_h264_fixqp;
  if (type == payload_h265) return mode >= venc_rc_h265_cbr && mode <= venc_rc_h265_fixqp;
  if (type == payload_mjpeg) return mode >= venc_rc_mjpeg_cbr && mode <= venc_rc_mjpeg_fixqp;
  return true;  // JPEG has no rate control
}

// Pictures must be even, at least 64×64 and within the maximum size, which may not exceed 4096. A
// bitrate is needed except for JPEG and the FIXQP modes. A gop is needed only for H.264 and H.265.
bool attr_valid(const venc_chn_attr& a) {
  const venc_attr& v = a.venc;
  bool size_ok = v.pic_width >= 64 && v.pic_height >= 64 && v.pic_width % 2 == 0 && v.pic_height % 2 == 0 &&
                 v.pic_width <= v.max_width && v.pic_height <= v.max_height && v.max_width <= 4096 &&
                 v.max_height <= 4096;
  if (!size_ok || !rc_fits(v.type, a.rc.rc_mode)) return false;
  uint32_t m = a.rc.rc_mode;
  bool needs_rate = v.type != payload_jpeg && m != venc_rc_h264_fixqp && m != venc_rc_h265_fixqp &&
                    m != venc_rc_mjpeg_fixqp;
  bool needs_gop = v.type == payload_h264 || v.type == payload_h265;
  return (!needs_rate || a.rc.bitrate > 0) && (!needs_gop || a.rc.gop > 0);
}

bool known_type(uint32_t type) {
  return type == payload_h264 || type == payload_h265 || type == payload_jpeg || type == payload_mjpeg;
}

}  // namespace

// Channels are taken out under the lock and shut down after it is released, so find callers are
// not blocked while workers are joined. Counters and stalls are cleared only after every worker
// has stopped.
void venc_reset() {
  std::shared_ptr<venc_channel> old[max_venc_chn];
  {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    for (int i = 0; i < max_venc_chn; ++i) old[i] = std::move(g_chns[i]);
  }
  for (auto& c : old) {
    if (c) c->shutdown();
  }
  for (int i = 0; i < max_venc_chn; ++i) {
    g_stalled[i] = false;
    g_encoded[i] = 0;
    g_dropped[i] = 0;
  }
}

}  // namespace sdk_sim

namespace media_sim {

// A stalled worker idles, neither encoding nor counting drops. Out-of-range channels are ignored.
void stall_encoder(int venc_chn, bool stalled) {
  if (venc_chn >= 0 && venc_chn < sdk_sim::max_venc_chn) sdk_sim::g_stalled[venc_chn] = stalled;
}

uint64_t frames_encoded(int venc_chn) {
  return venc_chn >= 0 && venc_chn < sdk_sim::max_venc_chn ? sdk_sim::g_encoded[venc_chn].load() : 0;
}

uint64_t frames_dropped(int venc_chn) {
  return venc_chn >= 0 && venc_chn < sdk_sim::max_venc_chn ? sdk_sim::g_dropped[venc_chn].load() : 0;
}

bool venc_channel_exists(int venc_chn) { return sdk_sim::find(venc_chn) != nullptr; }

}  // namespace media_sim

using namespace sdk_sim;

// Type support is checked before validity, so an unknown type reports not supported. Creation
// starts the worker, which encodes only after HI_MPI_VENC_StartRecvPic.
int32_t HI_MPI_VENC_CreateChn(int32_t chn, const venc_chn_attr* attr) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  if (int32_t e = check_chn(chn)) return e;
  if (!attr) return sdk_error(sdk_mod_venc, sdk_err_null_ptr);
  if (!known_type(attr->venc.type)) return sdk_error(sdk_mod_venc, sdk_err_not_support);
  if (!attr_valid(*attr)) return sdk_error(sdk_mod_venc, sdk_err_illegal_param);
  std::lock_guard<std::mutex> lock(g_table_mutex);
  if (g_chns[chn]) return sdk_error(sdk_mod_venc, sdk_err_exist);
  // A recreated channel starts with zero counters and fresh kept records.
  g_encoded[chn] = 0;
  g_dropped[chn] = 0;
  {
    std::lock_guard<std::mutex> misc(g_misc_mutex);
    g_super_frame[chn] = venc_super_frame_cfg{};
    g_intra_pred[chn] = venc_h264_intra_pred{};
    g_h265_split[chn] = venc_slice_split{};
  }
  g_chns[chn] = std::make_shared<venc_channel>(chn, *attr);
  return HI_SUCCESS;
}

// The channel leaves the table first, so new calls see unexist, and is then shut down outside the
// lock.
int32_t HI_MPI_VENC_DestroyChn(int32_t chn) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  if (int32_t e = check_chn(chn)) return e;
  std::shared_ptr<venc_channel> c;
  {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    c = std::move(g_chns[chn]);
  }
  if (!c) return sdk_error(sdk_mod_venc, sdk_err_unexist);
  c->shutdown();
  return HI_SUCCESS;
}

int32_t HI_MPI_VENC_StartRecvPic(int32_t chn) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  if (int32_t e = check_chn(chn)) return e;
  auto c = find(chn);
  if (!c) return sdk_error(sdk_mod_venc, sdk_err_unexist);
  c->set_receiving(true);
  return HI_SUCCESS;
}

int32_t HI_MPI_VENC_StopRecvPic(int32_t chn) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  if (int32_t e = check_chn(chn)) return e;
  auto c = find(chn);
  if (!c) return sdk_error(sdk_mod_venc, sdk_err_unexist);
  c->set_receiving(false);
  return HI_SUCCESS;
}

namespace {

// Reads or writes one record of a channel's parameters.
template <class T, class Member>
int32_t get_param(int32_t chn, T* out, Member member) {
  // Copies one record out under the channel's lock. set_param below writes one without validation,
  // so its callers validate first.
  if (int32_t e = check_chn(chn)) return e;
  if (!out) return sdk_error(sdk_mod_venc, sdk_err_null_ptr);
  auto c = find(chn);
  if (!c) return sdk_error(sdk_mod_venc, sdk_err_unexist);
  c->with_params([&](channel_params& p) { *out = member(p); });
  return HI_SUCCESS;
}

template <class T, class Member>
int32_t set_param(int32_t chn, const T* in, Member member) {
  if (int32_t e = check_chn(chn)) return e;
  if (!in) return sdk_error(sdk_mod_venc, sdk_err_null_ptr);
  auto c = find(chn);
  if (!c) return sdk_error(sdk_mod_venc, sdk_err_unexist);
  c->with_params([&](channel_params& p) { member(p) = *in; });
  return HI_SUCCESS;
}

bool is_h264(channel_params& p) { return p.attr.venc.type == payload_h264; }
bool is_h265(channel_params& p) { return p.attr.venc.type == payload_h265; }

// A record that belongs to one codec; other codecs answer "not supported".
template <class T, class Member>
int32_t codec_param(int32_t chn, T* out, const T* in, bool (*fits)(channel_params&), Member member) {
  // When both out and in are given, out is served.
  if (int32_t e = check_chn(chn)) return e;
  if (!out && !in) return sdk_error(sdk_mod_venc, sdk_err_null_ptr);
  auto c = find(chn);
  if (!c) return sdk_error(sdk_mod_venc, sdk_err_unexist);
  return c->with_params([&](channel_params& p) {
    if (!fits(p)) return sdk_error(sdk_mod_venc, sdk_err_not_support);
    if (out) *out = member(p);
    else member(p) = *in;
    return HI_SUCCESS;
  });
}

// Records the stand-in keeps without acting on them.
template <class T>
int32_t kept_record(int32_t chn, T* out, const T* in, T (&table)[max_venc_chn]) {
  // The channel must exist, though the record lives in the table rather than in the channel.
  if (int32_t e = check_chn(chn)) return e;
  if (!out && !in) return sdk_error(sdk_mod_venc, sdk_err_null_ptr);
  if (!find(chn)) return sdk_error(sdk_mod_venc, sdk_err_unexist);
  std::lock_guard<std::mutex> lock(g_misc_mutex);
  if (out) *out = table[chn];
  else table[chn] = *in;
  return HI_SUCCESS;
}

}  // namespace

int32_t HI_MPI_VENC_GetChnAttr(int32_t chn, venc_chn_attr* attr) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  return get_param(chn, attr, [](channel_params& p) { return p.attr; });
}

int32_t HI_MPI_VENC_SetChnAttr(int32_t chn, const venc_chn_attr* attr) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  if (int32_t e = check_chn(chn)) return e;
  if (!attr) return sdk_error(sdk_mod_venc, sdk_err_null_ptr);
  auto c = find(chn);
  if (!c) return sdk_error(sdk_mod_venc, sdk_err_unexist);
  if (!attr_valid(*attr)) return sdk_error(sdk_mod_venc, sdk_err_illegal_param);
  return c->with_params([&](channel_params& p) {
    const venc_attr& now = p.attr.venc;
    // The codec and the maximum size are fixed at creation; changing them is refused with
    // not_perm.
    if (attr->venc.type != now.type || attr->venc.max_width != now.max_width || attr->venc.max_height != now.max_height)
      return sdk_error(sdk_mod_venc, sdk_err_not_perm);
    p.attr = *attr;  // the worker applies it with its next frame
    return HI_SUCCESS;
  });
}

int32_t HI_MPI_VENC_GetRcParam(int32_t chn, venc_rc_param* param) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  return get_param(chn, param, [](channel_params& p) { return p.rc; });
}

int32_t HI_MPI_VENC_SetRcParam(int32_t chn, const venc_rc_param* param) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  // Checked only for a non-null param; a null one gets the null-pointer error from set_param. A
  // max_qp above 51, or a minimum above its maximum, is refused.
  if (param && (param->min_qp > param->max_qp || param->max_qp > 51 || param->min_i_qp > param->max_i_qp))
    return sdk_error(sdk_mod_venc, sdk_err_illegal_param);
  return set_param(chn, param, [](channel_params& p) -> venc_rc_param& { return p.rc; });
}

int32_t HI_MPI_VENC_GetSuperFrameCfg(int32_t chn, venc_super_frame_cfg* cfg) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  return kept_record<venc_super_frame_cfg>(chn, cfg, nullptr, g_super_frame);
}

int32_t HI_MPI_VENC_SetSuperFrameCfg(int32_t chn, const venc_super_frame_cfg* cfg) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  if (!cfg) return sdk_error(sdk_mod_venc, sdk_err_null_ptr);
  return kept_record<venc_super_frame_cfg>(chn, nullptr, cfg, g_super_frame);
}

int32_t HI_MPI_VENC_GetH264Vui(int32_t chn, venc_h264_vui* vui) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  return codec_param<venc_h264_vui>(chn, vui, nullptr, is_h264,
                                    [](channel_params& p) -> venc_h264_vui& { return p.h264_vui; });
}

int32_t HI_MPI_VENC_SetH264Vui(int32_t chn, const venc_h264_vui* vui) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  if (!vui) return sdk_error(sdk_mod_venc, sdk_err_null_ptr);
  return codec_param<venc_h264_vui>(chn, nullptr, vui, is_h264,
                                    [](channel_params& p) -> venc_h264_vui& { return p.h264_vui; });
}

int32_t HI_MPI_VENC_GetH265Vui(int32_t chn, venc_h265_vui* vui) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  return codec_param<venc_h265_vui>(chn, vui, nullptr, is_h265,
                                    [](channel_params& p) -> venc_h265_vui& { return p.h265_vui; });
}

int32_t HI_MPI_VENC_SetH265Vui(int32_t chn, const venc_h265_vui* vui) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  if (!vui) return sdk_error(sdk_mod_venc, sdk_err_null_ptr);
  return codec_param<venc_h265_vui>(chn, nullptr, vui, is_h265,
                                    [](channel_params& p) -> venc_h265_vui& { return p.h265_vui; });
}

int32_t HI_MPI_VENC_GetH264SliceSplit(int32_t chn, venc_slice_split* split) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  return codec_param<venc_slice_split>(chn, split, nullptr, is_h264,
                                       [](channel_params& p) -> venc_slice_split& { return p.h264_split; });
}

int32_t HI_MPI_VENC_SetH264SliceSplit(int32_t chn, const venc_slice_split* split) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  if (!split) return sdk_error(sdk_mod_venc, sdk_err_null_ptr);
  return codec_param<venc_slice_split>(chn, nullptr, split, is_h264,
                                       [](channel_params& p) -> venc_slice_split& { return p.h264_split; });
}

int32_t HI_MPI_VENC_GetH265SliceSplit(int32_t chn, venc_slice_split* split) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  return kept_record<venc_slice_split>(chn, split, nullptr, g_h265_split);
}

int32_t HI_MPI_VENC_SetH265SliceSplit(int32_t chn, const venc_slice_split* split) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  if (!split) return sdk_error(sdk_mod_venc, sdk_err_null_ptr);
  return kept_record<venc_slice_split>(chn, nullptr, split, g_h265_split);
}

int32_t HI_MPI_VENC_GetH264IntraPred(int32_t chn, venc_h264_intra_pred* pred) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  return kept_record<venc_h264_intra_pred>(chn, pred, nullptr, g_intra_pred);
}

int32_t HI_MPI_VENC_SetH264IntraPred(int32_t chn, const venc_h264_intra_pred* pred) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  if (!pred) return sdk_error(sdk_mod_venc, sdk_err_null_ptr);
  return kept_record<venc_h264_intra_pred>(chn, nullptr, pred, g_intra_pred);
}

// The descriptor is readable while the channel has frames queued.
int32_t HI_MPI_VENC_GetFd(int32_t chn) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  if (int32_t e = check_chn(chn)) return e;
  auto c = find(chn);
  return c ? c->fd() : sdk_error(sdk_mod_venc, sdk_err_unexist);
}

int32_t HI_MPI_VENC_Query(int32_t chn, venc_chn_stat* stat) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  if (int32_t e = check_chn(chn)) return e;
  if (!stat) return sdk_error(sdk_mod_venc, sdk_err_null_ptr);
  auto c = find(chn);
  if (!c) return sdk_error(sdk_mod_venc, sdk_err_unexist);
  c->query(*stat);
  return HI_SUCCESS;
}

int32_t HI_MPI_VENC_GetStream(int32_t chn, venc_stream* stream, int32_t block) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  if (int32_t e = check_chn(chn)) return e;
  // Both the stream and its pack array are required.
  if (!stream || !stream->packs) return sdk_error(sdk_mod_venc, sdk_err_null_ptr);
  auto c = find(chn);
  if (!c) return sdk_error(sdk_mod_venc, sdk_err_unexist);
  return c->get_stream(*stream, block);
}

int32_t HI_MPI_VENC_ReleaseStream(int32_t chn, venc_stream* stream) {
  if (auto code = enter(__func__, sdk_mod_venc)) return *code;
  if (int32_t e = check_chn(chn)) return e;
  // A null pack array is allowed only with pack_count 0.
  if (!stream || (stream->pack_count && !stream->packs)) return sdk_error(sdk_mod_venc, sdk_err_null_ptr);
  auto c = find(chn);
  if (!c) return sdk_error(sdk_mod_venc, sdk_err_unexist);
  return c->release_stream(*stream);
}
