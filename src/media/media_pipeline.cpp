/*
 * Wraps the vendor SDK calls that start and stop each stage of the media pipeline, with fixed
 * numbering from group to VI channel, VPSS group and channel, and encoder channel. Every per-group
 * video call takes that group's recursive mutex, so composite calls like RestartVi can call
 * StopVi, StartVi and SetGroupVpssMode while holding it. Stages come up in order, system and pools
 * first, then VI, VPSS and their binding, then encoders bound to VPSS channels, and go down in
 * reverse. The pure helpers build pool and audio attributes so they can be checked without an SDK.
 */
#include "media/media_pipeline.h"

#include "media/hi35xxx_comm_audio.h"
#include "media/hi35xxx_comm_sys.h"
#include "media/hi35xxx_comm_venc.h"
#include "media/hi35xxx_comm_vi.h"
#include "media/hi35xxx_comm_vpss.h"
#include "media/nosig_picture.h"

#include <array>

// Indexed by 2 x group + stream for the eight groups of two streams.
std::atomic<uint32_t> stream_started[16];

namespace {

constexpr int group_count = 8;
constexpr int vpss_chn_count = 2;
constexpr int ai_chn_count = 8;
constexpr int aenc_per_group = 4;
constexpr int aenc_first_ai_chn = 4;
constexpr uint32_t vb_block_count = 120;
constexpr uint32_t small_block_size = 784;

struct picture_size {
  uint32_t width, height;
};
constexpr picture_size pool_pictures[] = {{1920, 1200}, {1280, 720}, {720, 576}, {320, 240}};

bool has_audio(int group) { return group == 0 || group == 1; }

}  // namespace

std::recursive_mutex& group_media_mutex(int group) {
  // One spare for out-of-range numbers, so a bad group never indexes past the end.
  static std::array<std::recursive_mutex, group_count + 1> mutexes;
  // Group 8 and group -1 both get the spare, so they share one lock.
  return (group >= 0 && group < group_count) ? mutexes[group] : mutexes[group_count];
}

void fill_pipeline_vb_conf(vb_conf& conf) {
  // Reset first, so every pool after the five filled here stays zero-sized.
  conf = vb_conf{};
  conf.max_pool_count = 256;
  size_t pool = 0;
  for (const picture_size& size : pool_pictures) {
    // Block size from the SDK for a semi-planar 4:2:0 picture of each listed size; pools 0..3
    // follow the list order, pool 4 takes the small blocks.
    const int32_t block = HI35XXX_COMM_SYS_CalcPicVbBlkSize(size.width, size.height, pixel_format_yuv420_sp, 16, 1);
    conf.common_pool[pool].block_size = static_cast<uint32_t>(block);
    conf.common_pool[pool++].block_count = vb_block_count;
  }
  conf.common_pool[pool].block_size = small_block_size;
  conf.common_pool[pool].block_count = vb_block_count;
}

int StartSys() {
  vb_conf conf{};
  fill_pipeline_vb_conf(conf);
  uint64_t total = 0;
  for (size_t pool = 0; pool < std::size(pool_pictures); ++pool) total += conf.common_pool[pool].block_size;
  // Only for the log: the sum of the four picture block sizes times 120 plus 784 x 120; the shift
  // by 20 gives whole megabytes, rounded down.
  total = total * vb_block_count + small_block_size * vb_block_count;
  MEDIA_LOG("BlkTotalSize:%dMbyte", static_cast<int>(total >> 20));
  const int32_t ret = HI35XXX_COMM_SYS_Init(&conf);
  if (ret != 0) {
    MEDIA_LOG("system init failed with %d!", ret);
    return -1;
  }
  return 0;
}

int StopSys() { return HI35XXX_COMM_SYS_Exit(); }

int StartVi(int group, group_config& input, stream_config& stream0, app_config& cfg) {
  (void)stream0;  // the encode sizes are set per stream by StartVenc
  std::lock_guard<std::recursive_mutex> lock(group_media_mutex(group));
  // Order matters: binding needs both the VI channel and the VPSS group running; a failure returns
  // -1 at once.
  if (HI35XXX_COMM_VI_Start(group, input, cfg) != 0) {
    MEDIA_LOG("start vi failed!");
    return -1;
  }
  if (HI35XXX_COMM_VPSS_Start(group, vpss_chn_count, input, cfg) != 0) {
    MEDIA_LOG("start vpss failed!");
    return -1;
  }
  if (HI35XXX_COMM_VI_BindVpss(group) != 0) {
    MEDIA_LOG("Vi bind Vpss failed!");
    return -1;
  }
  return 0;
}

