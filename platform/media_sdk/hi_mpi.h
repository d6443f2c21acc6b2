// The board's media SDK as the program uses it: system and video buffers, video
// input, VPSS, video encoders, audio input, audio encoders and overlay regions.
// On the board these calls reach the chip; on a PC the stand-in of this folder
// implements them over libavcodec and synthetic inputs. The record layouts are
// our own and hold exactly what the program sets and reads.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Return codes: 0 success, else 0xA0000000 | module << 16 | level << 13 | code.
constexpr int32_t HI_SUCCESS = 0;
// The generic failure value. It never equals a code that sdk_error builds: those have bit 30 clear
// (top nibble 0xA), while -1 has every bit set.
constexpr int32_t HI_FAILURE = -1;

// Module numbers that sdk_error places at bit 16. VPSS, VENC, VI, AI and AENC carry the same
// numbers as in mpp_module_id. VB, SYS and RGN have no entry there.
enum sdk_err_module : uint32_t {
  sdk_mod_vb = 1, sdk_mod_sys = 2, sdk_mod_rgn = 3, sdk_mod_vpss = 7, sdk_mod_venc = 8,
  sdk_mod_vi = 16, sdk_mod_ai = 21, sdk_mod_aenc = 23,
};
// Error numbers for the low 13 bits of a code. The largest here, 18, fits well inside that field,
// so it never reaches the level bits above it.
enum sdk_err_code : uint32_t {
  sdk_err_invalid_dev = 1, sdk_err_invalid_chn = 2, sdk_err_illegal_param = 3, sdk_err_exist = 4,
  sdk_err_unexist = 5, sdk_err_null_ptr = 6, sdk_err_not_config = 7, sdk_err_not_support = 8,
  sdk_err_not_perm = 9, sdk_err_no_mem = 12, sdk_err_buf_empty = 14, sdk_err_not_ready = 16,
  sdk_err_busy = 18,
};
// Builds a module's error code with the level fixed at 4. For VENC (8) and not-supported (8) this
// gives 0xA0000000 | 0x80000 | 0x8000 | 8 = 0xA0088008. Because the top bit is set, every such
// code reads as negative once held in an int32_t.
constexpr int32_t sdk_error(sdk_err_module module, sdk_err_code code) {
  return static_cast<int32_t>(0xA0000000u | (uint32_t(module) << 16) | (4u << 13) | uint32_t(code));
}
// These asserts pin the bit layout at compile time. The RGN one below is 0xA0000000 | 0x30000 (3
// << 16) | 0x8000 | 5.
static_assert(uint32_t(sdk_error(sdk_mod_venc, sdk_err_not_support)) == 0xA0088008u, "codec not supported");
static_assert(uint32_t(sdk_error(sdk_mod_rgn, sdk_err_unexist)) == 0xA0038005u, "region does not exist");

// ---------------------------------------------------------------------------
// Common records.
enum mpp_module_id : int32_t {
  // Module numbers for mpp_chn.mod_id. RGN treats an attachment as an encoder target only when
  // mod_id is mod_venc and chn_id lies in 0..63.
  mod_vdec = 5, mod_vpss = 7, mod_venc = 8, mod_vo = 15, mod_vi = 16,
  mod_ai = 21, mod_ao = 22, mod_aenc = 23, mod_adec = 24,
};
// Names one endpoint for binds, memory settings and overlay attachments. RGN matches attachments
// on all three fields, so the same channel number under another dev_id counts as a separate
// attachment.
struct mpp_chn {
  int32_t mod_id;
  int32_t dev_id;
  int32_t chn_id;
};

// ARGB1555 is the only format that RGN_Create and RGN_SetBitMap accept; each of its pixels is one
// 16-bit word.
constexpr int32_t pixel_format_argb1555 = 8;
constexpr int32_t pixel_format_yuv422_sp = 22;
constexpr int32_t pixel_format_yuv420_sp = 23;

// The origin is signed and the size unsigned, so a rectangle may start at a negative coordinate
// but cannot have a negative extent.
struct sdk_rect {
  int32_t x, y;
  uint32_t width, height;
};
struct sdk_size {
  uint32_t width, height;
};

