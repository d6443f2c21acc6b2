/*
 * Installs, once at start-up, the function pointers through which lower layers reach higher ones.
 * These cover the device probes, the media layer's per-codec frame receivers and group restart,
 * and the delivery road's TS, private, MJPEG, FLV, HLS and TS-frame feeds. It also sets the
 * default HLS segment sink and the status table's audio counter.
 */
#include "app/layer_wiring.h"

#include "app/timer_monitor.h"
#include "core/channel_rings.h"
#include "core/config.h"
#include "delivery/frame_fanout.h"
#include "delivery/group_restart.h"
#include "delivery/web_feeds.h"
#include "delivery/write_callbacks.h"
#include "device/modem.h"
#include "device/netif_address.h"
#include "media/frame_receivers.h"
#include "web/status_report.h"
#include "web/web_manager.h"

namespace {

// The pump's audio road: each frame the delivery road takes counts for the
// status document and the audio indicator.
void deliver_audio_frame(kord::shared_buffer& frame) {
  // Only frames the delivery road accepts are counted. Header word 0 is passed as the group, and
  // count_audio_frame ignores values outside 0..7.
  if (on_audio_frame(frame)) count_audio_frame(static_cast<int>(frame.header[0]));
}

}  // namespace

void connect_layers() {
  device_probes probes;
  probes.mac_text = &get_mac_text;
  probes.modem_present = &modem_present;
  set_device_probes(probes);

  media_receivers media;
  media.video = &on_video_frame;
  media.audio = &deliver_audio_frame;
  media.aac = &on_aac_frame;
  media.mp3 = &on_mp3_frame;
  media.mp2 = &on_mp2_frame;
  media.ac3 = &on_ac3_frame;
  media.opus = &on_opus_frame;
  media.g711 = &on_g711_frame;
  media.restart_group = &RestartGroup;
  set_media_receivers(media);

  web_feeds feeds;
  feeds.ts = &ts_clients_send;
  feeds.private_packets = &private_clients_send;
  feeds.mjpeg = &mjpeg_distribute;
  feeds.flv = &flv_distribute;
  feeds.hls = &hls_store_segment;
  feeds.ts_frame = &ts_clients_frame;
  set_web_feeds(feeds);

  // Installed as the default, so a later set_hls_segment_sink(nullptr) puts on_hls_segment back
  // rather than leaving segments without a receiver.
  set_default_hls_segment_sink(&on_hls_segment);
  status_source_table().audio_frame_count = get_audio_frame_count;
}
