// AI and AENC of the stand-in. An AENC channel bound to an enabled AI channel
// produces frames of 16-bit mono PCM at the device's rate and frame size: a
// sine tone whose pitch tells the group (300 Hz x (group + 1)), silence while
// the group's input has no signal. Payload type 23 only frames the samples.
#include "platform/media_sdk/sdk_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace sdk_sim {
namespace {

constexpr double pi = 3.14159265358979323846;
// Swaps each even index with the odd one after it; source_of indexes it with (4 × device + channel
// % 4) % 8.
constexpr int aenc_group[8] = {1, 0, 3, 2, 5, 4, 7, 6};

// Attributes must be set before enable; resample 0 means the device's own rate.
struct ai_device {
  bool attr_set = false;
  bool enabled = false;
  aio_attr attr{};
  bool chn_enabled[max_ai_chn] = {};
  uint32_t resample[max_ai_chn] = {};
};

// Guards every entry of g_ai; the encoder workers read it through source_of.
std::mutex g_ai_mutex;
ai_device g_ai[max_ai_dev];

// The audio an AI channel delivers now.
struct audio_source {
  bool ok = false;
  uint32_t rate = 0;
  uint32_t samples = 0;
  int group = 0;
};

// Follows the encoder channel's binding; only an AI source counts. For device 1 channel 2 the
// index is (4 + 2) % 8 = 6, group 7, a 2400 Hz tone. A disabled device or channel, or a zero rate
// or frame size, gives ok false.
audio_source source_of(int aenc_chn) {
  audio_source s;
  mpp_chn src{};
  if (!bind_source({mod_aenc, 0, aenc_chn}, src) || src.mod_id != mod_ai) return s;
  if (src.dev_id < 0 || src.dev_id >= max_ai_dev || src.chn_id < 0 || src.chn_id >= max_ai_chn) return s;
  std::lock_guard<std::mutex> lock(g_ai_mutex);
  const ai_device& d = g_ai[src.dev_id];
  if (!d.enabled || !d.chn_enabled[src.chn_id]) return s;
  s.rate = d.resample[src.chn_id] ? d.resample[src.chn_id] : d.attr.sample_rate;
  s.samples = d.attr.samples_per_frame;
  s.group = aenc_group[(4 * src.dev_id + src.chn_id % 4) % 8];
  s.ok = s.rate > 0 && s.samples > 0;
  return s;
}

struct audio_frame {
  std::vector<uint8_t> data;
  int64_t time_stamp = 0;
  uint32_t seq = 0;
};

// Each channel owns a worker thread started by the constructor. Frames wait in queued_ until
// get_stream moves them to held_, and release_stream frees them oldest first. ready_ is posted for
// each queued frame and taken for each frame handed out.
class aenc_channel {
 public:
  aenc_channel(int chn, const aenc_chn_attr& attr)
      : chn_(chn), limit_(attr.buf_size ? std::min<uint32_t>(attr.buf_size, 1000) : 30) {
    worker_ = std::thread([this] { run(); });
  }
  ~aenc_channel() { shutdown(); }
  // Setting stop_ under the lock before notifying wakes both the worker and blocked readers. The
  // joinable check makes the destructor's second call after DestroyChn do nothing.
  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }
  int fd() const { return ready_.fd(); }
  int32_t get_stream(audio_stream& out, int32_t block);
  int32_t release_stream(const audio_stream& stream);

 private:
  void run();
  void push(std::shared_ptr<audio_frame> frame);

  const int chn_;
  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::deque<std::shared_ptr<audio_frame>> queued_, held_;
  uint32_t seq_ = 0;
  ready_fd ready_;
  std::thread worker_;
};

// block below 0 waits indefinitely, above 0 waits that many milliseconds, and 0 does not wait. A
// stopped channel reports unexist.
int32_t aenc_channel::get_stream(audio_stream& out, int32_t block) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [this] { return stop_ || !queued_.empty(); };
  if (block < 0) cv_.wait(lock, ready);
  else if (block > 0) cv_.wait_for(lock, std::chrono::milliseconds(block), ready);
  if (stop_) return sdk_error(sdk_mod_aenc, sdk_err_unexist);
  if (queued_.empty()) return sdk_error(sdk_mod_aenc, sdk_err_buf_empty);
  auto f = queued_.front();
  queued_.pop_front();
  ready_.take();
  out.data = f->data.data();
  // The address handed out is the process address of the bytes, which held_ keeps alive until
  // release.
  out.phys_addr = reinterpret_cast<uintptr_t>(out.data);
  out.len = uint32_t(f->data.size());
  out.time_stamp = uint64_t(f->time_stamp);
  out.seq = f->seq;
  held_.push_back(std::move(f));
  return HI_SUCCESS;
}