// ---------------------------------------------------------------------------
// System and video buffer pools.
struct vb_pool_conf {
  // Bytes per block in this pool. GetBlock with vb_invalid_pool picks a common pool whose blocks
  // are at least the requested size.
  uint32_t block_size;
  uint32_t block_count;
  char mmz_name[16];
};
// Up to 16 common pools can be described, one per common_pool entry.
struct vb_conf {
  uint32_t max_pool_count;
  vb_pool_conf common_pool[16];
};
struct mpp_sys_conf {
  uint32_t align_width;
};
// Both sentinels are the all-ones 32-bit value, so a handle or pool id of 0 is an ordinary value;
// compare against these constants.
constexpr uint32_t vb_invalid_handle = 0xFFFFFFFFu;
constexpr uint32_t vb_invalid_pool = 0xFFFFFFFFu;

int32_t HI_MPI_SYS_SetConf(const mpp_sys_conf* conf);
int32_t HI_MPI_SYS_Init();
int32_t HI_MPI_SYS_Exit();
int32_t HI_MPI_SYS_SetMemConf(const mpp_chn* chn, const char* mmz_name);
int32_t HI_MPI_SYS_Bind(const mpp_chn* src, const mpp_chn* dest);
int32_t HI_MPI_SYS_UnBind(const mpp_chn* src, const mpp_chn* dest);
void* HI_MPI_SYS_Mmap(uint64_t phys_addr, uint32_t size);
int32_t HI_MPI_SYS_Munmap(void* virt_addr, uint32_t size);

int32_t HI_MPI_VB_SetConf(const vb_conf* conf);
int32_t HI_MPI_VB_Init();
int32_t HI_MPI_VB_Exit();
int32_t HI_MPI_VB_ExitModCommPool(int32_t vb_uid);
int32_t HI_MPI_VB_DestroyPool(uint32_t pool);
// Pool vb_invalid_pool: any common pool with blocks of at least size bytes.
uint32_t HI_MPI_VB_GetBlock(uint32_t pool, uint64_t size, const char* mmz_name);
int32_t HI_MPI_VB_ReleaseBlock(uint32_t block);
uint64_t HI_MPI_VB_Handle2PhysAddr(uint32_t block);
uint32_t HI_MPI_VB_Handle2PoolId(uint32_t block);

// ---------------------------------------------------------------------------
// Video input.
struct vi_dev_attr {  // 28 words
  int32_t intf_mode;
  int32_t work_mode;
  uint32_t comp_mask[2];
  int32_t scan_mode;
  int32_t ad_chn_id[4];
  int32_t data_seq;
  int32_t sync[18];  // synchronisation; sync[7] active width, sync[10] active height
};
// The words add up as 1 + 1 (modes), 2 (comp_mask), 1 (scan), 4 (channel ids), 1 (data_seq) and 18
// (sync), giving 28 four-byte words or 112 bytes. The assert fails if a field is added or widened.
static_assert(sizeof(vi_dev_attr) == 28 * 4, "28 words");

// Values for vi_chn_attr.scan_mode. The capsel values below go in cap_sel.
constexpr int32_t vi_scan_interlaced = 0;
constexpr int32_t vi_scan_progressive = 1;
constexpr int32_t vi_capsel_top = 0;
constexpr int32_t vi_capsel_bottom = 1;
constexpr int32_t vi_capsel_both = 2;

struct vi_chn_attr {
  sdk_rect cap_rect;
  sdk_size dest_size;
  int32_t cap_sel;
  int32_t scan_mode;
  int32_t pix_format;
  int32_t mirror;
  int32_t flip;
  int32_t src_frame_rate;
  int32_t dst_frame_rate;
};

// One picture of up to three planes. The same index selects a plane's physical address, mapped
// address and stride.
struct video_frame_info {
  uint32_t width, height;
  int32_t field;  // 4: whole frame
  int32_t pix_format;
  uint64_t phys_addr[3];
  void* virt_addr[3];
  uint32_t stride[3];
  uint32_t pool_id;
};

