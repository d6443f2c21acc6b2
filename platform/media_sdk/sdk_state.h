// What the modules of the PC media SDK stand-in share: the entry check of every
// HI_MPI_* call, the clock, the bind table lookup, the pictures and overlays the
// encoders read from the VI, VPSS and RGN modules, and the readiness descriptor
// of the encoder queues. Internal to platform/media_sdk.
#pragma once

#include "platform/media_sdk/hi_mpi.h"
#include "platform/media_sdk/media_sim.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace sdk_sim {

constexpr int max_groups = 8;
constexpr int max_vi_dev = 8;
constexpr int max_vi_chn = 32;
constexpr int max_vpss_grp = 32;
constexpr int max_vpss_chn = 4;
constexpr int max_venc_chn = 64;
constexpr int max_ai_dev = 4;
constexpr int max_ai_chn = 16;
constexpr int max_aenc_chn = 32;
constexpr uint32_t max_region_handle = 1024;

// Run at the top of every HI_MPI_* call: the code of an injected failure, or
// "not ready" when the module needs an initialised system and it is not; empty
// when the call shall do its work.
std::optional<int32_t> enter(const char* function, sdk_err_module module, bool needs_sys = true);

// Monotonic clock in microseconds.
int64_t now_us();

// System state and the bind table (sys_vb.cpp).
bool sys_ready();
bool bind_source(const mpp_chn& dest, mpp_chn& src);
// Resolves a physical address of a held video buffer block to memory, when
// [phys, phys + size) lies inside one block.
uint8_t* vb_address(uint64_t phys, uint64_t size);

// A planar 4:2:0 picture.
struct yuv_image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
  void resize(uint32_t w, uint32_t h);
  uint32_t chroma_width() const { return (width + 1) / 2; }
  uint32_t chroma_height() const { return (height + 1) / 2; }
};

// What a VI channel delivers right now (vi.cpp).
struct vi_view {
  bool enabled = false;        // device and channel enabled
  bool signal = false;         // the group's input has a signal
  uint32_t input_rate = 0;     // the input's frame rate
  uint32_t dest_width = 0, dest_height = 0;
  int group = 0;
  uint64_t frame_index = 0;    // frames the input has ticked so far
  bool user_picture = false;   // the user picture replaces the live one
  std::shared_ptr<const yuv_image> user_image;
  uint64_t user_version = 0;
};
bool vi_channel_view(int chn, vi_view& view);

// What a VPSS channel passes on (vpss.cpp).
struct vpss_view {
  bool running = false;  // group created and started, channel enabled
  bool crop = false;
  sdk_rect crop_rect{};
  uint32_t width = 0, height = 0;  // user-mode size, 0 in auto mode
};
bool vpss_channel_view(int grp, int chn, vpss_view& view);

// An overlay bitmap converted once for compositing (rgn.cpp).
struct overlay_bitmap {
  uint32_t width = 0, height = 0;
  std::vector<uint16_t> argb;  // as set, to tell an unchanged bitmap
  std::vector<uint8_t> y, u, v, opaque;  // opaque: the ARGB1555 alpha bit
  // Per row, runs [begin, end) of pixels with the alpha bit set.
  std::vector<std::vector<std::pair<uint16_t, uint16_t>>> runs;
};
struct overlay_item {
  int32_t x = 0, y = 0;
  uint32_t fg_alpha = 0, bg_alpha = 0, layer = 0;
  std::shared_ptr<const overlay_bitmap> bitmap;
};
struct overlay_list {
  uint64_t revision = 0;  // changes whenever what the channel shows changes
  std::vector<overlay_item> items;  // in layer order
};
overlay_list venc_overlays(int venc_chn);
void composite(yuv_image& picture, const overlay_list& overlays);

// Back to power-on state, per module (SYS exit and media_sim::reset).
void vi_reset(bool inputs_too);
void vpss_reset();
void venc_reset();
void audio_reset();
void rgn_reset();
void sys_vb_reset();
void failures_reset();
void stop_control_socket_now();

// An eventfd in semaphore mode: readable exactly while its count is above 0.
class ready_fd {
 public:
  ready_fd();
  ~ready_fd();
  ready_fd(const ready_fd&) = delete;
  ready_fd& operator=(const ready_fd&) = delete;
  int fd() const { return fd_; }
  void post();
  void take();

 private:
  int fd_;
};

}  // namespace sdk_sim
