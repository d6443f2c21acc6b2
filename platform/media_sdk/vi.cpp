// VI of the stand-in: devices, channels, the user picture, and the simulated
// signal at each group's input. A channel "ticks" frames at the input rate while
// it is enabled and its input has a signal; the count is computed from the
// monotonic clock, so no thread is needed.
#include "platform/media_sdk/sdk_state.h"
#include "platform/hdmi_reports.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace sdk_sim {
namespace {

// Per-device state: attr_set gates HI_MPI_VI_EnableDev, and enabled is one of the conditions that
// make the device's four channels tick.
struct vi_device {
  bool attr_set = false;
  bool enabled = false;
  vi_dev_attr attr{};
};

// Per-channel state; every field is read and written only under g_mutex.
struct vi_channel {
  bool attr_set = false;
  bool enabled = false;
  vi_chn_attr attr{};
  int32_t rotate = 0;
  // Replaced whole by HI_MPI_VI_SetUserPic and never changed in place, so a reader holding the
  // pointer from vi_channel_view keeps a stable picture.
  std::shared_ptr<const yuv_image> user_image;
  // Taken from the shared g_user_versions counter, so a value is never repeated across channels,
  // even after vi_reset, which leaves that counter alone; readers compare it to notice a new
  // picture.
  uint64_t user_version = 0;
  // Kept apart from user_image: disabling hides the picture without dropping it, and enabling
  // needs a picture already set.
  bool user_enabled = false;
  // Frame ticking: count at the last checkpoint, its time and the rate since.
  uint64_t count_base = 0;
  // Monotonic time of the last checkpoint, in microseconds.
  int64_t since_us = 0;
  // Frames per second since since_us; 0 while the channel is not live, which freezes its count at
  // count_base.
  uint32_t tick_rate = 0;
};

// Power-on inputs: group 0 has a 720p30 signal, the others none, so a PC run
// does not encode eight live inputs.
media_sim::input_format default_input(int group) {
  media_sim::input_format f;
  if (group == 0) {
    f.width = 1280;
    f.height = 720;
  } else {
    f.signal = false;
  }
  return f;
}

std::array<media_sim::input_format, max_groups> default_inputs() {
  std::array<media_sim::input_format, max_groups> inputs;
  for (int g = 0; g < max_groups; ++g) inputs[g] = default_input(g);
  return inputs;
}

std::mutex g_mutex;
// Filled once at static initialisation; vi_reset(true) restores the same values.
std::array<media_sim::input_format, max_groups> g_inputs = default_inputs();
vi_device g_devs[max_vi_dev];
vi_channel g_chns[max_vi_chn];
uint64_t g_user_versions = 0;

// Four channels per group: channels 0 to 3 are group 0, and channel 9 is group 2.
int group_of(int chn) { return chn / 4; }

bool valid_group(int group) { return group >= 0 && group < max_groups; }

// Frames since the checkpoint are elapsed microseconds times rate, divided by a million and
// rounded down. Example: count_base 100, rate 30, 1,500,000 us elapsed gives 100 + 45 = 145. If
// the clock has not passed since_us, the base is returned unchanged.
uint64_t count_at(const vi_channel& c, int64_t now) {
  if (c.tick_rate == 0 || now <= c.since_us) return c.count_base;
  return c.count_base + uint64_t(now - c.since_us) * c.tick_rate / 1000000;
}

// Re-bases a channel's count whenever what makes it tick may have changed.
void checkpoint(int chn) {
  // The caller must hold g_mutex. The count is banked at the old rate before the rate is
  // recomputed; otherwise frames since the last checkpoint would be recounted at the new rate.
  vi_channel& c = g_chns[chn];
  int64_t now = now_us();
  int group = group_of(chn);
  c.count_base = count_at(c, now);
  c.since_us = now;
  // Live only when the channel, its device, a valid group and that group's signal are all present.
  bool live = c.enabled && g_devs[chn / 4 % max_vi_dev].enabled && valid_group(group) && g_inputs[group].signal;
  c.tick_rate = live ? g_inputs[group].frame_rate : 0;
}

void checkpoint_group(int group) {
  // The bound on max_vi_chn keeps the last group from indexing past the channel table.
  for (int chn = group * 4; chn < group * 4 + 4 && chn < max_vi_chn; ++chn) checkpoint(chn);
}

int32_t check_chn(int32_t chn) {
  return chn >= 0 && chn < max_vi_chn ? 0 : sdk_error(sdk_mod_vi, sdk_err_invalid_chn);
}

int32_t check_dev(int32_t dev) {
  return dev >= 0 && dev < max_vi_dev ? 0 : sdk_error(sdk_mod_vi, sdk_err_invalid_dev);
}

// Copies a semi-planar 4:2:0 picture (V before U, as the chip keeps it) into a
// planar one; the planes are read from the buffer blocks that hold them.
std::shared_ptr<yuv_image> copy_user_picture(const video_frame_info& f) {
  // Rejects sizes outside 2 to 4096, formats other than semi-planar 4:2:0, and strides shorter
  // than a row; nullptr means the caller reports an illegal parameter.
  if (f.width < 2 || f.height < 2 || f.width > 4096 || f.height > 4096) return nullptr;
  if (f.pix_format != pixel_format_yuv420_sp || f.stride[0] < f.width || f.stride[1] < f.width) return nullptr;
  // The last row needs only width bytes, not a full stride. Example: 1920x1080 with stride 2048
  // gives 2048 * 1079 + 1920 bytes.
  uint64_t luma_size = uint64_t(f.stride[0]) * (f.height - 1) + f.width;
  // Chroma has height/2 rows, each holding width bytes of interleaved V,U pairs.
  uint64_t chroma_size = uint64_t(f.stride[1]) * (f.height / 2 - 1) + f.width;
  const uint8_t* luma = vb_address(f.phys_addr[0], luma_size);
  const uint8_t* chroma = vb_address(f.phys_addr[1], chroma_size);
  // When no buffer block covers the physical address and size, the caller's virtual address is
  // used instead.
  if (!luma) luma = static_cast<const uint8_t*>(f.virt_addr[0]);
  if (!chroma) chroma = static_cast<const uint8_t*>(f.virt_addr[1]);
  if (!luma || !chroma) return nullptr;
  auto img = std::make_shared<yuv_image>();
  // Odd sizes are rounded down to even so chroma is exactly half: 1921x1081 becomes 1920x1080.
  img->resize(f.width & ~1u, f.height & ~1u);
  for (uint32_t row = 0; row < img->height; ++row)
    std::memcpy(&img->y[size_t(row) * img->width], luma + size_t(row) * f.stride[0], img->width);
  for (uint32_t row = 0; row < img->chroma_height(); ++row) {
    const uint8_t* src = chroma + size_t(row) * f.stride[1];
    for (uint32_t col = 0; col < img->chroma_width(); ++col) {
      // Even bytes of a chroma row are V and odd bytes are U.
      img->v[size_t(row) * img->chroma_width() + col] = src[2 * col];
      img->u[size_t(row) * img->chroma_width() + col] = src[2 * col + 1];
    }
  }
  return img;
}

// The receiver reports when it locks on a signal and on every change after:
// field size and field rate for interlaced inputs, width 0 when the signal goes.
void report_format(int group, const media_sim::input_format& before, const media_sim::input_format& after) {
  // Nothing is sent while the signal stays absent, or stays present with the same picture.
  // Example: interlaced 1920x1080 at frame rate 30 is reported as 1920, 540, 60, 1.
  bool same_picture = before.width == after.width && before.height == after.height &&
                      before.frame_rate == after.frame_rate && before.interlaced == after.interlaced;
  if (before.signal == after.signal && (!after.signal || same_picture)) return;
  // Word 0 is the group; words 1 to 4 stay 0 when the signal is gone.
  uint32_t words[platform::hdmi_report_word_count] = {uint32_t(group), 0, 0, 0, 0, 0, 48000};
  if (after.signal) {
    words[1] = after.width;
    words[2] = after.interlaced ? after.height / 2 : after.height;
    words[3] = after.interlaced ? after.frame_rate * 2 : after.frame_rate;
    words[4] = after.interlaced ? 1 : 0;
  }
  platform::send_hdmi_report(words);
}

}  // namespace