struct vi_user_pic {
  int32_t is_public;
  int32_t pic_mode;
  video_frame_info frame;
};

// HI_MPI_VI_Query: the channel's status.
struct vi_chn_stat {
  int32_t enable;
  uint32_t int_count;
  uint32_t frame_rate;
  uint32_t lost_int;
  uint32_t vb_fail;
  uint32_t pic_width;
  uint32_t pic_height;
};

int32_t HI_MPI_VI_SetDevAttr(int32_t dev, const vi_dev_attr* attr);
int32_t HI_MPI_VI_EnableDev(int32_t dev);
int32_t HI_MPI_VI_DisableDev(int32_t dev);
int32_t HI_MPI_VI_SetChnAttr(int32_t chn, const vi_chn_attr* attr);
int32_t HI_MPI_VI_SetRotate(int32_t chn, int32_t rotate);
int32_t HI_MPI_VI_EnableChn(int32_t chn);
int32_t HI_MPI_VI_DisableChn(int32_t chn);
int32_t HI_MPI_VI_SetUserPic(int32_t chn, const vi_user_pic* pic);
// Tests can observe this switch per group through media_sim::user_picture_enabled.
int32_t HI_MPI_VI_EnableUserPic(int32_t chn);
int32_t HI_MPI_VI_DisableUserPic(int32_t chn);
int32_t HI_MPI_VI_Query(int32_t chn, vi_chn_stat* stat);

// ---------------------------------------------------------------------------
// VPSS.
struct vpss_grp_attr {
  uint32_t max_width, max_height;
  int32_t pix_format;
  int32_t ie_enable;
  int32_t dci_enable, nr_enable, hist_enable, es_enable;
  int32_t die_mode;
  int32_t reserved[2];
};
struct vpss_grp_param {
  uint32_t contrast;
  uint32_t ie_strength;
  uint32_t sf_strength;
  uint32_t tf_strength;
  uint32_t cf_strength;
  uint32_t ctf_strength;
  uint32_t cvbs_strength;
  uint32_t de_mode;
};
// Values for vpss_crop_info.coordinate, telling whether rect is a ratio or absolute pixels.
constexpr int32_t vpss_crop_ratio = 0;
constexpr int32_t vpss_crop_absolute = 1;
struct vpss_crop_info {
  int32_t enable;
  int32_t coordinate;
  sdk_rect rect;
};
struct vpss_chn_attr {
  int32_t sp_enable;
  int32_t uv_invert;
  int32_t border_enable;
  uint32_t border_width[4];  // top, bottom, left, right
  uint32_t border_color;
};
constexpr int32_t vpss_chn_mode_auto = 0;
constexpr int32_t vpss_chn_mode_user = 1;
struct vpss_chn_mode {
  int32_t mode;
  uint32_t width, height;
  int32_t double_frame;
  int32_t pix_format;
  int32_t compress_mode;
  int32_t src_frame_rate;
  int32_t dst_frame_rate;
};

int32_t HI_MPI_VPSS_CreateGrp(int32_t grp, const vpss_grp_attr* attr);
int32_t HI_MPI_VPSS_DestroyGrp(int32_t grp);
int32_t HI_MPI_VPSS_StartGrp(int32_t grp);
int32_t HI_MPI_VPSS_StopGrp(int32_t grp);
int32_t HI_MPI_VPSS_GetGrpParam(int32_t grp, vpss_grp_param* param);
int32_t HI_MPI_VPSS_SetGrpParam(int32_t grp, const vpss_grp_param* param);
int32_t HI_MPI_VPSS_SetGrpCrop(int32_t grp, const vpss_crop_info* crop);
int32_t HI_MPI_VPSS_GetGrpCrop(int32_t grp, vpss_crop_info* crop);
int32_t HI_MPI_VPSS_SetChnAttr(int32_t grp, int32_t chn, const vpss_chn_attr* attr);
int32_t HI_MPI_VPSS_EnableChn(int32_t grp, int32_t chn);
int32_t HI_MPI_VPSS_DisableChn(int32_t grp, int32_t chn);
int32_t HI_MPI_VPSS_GetChnMode(int32_t grp, int32_t chn, vpss_chn_mode* mode);
int32_t HI_MPI_VPSS_SetChnMode(int32_t grp, int32_t chn, const vpss_chn_mode* mode);

