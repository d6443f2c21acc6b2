/*
 * Loads the no-signal picture from a planar YUV file into one SDK video buffer block, repacked as
 * semi-planar 4:2:0, and hands its frame record to VI channels as their user picture. The held
 * block lives in one process-wide record guarded by its own mutex; LoadNoSigPic fills it,
 * ReleaseNoSigPic gives it back, and SetNoSigPic copies the frame record to a channel, so loading
 * must come before setting. SetNoSigPic takes the group mutex before the picture mutex.
 */
#include "media/nosig_picture.h"

#include "media/hi35xxx_comm_sys.h"
#include "media/hi35xxx_comm_vi.h"
#include "media/media_pipeline.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t nosig_width = 1280;
constexpr uint32_t nosig_height = 720;

// The held block, its mapping and the record handed to the VI channels.
struct held_picture {
  // The other fields mean something only while this is true.
  bool loaded = false;
  uint32_t block = 0;
  void* mapping = nullptr;
  // Bytes mapped, needed again to unmap.
  uint32_t size = 0;
  video_frame_info frame{};
};

std::mutex& picture_mutex() {
  static std::mutex mutex;
  return mutex;
}

held_picture& held() {
  static held_picture picture;
  return picture;
}

struct file_closer {
  void operator()(FILE* file) const { fclose(file); }
};

// The whole planar picture, or false when the file holds less.
bool read_planar(FILE* file, uint32_t width, uint32_t height, std::vector<uint8_t>& planar) {
  // For 1280 x 720: 921600 luma bytes and two 640 x 360 chroma planes of 230400, 1382400 bytes in
  // all; odd sizes round the chroma down.
  const size_t luma = size_t(width) * height;
  const size_t chroma = size_t(width / 2) * (height / 2);
  planar.assign(luma + 2 * chroma, 0);
  return fread(planar.data(), 1, planar.size(), file) == planar.size();
}

void give_back(uint32_t block, void* mapping, uint32_t size) {
  if (mapping) HI_MPI_SYS_Munmap(mapping, size);
  // The block is released even when it was never mapped.
  HI_MPI_VB_ReleaseBlock(block);
}

// A mapped block of `size` bytes; false (nothing held) on any failure.
bool take_block(uint32_t size, uint32_t& block, uint64_t& phys, void*& mapping, uint32_t& pool) {
  block = HI_MPI_VB_GetBlock(vb_invalid_pool, size, nullptr);
  if (block == vb_invalid_handle) {
    MEDIA_LOG("HI_MPI_VB_GetBlock err! size:%d", size);
    return false;
  }
  phys = HI_MPI_VB_Handle2PhysAddr(block);
  mapping = phys ? HI_MPI_SYS_Mmap(phys, size) : nullptr;
  pool = HI_MPI_VB_Handle2PoolId(block);
  // Any of the three missing gives the block straight back, so a false return leaves nothing held.
  if (phys == 0 || mapping == nullptr || pool == vb_invalid_pool) {
    MEDIA_LOG("block %u unusable: phys %#llx, map %p, pool %d", block, static_cast<unsigned long long>(phys), mapping,
              static_cast<int>(pool));
    give_back(block, mapping, size);
    return false;
  }
  return true;
}

void fill_frame_record(uint32_t width, uint32_t height, uint32_t stride, uint64_t phys, void* mapping,
                       uint32_t pool, video_frame_info& frame) {
  // The chroma plane starts right after stride x height luma bytes, at both the physical and the
  // mapped address.
  const size_t luma_size = size_t(stride) * height;
  frame = video_frame_info{};
  frame.width = width;
  frame.height = height;
  frame.field = 4;  // whole frame
  frame.pix_format = pixel_format_yuv420_sp;
  frame.phys_addr[0] = phys;
  frame.phys_addr[1] = phys + luma_size;
  frame.virt_addr[0] = mapping;
  frame.virt_addr[1] = static_cast<uint8_t*>(mapping) + luma_size;
  frame.stride[0] = frame.stride[1] = frame.stride[2] = stride;
  frame.pool_id = pool;
}

}  // namespace