int StopVi(int group, group_config& input) {
  (void)input;
  std::lock_guard<std::recursive_mutex> lock(group_media_mutex(group));
  // Reverse of StartVi: unbind before stopping either end, and turn the no-signal picture off
  // before the VI channel stops. Results are ignored and 0 is returned.
  HI35XXX_COMM_VI_UnBindVpss(group);
  HI35XXX_COMM_VPSS_Stop(group, vpss_chn_count);
  DisableNoSigPic(group);
  HI35XXX_COMM_VI_Stop(group);
  return 0;
}

int RestartVi(int group, group_config& input, stream_config& stream0, app_config& cfg) {
  std::lock_guard<std::recursive_mutex> lock(group_media_mutex(group));
  DisableNoSigPic(group);
  StopVi(group, input);
  // SetGroupVpssMode runs even when StartVi failed; a start error wins over the VPSS result.
  const int ret = StartVi(group, input, stream0, cfg);
  const int mode = SetGroupVpssMode(group);
  return ret != 0 ? ret : mode;
}

int SetVpssMode(int vpss_grp, int vpss_chn, uint32_t width, uint32_t height) {
  std::lock_guard<std::recursive_mutex> lock(group_media_mutex(vpss_grp));
  vpss_chn_mode mode{};
  // The read only checks that the channel can be queried; the mode is then rebuilt from zero, so
  // fields not set below are 0 rather than the old values.
  if (HI_MPI_VPSS_GetChnMode(vpss_grp, vpss_chn, &mode) != HI_SUCCESS) {
    MEDIA_LOG("get Vpss chn mode failed!");
    return -1;
  }
  mode = vpss_chn_mode{};
  mode.mode = vpss_chn_mode_user;
  mode.width = width;
  mode.height = height;
  mode.pix_format = pixel_format_yuv420_sp;
  mode.src_frame_rate = -1;  // no frame-rate control in the VPSS
  mode.dst_frame_rate = -1;
  if (HI_MPI_VPSS_SetChnMode(vpss_grp, vpss_chn, &mode) != HI_SUCCESS) {
    MEDIA_LOG("Set Vpss chn mode failed!");
    return -1;
  }
  return 0;
}

int SetGroupVpssMode(int group) {
  if (group < 0 || group >= group_count) return -1;
  std::lock_guard<std::recursive_mutex> lock(group_media_mutex(group));
  int result = 0;
  for (int stream = 0; stream < vpss_chn_count; ++stream) {
    // Sizes come from the global config, not from the caller; a failure on one channel doesn't
    // stop the other from being set, and any failure gives -1.
    const stream_config& settings = config.group[group].stream[stream];
    if (SetVpssMode(group, stream, settings.venc_width, settings.venc_height) != 0) result = -1;
  }
  return result;
}

int StartVenc(int group, int stream, group_config& input, stream_config& settings, app_config& cfg) {
  std::lock_guard<std::recursive_mutex> lock(group_media_mutex(group));
  // E.g. group 3, stream 1 is encoder channel 7 on VPSS channel 1 of group 3.
  const int chn = 2 * group + stream;
  // The VPSS channel is sized to the encode size first; its result isn't checked.
  SetVpssMode(group, stream, settings.venc_width, settings.venc_height);
  if (HI35XXX_COMM_VENC_Start(chn, input, settings, cfg) != 0) {
    MEDIA_LOG("start venc failed!");
    return -1;
  }
  if (HI35XXX_COMM_VENC_BindVpss(chn, group, stream) != 0) {
    MEDIA_LOG("venc bind vpss failed!");
    return -1;
  }
  return 0;
}

int StopVenc(int group, int stream) {
  std::lock_guard<std::recursive_mutex> lock(group_media_mutex(group));
  const int chn = 2 * group + stream;
  HI35XXX_COMM_VENC_UnBindVpss(chn, group, stream);
  return HI35XXX_COMM_VENC_Stop(chn);
}

int ReSetEncChnAttr(int venc_chn, stream_config& settings) {
  // Channel 2g + s belongs to group g; a negative channel takes the spare lock.
  std::lock_guard<std::recursive_mutex> lock(group_media_mutex(venc_chn < 0 ? -1 : venc_chn / 2));
  venc_chn_attr attr{};
  int32_t ret = HI_MPI_VENC_GetChnAttr(venc_chn, &attr);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VENC_GetChnAttr err 0x%x", ret);
    return -1;
  }
  // Read, change, write back, so attributes apply_rate_change doesn't touch keep their current
  // values.
  apply_rate_change(settings, attr);
  ret = HI_MPI_VENC_SetChnAttr(venc_chn, &attr);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("HI_MPI_VENC_SetChnAttr err 0x%x", ret);
    return -1;
  }
  return 0;
}