// ---------------------------------------------------------------------------
// Video encoders.
constexpr uint32_t payload_h264 = 96;
constexpr uint32_t payload_h265 = 265;
constexpr uint32_t payload_jpeg = 26;
constexpr uint32_t payload_mjpeg = 1002;
constexpr uint32_t payload_lpcm = 23;

// Rate-control mode codes.
enum venc_rc_mode_code : uint32_t {
  // Codes 1 to 5 are for H.264, 7 to 9 for MJPEG and 10 to 14 for H.265. The value 6 has no name
  // here.
  venc_rc_h264_cbr = 1, venc_rc_h264_vbr = 2, venc_rc_h264_avbr = 3, venc_rc_h264_qvbr = 4,
  venc_rc_h264_fixqp = 5, venc_rc_mjpeg_cbr = 7, venc_rc_mjpeg_vbr = 8, venc_rc_mjpeg_fixqp = 9,
  venc_rc_h265_cbr = 10, venc_rc_h265_vbr = 11, venc_rc_h265_avbr = 12, venc_rc_h265_qvbr = 13,
  venc_rc_h265_fixqp = 14,
};

struct venc_attr {
  uint32_t type;  // payload: 96, 265, 26 or 1002
  uint32_t max_width, max_height;
  uint32_t buf_size;
  uint32_t profile;
  int32_t by_frame;
  uint32_t pic_width, pic_height;
  int32_t dcf_enable;
};
// One flat record for every mode: each mode reads the fields its code names.
struct venc_rc_attr {
  uint32_t rc_mode;
  uint32_t gop;
  uint32_t stat_time;
  uint32_t src_frame_rate;
  uint32_t dst_frame_rate;
  uint32_t bitrate;  // kbit/s; the maximum bitrate for the VBR/AVBR codes
  uint32_t fluctuate_level;
  uint32_t i_qp, p_qp, b_qp;
  uint32_t max_qfactor, min_qfactor, qfactor;
};
// The encoder's fixed attributes and its rate control together, in the form CreateChn and
// Get/SetChnAttr take them.
struct venc_chn_attr {
  venc_attr venc;
  venc_rc_attr rc;
};
struct venc_rc_param {
  uint32_t min_iprop;  // CBR: minimum I/P proportion
  uint32_t max_qp, min_qp;
  uint32_t max_i_qp, min_i_qp;
  uint32_t max_qfactor, min_qfactor;
};
struct venc_super_frame_cfg {
  int32_t mode;  // 2: re-encode oversized frames
  uint32_t i_bits_threshold;
  uint32_t p_bits_threshold;
};
struct venc_h264_vui {
  int32_t aspect_ratio_info_present;
  uint32_t aspect_ratio_idc;
  uint32_t sar_width, sar_height;
  int32_t timing_info_present;
  int32_t fixed_frame_rate;
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  int32_t video_full_range;
};
struct venc_h265_vui {
  int32_t timing_info_present;
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  int32_t video_full_range;
};
struct venc_slice_split {
  int32_t enable;
  uint32_t split_mode;
  uint32_t slice_size;
};
struct venc_h264_intra_pred {
  uint32_t params[4];
};
// Query fills this record. cur_packs tells the caller how large a packs array to give GetStream
// for the next frame.
struct venc_chn_stat {
  uint32_t left_pics;
  uint32_t left_stream_bytes;
  uint32_t left_stream_frames;
  uint32_t cur_packs;  // packs of the frame GetStream returns next
  uint32_t left_recv_pics;
  uint32_t left_enc_pics;
};
// A frame may span several packs, the number cur_packs counts. frame_end marks the last pack of a
// frame.
struct venc_pack {
  uint64_t phys_addr;
  uint8_t* addr;
  uint32_t len;
  uint64_t pts;  // microseconds
  int32_t frame_end;
  uint32_t nalu_type;  // H.264: 7 SPS, 8 PPS, 6 SEI, 5 IDR, 1 slice; H.265: 32 VPS, 33 SPS, 34 PPS, 39 SEI, 19 IDR, 1 slice
  uint32_t offset;     // payload starts this many bytes into the pack
};
// packs points at an array that the caller supplies, sized from Query's cur_packs. pack_count
// gives the number of entries that describe the frame.
struct venc_stream {
  venc_pack* packs;
  uint32_t pack_count;
  uint32_t seq;
};

