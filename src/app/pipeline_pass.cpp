/*
 * Resets rings, FLV splitters, audio encoders and muxers, then rebuilds the OSD and SAP. It brings
 * up the system and all eight groups and blocks in RunStreams while frames flow. Teardown then
 * runs in reverse order. Each group's bring-up and teardown holds that group's recursive media
 * mutex, so the timer thread's per-group checks and input restarts cannot interleave with them.
 * stream_started records which encoders were started so teardown stops only those.
 */
#include "app/pipeline_pass.h"

#include "core/channel_rings.h"
#include "core/config.h"
#include "app/timer_monitor.h"
#include "delivery/flv_splitter.h"
#include "delivery/muxer_manager.h"
#include "delivery/sap.h"
#include "media/audio_encoder.h"
#include "media/g711.h"
#include "media/media_pipeline.h"
#include "media/nosig_picture.h"
#include "media/osd.h"
#include "media/stream_pump.h"

#include <mutex>


namespace {

void bring_up_group(int g) {
  std::lock_guard<std::recursive_mutex> hold(group_media_mutex(g));
  group_config& grp = config.group[g];
  set_g711_rate(g, grp.ai_samplerate, grp.aenc_samplerate);
  StartVi(g, grp, grp.stream[0], config);
  // Every group shows the no-signal picture until the timer sees frames.
  SetNoSigPic(g);
  // With a recording running, the no-signal picture is set but left hidden here; the timer's
  // signal check then decides each second whether to show it.
  if (config.recording.load() == 0) EnableNoSigPic(g);
  for (int s = 0; s < 2; ++s) {
    stream_config& st = grp.stream[s];
    // Disabled or idle streams get no encoder and stay unmarked in stream_started, so
    // tear_down_group skips them.
    if (st.venc_enable == 0 || st.venc_idle != 0) continue;
    StartVenc(g, s, grp, st, config);
    CreateOsdRegion(g, s);
    // The flag index is the stream index 2*g+s, e.g. group 3 stream 1 is 7.
    stream_started[2 * g + s] = 1;
  }
  StartAi(g, grp.ai_samplerate, 0, grp.aenc_codec, config);
  StartAenc(g, config);
}

void tear_down_group(int g) {
  std::lock_guard<std::recursive_mutex> hold(group_media_mutex(g));
  group_config& grp = config.group[g];
  // Audio stops first and video input last, the reverse of bring_up_group.
  StopAenc(g, config);
  StopAi(g, config);
  for (int s = 0; s < 2; ++s) {
    if (stream_started[2 * g + s].load() == 0) continue;
    DestroyOsdRegion(g, s);
    StopVenc(g, s);
    stream_started[2 * g + s] = 0;
  }
  StopVi(g, grp);
}

}  // namespace

void bring_up_media() {
  StartSys();
  LoadNoSigPic();
  // Cleared before any group starts, so a flag left from an earlier pass cannot make teardown stop
  // an encoder that was never started.
  for (auto& started : stream_started) started = 0;
  for (int g = 0; g < 8; ++g) bring_up_group(g);
}

void tear_down_media() {
  // A group restart that outlived the pump's join finishes first.
  std::lock_guard<std::mutex> hold(pipeline_mutex());
  for (int g = 0; g < 8; ++g) tear_down_group(g);
  ReleaseNoSigPic();
  StopSys();
}

void run_pipeline_pass() {
  normalize_config();
  flv_splitter::reset_all();
  reset_channel_rings();
  open_all_audio_encoders();
  muxer_manager::instance().start_all();
  DestroyOsdRegions();
  BuildStaticOsd();
  sap_refresh();
  bring_up_media();
  clear_audio_frame_counts();
  RunStreams();
  tear_down_media();
  // Muxers and audio encoders close only after the media is down, mirroring their opening before
  // bring-up.
  muxer_manager::instance().stop_all();
  close_all_audio_encoders();
}