// Snapshot under the lock; false only for an out-of-range channel. The frame index is computed at
// call time, and the picture is handed out even while user_picture is false.
bool vi_channel_view(int chn, vi_view& view) {
  if (chn < 0 || chn >= max_vi_chn) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  const vi_channel& c = g_chns[chn];
  int group = group_of(chn);
  view = vi_view{};
  view.enabled = c.enabled && g_devs[chn / 4 % max_vi_dev].enabled;
  view.group = group;
  view.signal = valid_group(group) && g_inputs[group].signal;
  view.input_rate = valid_group(group) ? g_inputs[group].frame_rate : 0;
  view.dest_width = c.attr.dest_size.width;
  view.dest_height = c.attr.dest_size.height;
  view.frame_index = count_at(c, now_us());
  view.user_picture = c.user_enabled && c.user_image;
  view.user_image = c.user_image;
  view.user_version = c.user_version;
  return true;
}

// Channels lose their counts and pictures; with inputs_too false the simulated signals stay as
// they are.
void vi_reset(bool inputs_too) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto& d : g_devs) d = vi_device{};
  for (auto& c : g_chns) c = vi_channel{};
  if (inputs_too) g_inputs = default_inputs();
}

}  // namespace sdk_sim

namespace media_sim {

// Replaces the whole format and re-bases the group's four channels under the lock, so frames
// before the change keep the old rate. The report is sent after the lock is released.
void set_input(int group, const input_format& format) {
  if (!sdk_sim::valid_group(group)) return;
  input_format before;
  {
    std::lock_guard<std::mutex> lock(sdk_sim::g_mutex);
    before = sdk_sim::g_inputs[group];
    sdk_sim::g_inputs[group] = format;
    sdk_sim::checkpoint_group(group);
  }
  sdk_sim::report_format(group, before, format);
}

// Inputs are copied under the lock, then every group with a signal is reported against an absent
// signal, so each one produces a report.
void report_locked_inputs() {
  std::array<input_format, sdk_sim::max_groups> inputs;
  {
    std::lock_guard<std::mutex> lock(sdk_sim::g_mutex);
    inputs = sdk_sim::g_inputs;
  }
  input_format unlocked;
  unlocked.signal = false;
  for (int group = 0; group < sdk_sim::max_groups; ++group)
    if (inputs[group].signal) sdk_sim::report_format(group, unlocked, inputs[group]);
}

input_format get_input(int group) {
  if (!sdk_sim::valid_group(group)) return input_format{};
  std::lock_guard<std::mutex> lock(sdk_sim::g_mutex);
  return sdk_sim::g_inputs[group];
}

// Only the signal flag changes, so a report goes out only when presence actually flips.
void set_signal(int group, bool present) {
  if (!sdk_sim::valid_group(group)) return;
  input_format before, after;
  {
    std::lock_guard<std::mutex> lock(sdk_sim::g_mutex);
    before = sdk_sim::g_inputs[group];
    sdk_sim::g_inputs[group].signal = present;
    after = sdk_sim::g_inputs[group];
    sdk_sim::checkpoint_group(group);
  }
  sdk_sim::report_format(group, before, after);
}

// Only the group's first channel is consulted.
bool user_picture_enabled(int group) {
  if (!sdk_sim::valid_group(group)) return false;
  std::lock_guard<std::mutex> lock(sdk_sim::g_mutex);
  return sdk_sim::g_chns[group * 4].user_enabled;
}

}  // namespace media_sim