// Only the oldest held frame may be released, matched by sequence number and data pointer; any
// other order fails.
int32_t aenc_channel::release_stream(const audio_stream& stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_.empty() || held_.front()->seq != stream.seq || held_.front()->data.data() != stream.data)
    return sdk_error(sdk_mod_aenc, sdk_err_illegal_param);
  held_.pop_front();
  return HI_SUCCESS;
}

void aenc_channel::push(std::shared_ptr<audio_frame> frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // seq_ advances only for queued frames, so the numbers a reader sees never skip over a dropped
    // frame.
    if (queued_.size() >= limit_) return;  // the reader is behind: the newest frame is lost
    frame->seq = seq_++;
    queued_.push_back(std::move(frame));
    ready_.post();
  }
  cv_.notify_all();
}

// Each run starts when a source appears or its rate changes. Times derive from start plus samples
// produced, so wake-up jitter never accumulates. At 48000 Hz with 480 samples the first frame is
// due at start + 10000 µs and is stamped start. Without a source the loop rechecks every 10 ms.
void aenc_channel::run() {
  uint64_t phase = 0;  // samples since the tone started, for a continuous sine
  int64_t start = 0;   // time of the first sample of the current run
  uint64_t produced = 0;  // samples of the current run: its capture clock
  uint32_t run_rate = 0;
  bool active = false;
  for (;;) {
    audio_source src = source_of(chn_);
    int64_t now = now_us();
    if (!src.ok) {
      active = false;
    } else if (!active || src.rate != run_rate) {
      active = true;
      start = now;
      produced = 0;
      run_rate = src.rate;
    }
    int64_t due = active ? start + int64_t((produced + src.samples) * 1000000 / src.rate) : now + 10000;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, std::chrono::microseconds(std::max<int64_t>(due - now, 0)), [this] { return stop_; });
      if (stop_) return;
    }
    // An early wake-up, or a run that has ended, goes round again to re-read the source.
    if (!active || now_us() < due) continue;
    if (now_us() - due > 1000000) {  // fell far behind: the frames missed are lost
      // Whole frames are skipped: 2.5 s late at 48000 Hz and 480 samples gives 250 missed frames,
      // so produced grows by 120000 samples.
      uint64_t missed = uint64_t(now_us() - due) * src.rate / 1000000 / src.samples;
      produced += missed * src.samples;
      continue;
    }
    // The signal is read per frame; silence keeps the same timing and frame size.
    bool signal = media_sim::get_input(src.group).signal;
    double freq = 300.0 * (src.group + 1);
    auto frame = std::make_shared<audio_frame>();
    frame->data.resize(size_t(src.samples) * 2);
    for (uint32_t i = 0; i < src.samples; ++i, ++phase) {
      // phase is never reset, so the sine continues across frames and runs. The amplitude is 8000,
      // and samples are stored low byte first.
      int16_t v = signal ? int16_t(std::lround(8000 * std::sin(2 * pi * freq * double(phase) / src.rate))) : 0;
      frame->data[2 * i] = uint8_t(v & 0xFF);
      frame->data[2 * i + 1] = uint8_t((v >> 8) & 0xFF);
    }
    frame->time_stamp = start + int64_t(produced * 1000000 / src.rate);
    produced += src.samples;
    push(std::move(frame));
  }
}

std::mutex g_table_mutex;
std::shared_ptr<aenc_channel> g_aenc[max_aenc_chn];

int32_t check_dev(int32_t dev) {
  return dev >= 0 && dev < max_ai_dev ? 0 : sdk_error(sdk_mod_ai, sdk_err_invalid_dev);
}

int32_t check_dev_chn(int32_t dev, int32_t chn) {
  if (int32_t e = check_dev(dev)) return e;
  return chn >= 0 && chn < max_ai_chn ? 0 : sdk_error(sdk_mod_ai, sdk_err_invalid_chn);
}

// Returns a copy of the pointer, so a channel destroyed meanwhile stays alive for the caller's
// call.
std::shared_ptr<aenc_channel> find_aenc(int32_t chn) {
  if (chn < 0 || chn >= max_aenc_chn) return nullptr;
  std::lock_guard<std::mutex> lock(g_table_mutex);
  return g_aenc[chn];
}

// An AI channel call that needs the device enabled and the channel in range.
template <class F>
int32_t on_ai_channel(int32_t dev, int32_t chn, F f) {
  if (int32_t e = check_dev_chn(dev, chn)) return e;
  std::lock_guard<std::mutex> lock(g_ai_mutex);
  ai_device& d = g_ai[dev];
  if (!d.enabled) return sdk_error(sdk_mod_ai, sdk_err_not_perm);
  if (uint32_t(chn) >= d.attr.chn_count) return sdk_error(sdk_mod_ai, sdk_err_invalid_chn);
  return f(d);
}

}  // namespace

