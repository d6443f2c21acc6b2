/*
 * Sets up and tears down the media system and its video buffer pools, computes picture buffer
 * sizes, and binds or unbinds module channels. Init first clears whatever an earlier run left
 * behind. It then configures and starts the buffer pools before it configures and starts the
 * system. Exit runs the same clearing sequence.
 */
#include "media/hi35xxx_comm_sys.h"

namespace {

constexpr int32_t last_vb_user = 21;
constexpr uint32_t max_pools = 256;

// Whatever an earlier run left: system, module pools, every pool, buffers.
int32_t clear_system_state() {
  // Every return code here is ignored except the last, since most of these teardown calls find
  // nothing to release.
  HI_MPI_SYS_Exit();
  for (int32_t user = 0; user <= last_vb_user; ++user) HI_MPI_VB_ExitModCommPool(user);
  for (uint32_t pool = 0; pool < max_pools; ++pool) HI_MPI_VB_DestroyPool(pool);
  return HI_MPI_VB_Exit();
}

uint32_t align_up(uint32_t value, uint32_t align) { return (value + align - 1) / align * align; }

}  // namespace

int32_t HI35XXX_COMM_SYS_Init(const vb_conf* conf) {
  if (!conf) {
    MEDIA_LOG("input parameter is null, it is invaild!");
    return -1;
  }
  // Clearing first means leftover pools or a running system from before do not block the new
  // configuration.
  clear_system_state();
  if (HI_MPI_VB_SetConf(conf) != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VB_SetConf failed!");
    return -1;
  }
  if (HI_MPI_VB_Init() != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VB_Init failed!");
    return -1;
  }
  mpp_sys_conf sys_conf{};
  // The system's line alignment is 16 here; CalcPicVbBlkSize accepts 16, 32 or 64 as its own
  // align.
  sys_conf.align_width = 16;
  if (HI_MPI_SYS_SetConf(&sys_conf) != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_SYS_SetConf failed");
    return -1;
  }
  if (HI_MPI_SYS_Init() != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_SYS_Init failed!");
    return -1;
  }
  return 0;
}

int32_t HI35XXX_COMM_SYS_Exit() { return clear_system_state(); }

int32_t HI35XXX_COMM_SYS_CalcPicVbBlkSize(uint32_t width, uint32_t height, int32_t pix_format,
                                          uint32_t align, int32_t compress_mode) {
  if (pix_format != pixel_format_yuv420_sp && pix_format != pixel_format_yuv422_sp) {
    MEDIA_LOG("pixel format[%d] input failed!", pix_format);
    return -1;
  }
  if (align != 16 && align != 32 && align != 64) {
    MEDIA_LOG("system align width[%d] input failed!", align);
    return -1;
  }
  if (width == 704) width = 720;  // the D1 line is stored at full width
  // For example, 1920x1080 semi-planar 4:2:0 at align 16 gives 1920 x 1088 x 3 / 2 = 3133440
  // bytes. Compress mode 1 adds 24 x 1088, for 3159552 bytes.
  const uint64_t w = align_up(width, align);
  const uint64_t h = align_up(height, align);
  const bool planar420 = pix_format == pixel_format_yuv420_sp;
  uint64_t size = planar420 ? w * h * 3 / 2 : w * h * 2;
  if (compress_mode == 1) size += (planar420 ? 24 : 32) * h;
  // 64-bit arithmetic avoids overflow, and a size above INT32_MAX returns -1, the same as bad
  // input.
  return size > INT32_MAX ? -1 : static_cast<int32_t>(size);
}

int32_t media_bind(int32_t src_mod, int32_t src_dev, int32_t src_chn, int32_t dst_mod, int32_t dst_dev,
                   int32_t dst_chn) {
  const mpp_chn src{src_mod, src_dev, src_chn};
  const mpp_chn dest{dst_mod, dst_dev, dst_chn};
  // Returns the SDK code as it is.
  return HI_MPI_SYS_Bind(&src, &dest);
}

int32_t media_unbind(int32_t src_mod, int32_t src_dev, int32_t src_chn, int32_t dst_mod, int32_t dst_dev,
                     int32_t dst_chn) {
  const mpp_chn src{src_mod, src_dev, src_chn};
  const mpp_chn dest{dst_mod, dst_dev, dst_chn};
  return HI_MPI_SYS_UnBind(&src, &dest);
}
