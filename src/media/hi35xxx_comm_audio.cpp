/*
 * Brings an SDK audio input device up and down, and creates, destroys and binds audio encoder
 * channels. StartAi sets the device attributes, enables the device, and then prepares every
 * channel in turn. For each channel it enables the channel, then optional resampling, then
 * optional voice processing, stopping at the first failure. StopAi undoes these steps in reverse
 * and keeps going past errors. Binding connects an input channel to an encoder channel on encoder
 * device 0.
 */
#include "media/hi35xxx_comm_audio.h"

#include "media/hi35xxx_comm_sys.h"

namespace {

int32_t enable_ai_channel(int32_t dev, int32_t chn, uint32_t out_sample_rate, bool resample,
                          const ai_vqe_config* vqe) {
  // Logs under StartAi's name, so failures read as coming from the public call.
  const char* name = "HI35XXX_COMM_AUDIO_StartAi";
  int32_t ret = HI_MPI_AI_EnableChn(dev, chn);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("%s: HI_MPI_AI_EnableChn(%d,%d) failed with %#x", name, dev, chn, ret);
    return ret;
  }
  if (resample) {
    ret = HI_MPI_AI_EnableReSmp(dev, chn, out_sample_rate);
    if (ret != HI_SUCCESS) {
      MEDIA_LOG("%s: HI_MPI_AI_EnableReSmp(%d,%d) failed with %#x", name, dev, chn, ret);
      return ret;
    }
  }
  // A null vqe leaves voice processing off; the attribute must be set before the processing is
  // enabled.
  if (!vqe) return HI_SUCCESS;
  ret = HI_MPI_AI_SetVqeAttr(dev, chn, 0, 0, vqe);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("%s: HI_MPI_AI_SetVqeAttr(%d,%d) failed with %#x", name, dev, chn, ret);
    return ret;
  }
  ret = HI_MPI_AI_EnableVqe(dev, chn);
  if (ret != HI_SUCCESS) MEDIA_LOG("%s: HI_MPI_AI_EnableVqe(%d,%d) failed with %#x", name, dev, chn, ret);
  // The code of the enable call is returned either way, and a failure has already been logged.
  return ret;
}

}  // namespace

int32_t HI35XXX_COMM_AUDIO_StartAi(int32_t dev, int32_t chn_count, aio_attr& attr, uint32_t out_sample_rate,
                                   bool resample, const ai_vqe_config* vqe) {
  // Changes the caller's attr before it is passed on, so the caller sees the value 16 afterwards.
  if (attr.clk_chn_count == 0) attr.clk_chn_count = 16;
  int32_t ret = HI_MPI_AI_SetPubAttr(dev, &attr);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("%s: HI_MPI_AI_SetPubAttr(%d) failed with %#x", __func__, dev, ret);
    return ret;
  }
  ret = HI_MPI_AI_Enable(dev);
  if (ret != HI_SUCCESS) {
    MEDIA_LOG("%s: HI_MPI_AI_Enable(%d) failed with %#x", __func__, dev, ret);
    return ret;
  }
  // Channels 0 to chn_count - 1 are set up identically; channels after a failing one are not
  // touched.
  for (int32_t chn = 0; chn < chn_count; ++chn) {
    ret = enable_ai_channel(dev, chn, out_sample_rate, resample, vqe);
    if (ret != HI_SUCCESS) return ret;
  }
  return HI_SUCCESS;
}

int32_t HI35XXX_COMM_AUDIO_StopAi(int32_t dev, int32_t chn_count, bool resample, bool vqe) {
  // Tear-down goes on past a failing step so that the device ends disabled.
  int32_t result = HI_SUCCESS;
  // Keeps the first failing code for the return value and reports whether this step succeeded, so
  // the log line is printed only on failure.
  auto check = [&result](int32_t ret) {
    if (ret != HI_SUCCESS && result == HI_SUCCESS) result = ret;
    return ret == HI_SUCCESS;
  };
  // The resample and vqe flags should match those passed to StartAi, since only those steps are
  // undone.
  for (int32_t chn = 0; chn < chn_count; ++chn) {
    if (resample && !check(HI_MPI_AI_DisableReSmp(dev, chn)))
      MEDIA_LOG("[Func]:%s [Line]:%d [Info]:%s", __func__, __LINE__, "failed");
    if (vqe && !check(HI_MPI_AI_DisableVqe(dev, chn)))
      MEDIA_LOG("[Func]:%s [Line]:%d [Info]:%s", __func__, __LINE__, "failed");
    if (!check(HI_MPI_AI_DisableChn(dev, chn)))
      MEDIA_LOG("[Func]:%s [Line]:%d [Info]:%s", __func__, __LINE__, "failed");
  }
  if (!check(HI_MPI_AI_Disable(dev))) MEDIA_LOG("[Func]:%s [Line]:%d [Info]:%s", __func__, __LINE__, "failed");
  return result;
}

int32_t HI35XXX_COMM_AUDIO_StartAenc(int32_t aenc_chn, uint32_t samples_per_frame, uint32_t payload_type) {
  aenc_chn_attr attr{};
  attr.payload_type = payload_type;
  attr.samples_per_frame = samples_per_frame;
  attr.buf_size = 30;
  attr.codec_attr = nullptr;
  // Returns the SDK code; the only other effect of a failure is a log line.
  const int32_t ret = HI_MPI_AENC_CreateChn(aenc_chn, &attr);
  if (ret != HI_SUCCESS) MEDIA_LOG("%s: HI_MPI_AENC_CreateChn(%d) failed with %#x!", __func__, aenc_chn, ret);
  return ret;
}

int32_t HI35XXX_COMM_AUDIO_StopAenc(int32_t aenc_chn) {
  const int32_t ret = HI_MPI_AENC_DestroyChn(aenc_chn);
  if (ret != HI_SUCCESS) MEDIA_LOG("%s: HI_MPI_AENC_DestroyChn(%d) failed with %#x!", __func__, aenc_chn, ret);
  return ret;
}

int32_t HI35XXX_COMM_AUDIO_AencBindAi(int32_t ai_dev, int32_t ai_chn, int32_t aenc_chn) {
  // Data flows from input device ai_dev channel ai_chn to encoder channel aenc_chn on device 0.
  return media_bind(mod_ai, ai_dev, ai_chn, mod_aenc, 0, aenc_chn);
}

int32_t HI35XXX_COMM_AUDIO_AencUnbindAi(int32_t ai_dev, int32_t ai_chn, int32_t aenc_chn) {
  return media_unbind(mod_ai, ai_dev, ai_chn, mod_aenc, 0, aenc_chn);
}