using namespace sdk_sim;

// Attributes cannot change while the device is enabled.
int32_t HI_MPI_VI_SetDevAttr(int32_t dev, const vi_dev_attr* attr) {
  if (auto code = enter(__func__, sdk_mod_vi)) return *code;
  if (int32_t e = check_dev(dev)) return e;
  if (!attr) return sdk_error(sdk_mod_vi, sdk_err_null_ptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_devs[dev].enabled) return sdk_error(sdk_mod_vi, sdk_err_not_perm);
  g_devs[dev].attr = *attr;
  g_devs[dev].attr_set = true;
  return HI_SUCCESS;
}

int32_t HI_MPI_VI_EnableDev(int32_t dev) {
  if (auto code = enter(__func__, sdk_mod_vi)) return *code;
  if (int32_t e = check_dev(dev)) return e;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_devs[dev].attr_set) return sdk_error(sdk_mod_vi, sdk_err_not_config);
  g_devs[dev].enabled = true;
  // Re-bases the device's channels so any that were already enabled start ticking from now.
  for (int chn = dev * 4; chn < dev * 4 + 4; ++chn) checkpoint(chn);
  return HI_SUCCESS;
}

int32_t HI_MPI_VI_DisableDev(int32_t dev) {
  if (auto code = enter(__func__, sdk_mod_vi)) return *code;
  if (int32_t e = check_dev(dev)) return e;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_devs[dev].enabled = false;
  // Channels are switched off directly here, so an enabled user picture does not block this the
  // way it blocks HI_MPI_VI_DisableChn.
  for (int chn = dev * 4; chn < dev * 4 + 4; ++chn) {
    g_chns[chn].enabled = false;
    checkpoint(chn);
  }
  return HI_SUCCESS;
}