int32_t HI_MPI_VENC_CreateChn(int32_t chn, const venc_chn_attr* attr);
int32_t HI_MPI_VENC_DestroyChn(int32_t chn);
int32_t HI_MPI_VENC_StartRecvPic(int32_t chn);
int32_t HI_MPI_VENC_StopRecvPic(int32_t chn);
int32_t HI_MPI_VENC_GetChnAttr(int32_t chn, venc_chn_attr* attr);
int32_t HI_MPI_VENC_SetChnAttr(int32_t chn, const venc_chn_attr* attr);
int32_t HI_MPI_VENC_GetRcParam(int32_t chn, venc_rc_param* param);
int32_t HI_MPI_VENC_SetRcParam(int32_t chn, const venc_rc_param* param);
int32_t HI_MPI_VENC_GetSuperFrameCfg(int32_t chn, venc_super_frame_cfg* cfg);
int32_t HI_MPI_VENC_SetSuperFrameCfg(int32_t chn, const venc_super_frame_cfg* cfg);
int32_t HI_MPI_VENC_GetH264Vui(int32_t chn, venc_h264_vui* vui);
int32_t HI_MPI_VENC_SetH264Vui(int32_t chn, const venc_h264_vui* vui);
int32_t HI_MPI_VENC_GetH265Vui(int32_t chn, venc_h265_vui* vui);
int32_t HI_MPI_VENC_SetH265Vui(int32_t chn, const venc_h265_vui* vui);
int32_t HI_MPI_VENC_GetH264SliceSplit(int32_t chn, venc_slice_split* split);
int32_t HI_MPI_VENC_SetH264SliceSplit(int32_t chn, const venc_slice_split* split);
int32_t HI_MPI_VENC_GetH265SliceSplit(int32_t chn, venc_slice_split* split);
int32_t HI_MPI_VENC_SetH265SliceSplit(int32_t chn, const venc_slice_split* split);
int32_t HI_MPI_VENC_GetH264IntraPred(int32_t chn, venc_h264_intra_pred* pred);
int32_t HI_MPI_VENC_SetH264IntraPred(int32_t chn, const venc_h264_intra_pred* pred);
// A descriptor that select() sees readable exactly while frames are queued.
int32_t HI_MPI_VENC_GetFd(int32_t chn);
int32_t HI_MPI_VENC_Query(int32_t chn, venc_chn_stat* stat);
// block: -1 wait, 0 return at once, >0 wait that many milliseconds. The caller
// supplies packs[] with room for the pack count Query gave.
int32_t HI_MPI_VENC_GetStream(int32_t chn, venc_stream* stream, int32_t block);
int32_t HI_MPI_VENC_ReleaseStream(int32_t chn, venc_stream* stream);

// ---------------------------------------------------------------------------
// Audio input and audio encoders.
constexpr int32_t audio_bit_width_16 = 1;
// sample_rate and samples_per_frame fix how long one frame lasts: 320 samples at 16000 Hz make 20
// ms.
struct aio_attr {
  uint32_t sample_rate;
  int32_t bit_width;
  int32_t work_mode;
  int32_t sound_mode;  // 0 mono
  uint32_t expand_flag;
  uint32_t frame_num;
  uint32_t samples_per_frame;
  uint32_t chn_count;
  uint32_t clk_chn_count;
};
struct ai_vqe_config {
  int32_t enable_mask;
  int32_t work_sample_rate;
  int32_t frame_sample;
};
struct aenc_chn_attr {
  uint32_t payload_type;  // 23: linear PCM framing
  uint32_t samples_per_frame;
  uint32_t buf_size;  // frames
  const void* codec_attr;
};
struct audio_stream {
  uint8_t* data;
  uint64_t phys_addr;
  uint32_t len;
  uint64_t time_stamp;  // microseconds
  uint32_t seq;
};