void pack_nosig_picture(const uint8_t* planar, uint32_t width, uint32_t height, uint32_t stride, uint8_t* out) {
  const uint32_t cw = width / 2;
  const uint32_t ch = height / 2;
  const uint8_t* u = planar + size_t(width) * height;
  const uint8_t* v = u + size_t(cw) * ch;
  // Luma is copied row by row, width bytes each; the rest of each stride is left as it was.
  for (uint32_t row = 0; row < height; ++row) std::memcpy(out + size_t(row) * stride, planar + size_t(row) * width, width);
  uint8_t* chroma = out + size_t(stride) * height;
  // Each chroma row holds cw pairs, 2 x cw bytes, one row for every two picture rows.
  for (uint32_t row = 0; row < ch; ++row) {
    uint8_t* line = chroma + size_t(row) * stride;
    for (uint32_t col = 0; col < cw; ++col) {
      line[2 * col] = v[size_t(row) * cw + col];  // the SDK's 4:2:0 stores V first
      line[2 * col + 1] = u[size_t(row) * cw + col];
    }
  }
}

int ReadNoSigPic(const std::string& path, uint32_t width, uint32_t height, uint32_t stride,
                 video_frame_info& picture, uint32_t& block) {
  // A stride below the width would make rows overlap.
  if (stride < width) return -1;
  std::unique_ptr<FILE, file_closer> file(fopen(path.c_str(), "rb"));
  if (!file) {
    MEDIA_LOG("open file -> %s fail", path.c_str());
    return -1;
  }
  std::vector<uint8_t> planar;
  if (!read_planar(file.get(), width, height, planar)) {
    MEDIA_LOG("file %s holds less than a %ux%u picture", path.c_str(), width, height);
    return -1;
  }
  // Computed in 64 bits so a large stride x height can't wrap; for 1280 x 720 it is 1382400.
  const uint64_t wide_size = uint64_t(stride) * height * 3 / 2;
  if (wide_size > UINT32_MAX) return -1;
  const uint32_t size = static_cast<uint32_t>(wide_size);
  uint64_t phys = 0;
  void* mapping = nullptr;
  uint32_t pool = 0;
  if (!take_block(size, block, phys, mapping, pool)) return -1;
  MEDIA_LOG("pool id:%d, phyAddr:%x,virAddr:%x", static_cast<int>(pool), static_cast<unsigned>(phys),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(mapping)));
  pack_nosig_picture(planar.data(), width, height, stride, static_cast<uint8_t*>(mapping));
  fill_frame_record(width, height, stride, phys, mapping, pool, picture);
  return 0;
}

int LoadNoSigPic() {
  std::lock_guard<std::mutex> lock(picture_mutex());
  held_picture& picture = held();
  // A picture already held is kept, so a second load costs nothing.
  if (picture.loaded) return 0;
  video_frame_info frame{};
  uint32_t block = 0;
  if (ReadNoSigPic("nosig.yuv", nosig_width, nosig_height, nosig_width, frame, block) != 0) return -1;
  picture.loaded = true;
  picture.block = block;
  picture.frame = frame;
  picture.mapping = frame.virt_addr[0];
  // Equals the block size ReadNoSigPic asked for, since the stride used is the width.
  picture.size = nosig_width * nosig_height * 3 / 2;
  return 0;
}

int ReleaseNoSigPic() {
  std::lock_guard<std::mutex> lock(picture_mutex());
  held_picture& picture = held();
  if (!picture.loaded) return 0;
  // The mapping lives as long as the block, so the record's addresses stay valid.
  give_back(picture.block, picture.mapping, picture.size);
  // Cleared so the next LoadNoSigPic reads the file again.
  picture = held_picture{};
  return 0;
}

int SetNoSigPic(int group) {
  std::lock_guard<std::recursive_mutex> group_lock(group_media_mutex(group));
  // The group mutex is taken before the picture mutex.
  std::lock_guard<std::mutex> lock(picture_mutex());
  const held_picture& picture = held();
  if (!picture.loaded) return -1;
  vi_user_pic user{};
  user.is_public = 1;
  user.pic_mode = 0;
  // A copy of the record; the block behind it stays held until ReleaseNoSigPic.
  user.frame = picture.frame;
  const int32_t ret = HI_MPI_VI_SetUserPic(vi_channel_of(group), &user);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VI_SetUserPic failed with %#x", ret);
    return -1;
  }
  return 0;
}

int EnableNoSigPic(int group) {
  std::lock_guard<std::recursive_mutex> lock(group_media_mutex(group));
  return HI_MPI_VI_EnableUserPic(vi_channel_of(group));
}

int DisableNoSigPic(int group) {
  std::lock_guard<std::recursive_mutex> lock(group_media_mutex(group));
  return HI_MPI_VI_DisableUserPic(vi_channel_of(group));
}