int32_t HI_MPI_VI_SetChnAttr(int32_t chn, const vi_chn_attr* attr) {
  if (auto code = enter(__func__, sdk_mod_vi)) return *code;
  if (int32_t e = check_chn(chn)) return e;
  if (!attr) return sdk_error(sdk_mod_vi, sdk_err_null_ptr);
  // Capture needs at least 32x32 with a non-negative origin; the destination must be 32 to 4096 on
  // each side.
  bool sizes_ok = attr->cap_rect.width >= 32 && attr->cap_rect.height >= 32 && attr->dest_size.width >= 32 &&
                  attr->dest_size.height >= 32 && attr->dest_size.width <= 4096 && attr->dest_size.height <= 4096;
  if (!sizes_ok || attr->cap_rect.x < 0 || attr->cap_rect.y < 0 || attr->pix_format != pixel_format_yuv420_sp)
    return sdk_error(sdk_mod_vi, sdk_err_illegal_param);
  std::lock_guard<std::mutex> lock(g_mutex);
  // Accepted even while the channel is enabled; the tick rate is not recomputed here.
  g_chns[chn].attr = *attr;
  g_chns[chn].attr_set = true;
  return HI_SUCCESS;
}

int32_t HI_MPI_VI_SetRotate(int32_t chn, int32_t rotate) {
  if (auto code = enter(__func__, sdk_mod_vi)) return *code;
  if (int32_t e = check_chn(chn)) return e;
  // Only 0 to 3 are accepted; the value is stored and nothing in this file reads it.
  if (rotate < 0 || rotate > 3) return sdk_error(sdk_mod_vi, sdk_err_illegal_param);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_chns[chn].rotate = rotate;
  return HI_SUCCESS;
}

int32_t HI_MPI_VI_EnableChn(int32_t chn) {
  if (auto code = enter(__func__, sdk_mod_vi)) return *code;
  if (int32_t e = check_chn(chn)) return e;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_chns[chn].attr_set) return sdk_error(sdk_mod_vi, sdk_err_not_config);
  // The owning device must be enabled first, as well as the channel configured.
  if (!g_devs[chn / 4].enabled) return sdk_error(sdk_mod_vi, sdk_err_not_perm);
  g_chns[chn].enabled = true;
  checkpoint(chn);
  return HI_SUCCESS;
}

int32_t HI_MPI_VI_DisableChn(int32_t chn) {
  if (auto code = enter(__func__, sdk_mod_vi)) return *code;
  if (int32_t e = check_chn(chn)) return e;
  std::lock_guard<std::mutex> lock(g_mutex);
  // The chip refuses while the user picture is shown; callers disable it first.
  if (g_chns[chn].user_enabled) return sdk_error(sdk_mod_vi, sdk_err_busy);
  g_chns[chn].enabled = false;
  checkpoint(chn);
  return HI_SUCCESS;
}

int32_t HI_MPI_VI_SetUserPic(int32_t chn, const vi_user_pic* pic) {
  if (auto code = enter(__func__, sdk_mod_vi)) return *code;
  if (int32_t e = check_chn(chn)) return e;
  if (!pic) return sdk_error(sdk_mod_vi, sdk_err_null_ptr);
  // The copy is made before the lock is taken; on failure the previous picture stays.
  auto image = copy_user_picture(pic->frame);
  if (!image) return sdk_error(sdk_mod_vi, sdk_err_illegal_param);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_chns[chn].user_image = std::move(image);
  g_chns[chn].user_version = ++g_user_versions;
  return HI_SUCCESS;
}

int32_t HI_MPI_VI_EnableUserPic(int32_t chn) {
  if (auto code = enter(__func__, sdk_mod_vi)) return *code;
  if (int32_t e = check_chn(chn)) return e;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Needs a picture set earlier, but not an enabled channel.
  if (!g_chns[chn].user_image) return sdk_error(sdk_mod_vi, sdk_err_not_config);
  g_chns[chn].user_enabled = true;
  return HI_SUCCESS;
}

int32_t HI_MPI_VI_DisableUserPic(int32_t chn) {
  if (auto code = enter(__func__, sdk_mod_vi)) return *code;
  if (int32_t e = check_chn(chn)) return e;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_chns[chn].user_enabled = false;
  return HI_SUCCESS;
}

int32_t HI_MPI_VI_Query(int32_t chn, vi_chn_stat* stat) {
  if (auto code = enter(__func__, sdk_mod_vi)) return *code;
  if (int32_t e = check_chn(chn)) return e;
  if (!stat) return sdk_error(sdk_mod_vi, sdk_err_null_ptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  const vi_channel& c = g_chns[chn];
  if (!c.enabled) return sdk_error(sdk_mod_vi, sdk_err_not_perm);
  *stat = vi_chn_stat{};
  stat->enable = 1;
  // Truncated to 32 bits; frame_rate is the tick rate, so 0 when the device is off or the signal
  // is absent, and the picture size is filled only while ticking.
  stat->int_count = uint32_t(count_at(c, now_us()));
  stat->frame_rate = c.tick_rate;
  if (c.tick_rate) {
    const auto& in = g_inputs[group_of(chn)];
    stat->pic_width = in.width;
    stat->pic_height = in.height;
  }
  return HI_SUCCESS;
}