uint32_t audio_samples_per_frame(uint32_t aenc_codec) { return aenc_codec == 10 ? 960 : 1024; }

aio_attr make_ai_attr(uint32_t ai_samplerate, uint32_t aenc_codec) {
  aio_attr attr{};
  attr.sample_rate = ai_samplerate ? ai_samplerate : 48000;
  attr.bit_width = audio_bit_width_16;
  attr.work_mode = 1;
  attr.sound_mode = 0;
  attr.expand_flag = 1;
  attr.frame_num = 30;
  attr.samples_per_frame = audio_samples_per_frame(aenc_codec);
  attr.chn_count = ai_chn_count;
  attr.clk_chn_count = ai_chn_count;
  return attr;
}

int StartAi(int group, uint32_t ai_samplerate, uint32_t out_rate, uint32_t aenc_codec, app_config& cfg) {
  (void)cfg;
  if (!has_audio(group)) return 0;
  aio_attr attr = make_ai_attr(ai_samplerate, aenc_codec);
  // Resampling only when an output rate is asked for and differs, e.g. 48000 in, 44100 out;
  // out_rate 0 keeps the input rate.
  const bool resample = out_rate != 0 && out_rate != attr.sample_rate;
  const int32_t ret = HI35XXX_COMM_AUDIO_StartAi(group, ai_chn_count, attr, out_rate, resample, nullptr);
  if (ret != HI_SUCCESS) MEDIA_LOG("HI35XXX_COMM_AUDIO_StartAi(%d) failed with %#x", group, ret);
  return ret;
}

int StopAi(int group, app_config& cfg) {
  (void)cfg;
  if (!has_audio(group)) return 0;
  return HI35XXX_COMM_AUDIO_StopAi(group, ai_chn_count, false, false);
}

int StartAenc(int group, app_config& cfg) {
  if (!has_audio(group)) return 0;
  // Each channel takes its frame size from the group whose AI device feeds it.
  const uint32_t samples = audio_samples_per_frame(cfg.group[group].aenc_codec);
  // All four encoders are created before any is bound; group 1 uses AENC channels 4..7.
  for (int k = 0; k < aenc_per_group; ++k) {
    const int32_t ret = HI35XXX_COMM_AUDIO_StartAenc(aenc_per_group * group + k, samples, payload_lpcm);
    if (ret != HI_SUCCESS) {
      MEDIA_LOG("HI35XXX_COMM_AUDIO_StartAenc failed with %#x", ret);
      return -1;
    }
  }
  for (int k = 0; k < aenc_per_group; ++k) {
    // AI channel 4 + k feeds AENC 4g + k, e.g. group 1, k 2: AI channel 6 to AENC 6.
    const int32_t ret = HI35XXX_COMM_AUDIO_AencBindAi(group, aenc_first_ai_chn + k, aenc_per_group * group + k);
    if (ret != HI_SUCCESS) {
      MEDIA_LOG("HI35XXX_COMM_AUDIO_AencBindAi failed with %#x", ret);
      return ret;
    }
  }
  return 0;
}

int StopAenc(int group, app_config& cfg) {
  (void)cfg;
  if (!has_audio(group)) return 0;
  int32_t result = HI_SUCCESS;
  // Every channel is unbound before any encoder stops; both loops go on after a failure and the
  // first error is returned.
  for (int k = 0; k < aenc_per_group; ++k) {
    const int32_t ret = HI35XXX_COMM_AUDIO_AencUnbindAi(group, aenc_first_ai_chn + k, aenc_per_group * group + k);
    if (ret != HI_SUCCESS && result == HI_SUCCESS) result = ret;
  }
  for (int k = 0; k < aenc_per_group; ++k) {
    const int32_t ret = HI35XXX_COMM_AUDIO_StopAenc(aenc_per_group * group + k);
    if (ret != HI_SUCCESS && result == HI_SUCCESS) result = ret;
  }
  return result;
}

int GetViInputStat(int group, uint32_t& int_figure, uint32_t& frame_rate) {
  vi_chn_stat stat{};
  const int32_t ret = HI_MPI_VI_Query(vi_channel_of(group), &stat);
  if (ret != HI_SUCCESS) {
    int_figure = 0;
    frame_rate = 0;
    return ret;
  }
  // Guarded subtraction: 100 interrupts with 3 lost gives 97, more lost than counted gives 0
  // rather than wrapping.
  int_figure = stat.int_count >= stat.lost_int ? stat.int_count - stat.lost_int : 0;
  frame_rate = stat.frame_rate;
  return ret;
}

uint32_t GetViIntCount(int group) {
  vi_chn_stat stat{};
  return HI_MPI_VI_Query(vi_channel_of(group), &stat) == HI_SUCCESS ? stat.int_count : 0;
}
