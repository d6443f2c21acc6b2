// Brings the media SDK stand-in up the way the program does (system, VI, VPSS,
// encoders, audio) and fetches frames from it; shared by the stand-in's tests
// and its benchmark.
#pragma once

#include "platform/media_sdk/hi_mpi.h"
#include "platform/media_sdk/media_sim.h"

#include <sys/select.h>

#include <cstring>
#include <vector>

namespace rig {

inline int32_t start_system() {
  vb_conf conf{};
  conf.max_pool_count = 256;
  const uint32_t sizes[5] = {1920 * 1200 * 3 / 2, 1280 * 720 * 3 / 2, 720 * 576 * 3 / 2, 320 * 240 * 3 / 2, 784};
  for (int i = 0; i < 5; ++i) conf.common_pool[i] = {sizes[i], 120, ""};
  mpp_sys_conf sys{16};
  int32_t rc = HI_MPI_VB_SetConf(&conf);
  if (rc == 0) rc = HI_MPI_VB_Init();
  if (rc == 0) rc = HI_MPI_SYS_SetConf(&sys);
  if (rc == 0) rc = HI_MPI_SYS_Init();
  return rc;
}

inline mpp_chn chn(int32_t mod, int32_t dev, int32_t c) { return mpp_chn{mod, dev, c}; }

// VI device g, VI channel 4g at width x height, VPSS group g with channels 0
// and 1, VI bound to VPSS.
inline int32_t start_group(int g, uint32_t width, uint32_t height) {
  vi_dev_attr dev{};
  dev.sync[7] = int32_t(width);
  dev.sync[10] = int32_t(height);
  vi_chn_attr vi{};
  vi.cap_rect = {0, 0, width, height};
  vi.dest_size = {width, height};
  vi.cap_sel = vi_capsel_both;
  vi.scan_mode = vi_scan_progressive;
  vi.pix_format = pixel_format_yuv420_sp;
  vi.src_frame_rate = vi.dst_frame_rate = -1;
  vpss_grp_attr grp{};
  grp.max_width = 1920;
  grp.max_height = 1200;
  grp.pix_format = pixel_format_yuv420_sp;
  vpss_chn_attr ca{};
  int32_t rc = HI_MPI_VI_SetDevAttr(g, &dev);
  if (rc == 0) rc = HI_MPI_VI_EnableDev(g);
  if (rc == 0) rc = HI_MPI_VI_SetChnAttr(4 * g, &vi);
  if (rc == 0) rc = HI_MPI_VI_EnableChn(4 * g);
  if (rc == 0) rc = HI_MPI_VPSS_CreateGrp(g, &grp);
  for (int c = 0; c < 2 && rc == 0; ++c) {
    rc = HI_MPI_VPSS_SetChnAttr(g, c, &ca);
    if (rc == 0) rc = HI_MPI_VPSS_EnableChn(g, c);
  }
  if (rc == 0) rc = HI_MPI_VPSS_StartGrp(g);
  mpp_chn src = chn(mod_vi, 0, 4 * g), dst = chn(mod_vpss, g, 0);
  if (rc == 0) rc = HI_MPI_SYS_Bind(&src, &dst);
  return rc;
}

struct encoder_spec {
  uint32_t type = payload_h264;
  uint32_t width = 320, height = 180;
  uint32_t fps = 30, src_fps = 30;
  uint32_t gop = 30;
  uint32_t kbps = 1000;
  uint32_t rc_mode = venc_rc_h264_cbr;
  uint32_t profile = 0;
};

inline venc_chn_attr encoder_attr(const encoder_spec& s) {
  venc_chn_attr a{};
  a.venc = {s.type, s.width, s.height, s.width * s.height * 2, s.profile, 1, s.width, s.height, 0};
  a.rc.rc_mode = s.rc_mode;
  a.rc.gop = s.gop;
  a.rc.stat_time = 1;
  a.rc.src_frame_rate = s.src_fps;
  a.rc.dst_frame_rate = s.fps;
  a.rc.bitrate = s.kbps;
  a.rc.fluctuate_level = 1;
  a.rc.i_qp = 25;
  a.rc.p_qp = 28;
  a.rc.qfactor = 90;
  return a;
}

// VPSS channel s of group g in user mode at the encoder's size, encoder 2g+s
// created, started and bound.
inline int32_t start_encoder(int g, int s, const encoder_spec& spec) {
  vpss_chn_mode mode{};
  mode.mode = vpss_chn_mode_user;
  mode.width = spec.width;
  mode.height = spec.height;
  mode.pix_format = pixel_format_yuv420_sp;
  mode.src_frame_rate = mode.dst_frame_rate = -1;
  venc_chn_attr attr = encoder_attr(spec);
  int32_t rc = HI_MPI_VPSS_SetChnMode(g, s, &mode);
  if (rc == 0) rc = HI_MPI_VENC_CreateChn(2 * g + s, &attr);
  if (rc == 0) rc = HI_MPI_VENC_StartRecvPic(2 * g + s);
  mpp_chn src = chn(mod_vpss, g, s), dst = chn(mod_venc, 0, 2 * g + s);
  if (rc == 0) rc = HI_MPI_SYS_Bind(&src, &dst);
  return rc;
}

// A user picture of the given colour, in a buffer block, set and enabled on
// the group's VI channel. Returns the block (held until released).
inline uint32_t set_user_picture(int g, uint8_t y, uint8_t u, uint8_t v, uint32_t w = 1280, uint32_t h = 720) {
  uint32_t block = HI_MPI_VB_GetBlock(vb_invalid_pool, uint64_t(w) * h * 3 / 2, nullptr);
  if (block == vb_invalid_handle) return block;
  uint64_t phys = HI_MPI_VB_Handle2PhysAddr(block);
  auto* mem = static_cast<uint8_t*>(HI_MPI_SYS_Mmap(phys, w * h * 3 / 2));
  std::memset(mem, y, size_t(w) * h);
  for (size_t i = 0; i < size_t(w) * h / 2; i += 2) {
    mem[size_t(w) * h + i] = v;
    mem[size_t(w) * h + i + 1] = u;
  }
  HI_MPI_SYS_Munmap(mem, w * h * 3 / 2);
  vi_user_pic pic{};
  pic.is_public = 1;
  pic.frame = {w, h, 4, pixel_format_yuv420_sp, {phys, phys + uint64_t(w) * h, 0}, {nullptr, nullptr, nullptr},
               {w, w, w}, HI_MPI_VB_Handle2PoolId(block)};
  HI_MPI_VI_SetUserPic(4 * g, &pic);
  HI_MPI_VI_EnableUserPic(4 * g);
  return block;
}

// True while the descriptor is readable (no waiting).
inline bool readable(int fd, int wait_ms = 0) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  return select(fd + 1, &set, nullptr, nullptr, &tv) == 1;
}

