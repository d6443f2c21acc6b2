/*
 * Rebuilds one group's delivery under the group's media mutex: outputs, audio encoders, FLV
 * splitter and rings first, then video input and encoders. Which of a group's two video encoders
 * run is tracked in stream_started at index 2 × group + stream.
 */
#include "delivery/group_restart.h"

#include "core/channel_rings.h"
#include "core/config.h"
#include "media/media_pipeline.h"
#include "delivery/flv_splitter.h"
#include "delivery/muxer_manager.h"
#include "media/audio_encoder.h"
#include "media/g711.h"
#include "media/osd.h"

#include <cstdio>
#include <mutex>

namespace {

// Stops only streams flagged as started, then clears the flag; e.g. group 3 stream 1 checks
// stream_started[7].
void stop_group_encoders(int group) {
  for (int s = 0; s < 2; ++s) {
    if (stream_started[2 * group + s].load() == 0) continue;
    StopVenc(group, s);
    stream_started[2 * group + s] = 0;
  }
}

void start_group_encoders(int group) {
  group_config& grp = config.group[group];
  for (int s = 0; s < 2; ++s) {
    stream_config& st = grp.stream[s];
    // Disabled or idle streams stay stopped and unflagged.
    if (st.venc_enable == 0 || st.venc_idle != 0) continue;
    StartVenc(group, s, grp, st, config);
    stream_started[2 * group + s] = 1;
  }
}

}  // namespace

void RestartGroup(int group) {
  // Only groups 0 to 7 are rebuilt; any other value is ignored.
  if (group < 0 || group > 7) return;
  std::lock_guard<std::recursive_mutex> hold(group_media_mutex(group));
  group_config& grp = config.group[group];
  muxer_manager::instance().stop_group(group);
  close_group_audio_encoders(group);
  flv_splitter::reset_group(group);
  reset_group_rings(group);
  open_group_audio_encoders(group);
  muxer_manager::instance().start_group(group);
  set_g711_rate(group, grp.ai_samplerate, grp.aenc_samplerate);
  // The video encoders stop before the input stops and start again only after StartVi.
  stop_group_encoders(group);
  StopVi(group, grp);
  DestroyOsdRegions();
  StartVi(group, grp, grp.stream[0], config);
  start_group_encoders(group);
  printf("Restart Group %d\n", group);
}