// Channels are taken out under the table lock and stopped outside it. The devices are cleared
// after every worker has been joined.
void audio_reset() {
  std::shared_ptr<aenc_channel> old[max_aenc_chn];
  {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    for (int i = 0; i < max_aenc_chn; ++i) old[i] = std::move(g_aenc[i]);
  }
  for (auto& c : old) {
    if (c) c->shutdown();
  }
  std::lock_guard<std::mutex> lock(g_ai_mutex);
  for (auto& d : g_ai) d = ai_device{};
}

}  // namespace sdk_sim

using namespace sdk_sim;

int32_t HI_MPI_AI_SetPubAttr(int32_t dev, const aio_attr* attr) {
  if (auto code = enter(__func__, sdk_mod_ai)) return *code;
  if (int32_t e = check_dev(dev)) return e;
  if (!attr) return sdk_error(sdk_mod_ai, sdk_err_null_ptr);
  // Only 16-bit samples with sound mode 0 are accepted, at 8000 to 96000 Hz with 80 to 2048
  // samples per frame.
  bool ok = attr->sample_rate >= 8000 && attr->sample_rate <= 96000 && attr->bit_width == audio_bit_width_16 &&
            attr->samples_per_frame >= 80 && attr->samples_per_frame <= 2048 && attr->chn_count >= 1 &&
            attr->chn_count <= max_ai_chn && attr->sound_mode == 0;
  if (!ok) return sdk_error(sdk_mod_ai, sdk_err_illegal_param);
  std::lock_guard<std::mutex> lock(g_ai_mutex);
  // Attributes cannot change while the device is enabled.
  if (g_ai[dev].enabled) return sdk_error(sdk_mod_ai, sdk_err_not_perm);
  g_ai[dev].attr = *attr;
  g_ai[dev].attr_set = true;
  return HI_SUCCESS;
}

int32_t HI_MPI_AI_Enable(int32_t dev) {
  if (auto code = enter(__func__, sdk_mod_ai)) return *code;
  if (int32_t e = check_dev(dev)) return e;
  std::lock_guard<std::mutex> lock(g_ai_mutex);
  // SetPubAttr must come first; enabling twice succeeds.
  if (!g_ai[dev].attr_set) return sdk_error(sdk_mod_ai, sdk_err_not_config);
  g_ai[dev].enabled = true;
  return HI_SUCCESS;
}

int32_t HI_MPI_AI_Disable(int32_t dev) {
  if (auto code = enter(__func__, sdk_mod_ai)) return *code;
  if (int32_t e = check_dev(dev)) return e;
  std::lock_guard<std::mutex> lock(g_ai_mutex);
  ai_device& d = g_ai[dev];
  // The attributes are kept, so Enable works again without SetPubAttr; channel flags and resample
  // rates are cleared.
  d.enabled = false;
  std::fill(std::begin(d.chn_enabled), std::end(d.chn_enabled), false);
  std::fill(std::begin(d.resample), std::end(d.resample), 0u);
  return HI_SUCCESS;
}

int32_t HI_MPI_AI_EnableChn(int32_t dev, int32_t chn) {
  if (auto code = enter(__func__, sdk_mod_ai)) return *code;
  return on_ai_channel(dev, chn, [&](ai_device& d) {
    d.chn_enabled[chn] = true;
    return HI_SUCCESS;
  });
}

int32_t HI_MPI_AI_DisableChn(int32_t dev, int32_t chn) {
  if (auto code = enter(__func__, sdk_mod_ai)) return *code;
  return on_ai_channel(dev, chn, [&](ai_device& d) {
    d.chn_enabled[chn] = false;
    d.resample[chn] = 0;
    return HI_SUCCESS;
  });
}

int32_t HI_MPI_AI_EnableReSmp(int32_t dev, int32_t chn, uint32_t out_sample_rate) {
  if (auto code = enter(__func__, sdk_mod_ai)) return *code;
  if (out_sample_rate < 8000 || out_sample_rate > 96000) return sdk_error(sdk_mod_ai, sdk_err_illegal_param);
  return on_ai_channel(dev, chn, [&](ai_device& d) {
    // A new rate restarts the worker's run on its next loop, with a new start time.
    d.resample[chn] = out_sample_rate;
    return HI_SUCCESS;
  });
}

int32_t HI_MPI_AI_DisableReSmp(int32_t dev, int32_t chn) {
  if (auto code = enter(__func__, sdk_mod_ai)) return *code;
  return on_ai_channel(dev, chn, [&](ai_device& d) {
    d.resample[chn] = 0;
    return HI_SUCCESS;
  });
}