int32_t HI_MPI_AI_SetPubAttr(int32_t dev, const aio_attr* attr);
int32_t HI_MPI_AI_Enable(int32_t dev);
int32_t HI_MPI_AI_Disable(int32_t dev);
int32_t HI_MPI_AI_EnableChn(int32_t dev, int32_t chn);
int32_t HI_MPI_AI_DisableChn(int32_t dev, int32_t chn);
int32_t HI_MPI_AI_EnableReSmp(int32_t dev, int32_t chn, uint32_t out_sample_rate);
int32_t HI_MPI_AI_DisableReSmp(int32_t dev, int32_t chn);
int32_t HI_MPI_AI_SetVqeAttr(int32_t dev, int32_t chn, int32_t ao_dev, int32_t ao_chn, const ai_vqe_config* config);
int32_t HI_MPI_AI_EnableVqe(int32_t dev, int32_t chn);
int32_t HI_MPI_AI_DisableVqe(int32_t dev, int32_t chn);

int32_t HI_MPI_AENC_CreateChn(int32_t chn, const aenc_chn_attr* attr);
int32_t HI_MPI_AENC_DestroyChn(int32_t chn);
// A descriptor that select() sees readable exactly while frames are queued.
int32_t HI_MPI_AENC_GetFd(int32_t chn);
int32_t HI_MPI_AENC_GetStream(int32_t chn, audio_stream* stream, int32_t block);
int32_t HI_MPI_AENC_ReleaseStream(int32_t chn, const audio_stream* stream);

// ---------------------------------------------------------------------------
// Overlay regions.
constexpr int32_t rgn_overlay = 0;
struct rgn_attr {
  int32_t type;
  int32_t pix_format;
  sdk_size size;
  uint32_t bg_color;
};
// Alpha values above 128 are rejected at attach time. Regions are drawn in ascending layer order,
// so a higher layer covers a lower one. With bg_alpha 0, only pixels whose alpha bit is set are
// drawn, and show 0 keeps the attachment but draws nothing.
struct rgn_chn_attr {
  int32_t show;
  int32_t type;
  int32_t x, y;
  uint32_t fg_alpha;  // for pixels whose alpha bit is set, 0..128
  uint32_t bg_alpha;  // for pixels whose alpha bit is clear
  uint32_t layer;
};
// data must hold width x height 16-bit pixels. SetBitMap converts them and keeps its own copy, so
// the caller's buffer can be reused once the call returns.
struct rgn_bitmap {
  int32_t pix_format;
  uint32_t width, height;
  const void* data;  // ARGB1555, width x height
};

// handle must be below 1024 and not yet in use. A new region shows nothing until it has a bitmap.
int32_t HI_MPI_RGN_Create(uint32_t handle, const rgn_attr* attr);
// Destroy drops every attachment along with the region, and the attached encoders see a new
// revision.
int32_t HI_MPI_RGN_Destroy(uint32_t handle);
int32_t HI_MPI_RGN_GetAttr(uint32_t handle, rgn_attr* attr);
// Attaching the same channel twice gives the exist error.
int32_t HI_MPI_RGN_AttachToChn(uint32_t handle, const mpp_chn* chn, const rgn_chn_attr* attr);
int32_t HI_MPI_RGN_DetachFromChn(uint32_t handle, const mpp_chn* chn);
// Setting a bitmap whose size and pixels equal the current one succeeds without marking the
// attached channels as changed.
int32_t HI_MPI_RGN_SetBitMap(uint32_t handle, const rgn_bitmap* bitmap);