struct frame {
  std::vector<uint8_t> data;  // the packs joined
  std::vector<venc_pack> packs;
  uint64_t pts = 0;
};

// Waits up to wait_ms for the channel's descriptor, then takes one frame the
// way the program's pump does (Query, GetStream with that many packs, Release).
inline bool get_frame(int venc_chn, frame& out, int wait_ms = 2000) {
  int fd = HI_MPI_VENC_GetFd(venc_chn);
  if (fd < 0 || !readable(fd, wait_ms)) return false;
  venc_chn_stat stat{};
  if (HI_MPI_VENC_Query(venc_chn, &stat) != 0 || stat.cur_packs == 0) return false;
  std::vector<venc_pack> packs(stat.cur_packs);
  venc_stream stream{packs.data(), stat.cur_packs, 0};
  if (HI_MPI_VENC_GetStream(venc_chn, &stream, 0) != 0) return false;
  out = frame{};
  for (uint32_t i = 0; i < stream.pack_count; ++i) {
    out.data.insert(out.data.end(), packs[i].addr + packs[i].offset, packs[i].addr + packs[i].len);
    out.packs.push_back(packs[i]);
    out.packs.back().addr = nullptr;
    out.pts = packs[i].pts;
  }
  return HI_MPI_VENC_ReleaseStream(venc_chn, &stream) == 0;
}

}  // namespace rig