int32_t HI_MPI_AI_SetVqeAttr(int32_t dev, int32_t chn, int32_t ao_dev, int32_t ao_chn, const ai_vqe_config* config) {
  (void)ao_dev;
  (void)ao_chn;
  if (auto code = enter(__func__, sdk_mod_ai)) return *code;
  if (!config) return sdk_error(sdk_mod_ai, sdk_err_null_ptr);
  // The configuration is checked for null only; it has no effect on the audio produced.
  return on_ai_channel(dev, chn, [](ai_device&) { return HI_SUCCESS; });
}

int32_t HI_MPI_AI_EnableVqe(int32_t dev, int32_t chn) {
  if (auto code = enter(__func__, sdk_mod_ai)) return *code;
  return on_ai_channel(dev, chn, [](ai_device&) { return HI_SUCCESS; });
}

int32_t HI_MPI_AI_DisableVqe(int32_t dev, int32_t chn) {
  if (auto code = enter(__func__, sdk_mod_ai)) return *code;
  return on_ai_channel(dev, chn, [](ai_device&) { return HI_SUCCESS; });
}

int32_t HI_MPI_AENC_CreateChn(int32_t chn, const aenc_chn_attr* attr) {
  if (auto code = enter(__func__, sdk_mod_aenc)) return *code;
  if (chn < 0 || chn >= max_aenc_chn) return sdk_error(sdk_mod_aenc, sdk_err_invalid_chn);
  if (!attr) return sdk_error(sdk_mod_aenc, sdk_err_null_ptr);
  // Only LPCM is accepted; a channel in use reports exist.
  if (attr->payload_type != payload_lpcm) return sdk_error(sdk_mod_aenc, sdk_err_not_support);
  if (attr->samples_per_frame < 80 || attr->samples_per_frame > 2048) return sdk_error(sdk_mod_aenc, sdk_err_illegal_param);
  std::lock_guard<std::mutex> lock(g_table_mutex);
  if (g_aenc[chn]) return sdk_error(sdk_mod_aenc, sdk_err_exist);
  // The worker starts here and produces frames once the channel is bound to an enabled AI channel.
  g_aenc[chn] = std::make_shared<aenc_channel>(chn, *attr);
  return HI_SUCCESS;
}

int32_t HI_MPI_AENC_DestroyChn(int32_t chn) {
  if (auto code = enter(__func__, sdk_mod_aenc)) return *code;
  if (chn < 0 || chn >= max_aenc_chn) return sdk_error(sdk_mod_aenc, sdk_err_invalid_chn);
  std::shared_ptr<aenc_channel> c;
  {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    // Removing the channel from the table first makes new lookups fail. Callers still holding it
    // get unexist from get_stream once it is stopped.
    c = std::move(g_aenc[chn]);
  }
  if (!c) return sdk_error(sdk_mod_aenc, sdk_err_unexist);
  c->shutdown();
  return HI_SUCCESS;
}

int32_t HI_MPI_AENC_GetFd(int32_t chn) {
  if (auto code = enter(__func__, sdk_mod_aenc)) return *code;
  if (chn < 0 || chn >= max_aenc_chn) return sdk_error(sdk_mod_aenc, sdk_err_invalid_chn);
  auto c = find_aenc(chn);
  return c ? c->fd() : sdk_error(sdk_mod_aenc, sdk_err_unexist);
}

int32_t HI_MPI_AENC_GetStream(int32_t chn, audio_stream* stream, int32_t block) {
  if (auto code = enter(__func__, sdk_mod_aenc)) return *code;
  if (chn < 0 || chn >= max_aenc_chn) return sdk_error(sdk_mod_aenc, sdk_err_invalid_chn);
  if (!stream) return sdk_error(sdk_mod_aenc, sdk_err_null_ptr);
  auto c = find_aenc(chn);
  if (!c) return sdk_error(sdk_mod_aenc, sdk_err_unexist);
  return c->get_stream(*stream, block);
}

int32_t HI_MPI_AENC_ReleaseStream(int32_t chn, const audio_stream* stream) {
  if (auto code = enter(__func__, sdk_mod_aenc)) return *code;
  if (chn < 0 || chn >= max_aenc_chn) return sdk_error(sdk_mod_aenc, sdk_err_invalid_chn);
  if (!stream) return sdk_error(sdk_mod_aenc, sdk_err_null_ptr);
  auto c = find_aenc(chn);
  if (!c) return sdk_error(sdk_mod_aenc, sdk_err_unexist);
  return c->release_stream(*stream);
}
