// The pictures an encoder channel of the stand-in receives: a moving test card
// for a live input (colour bars turned by the group, a grey band whose level
// tells the group, a moving box and the input's frame counter), or the VI user
// picture scaled to the encoder's size. Both pass through the VPSS crop. The
// static parts are rendered once and cached. Like a camera picture, the card
// (all but the plain band) carries fine detail that pans and fresh noise in
// every frame, both read from tables made once.
#pragma once

#include "platform/media_sdk/sdk_state.h"

namespace sdk_sim {

struct picture_request {
  bool still = false;  // the user picture instead of the live input
  int group = 0;
  uint32_t dest_width = 0, dest_height = 0;  // the VI channel's picture, where the crop applies
  bool crop = false;
  sdk_rect crop_rect{};
  uint64_t frame_index = 0;
  std::shared_ptr<const yuv_image> still_image;
  uint64_t still_version = 0;
  uint32_t width = 0, height = 0;  // the encoder's picture
};

class picture_maker {
 public:
  void render(const picture_request& request, yuv_image& out);

 private:
  struct window {
    double x, y, w, h;  // crop window in VI picture coordinates
  };
  window crop_window(const picture_request& r) const;
  void render_background(const picture_request& r, const window& w);
  void render_still(const picture_request& r, const window& w);
  void add_detail(uint64_t frame_index, yuv_image& out) const;
  void draw_moving_parts(const picture_request& r, const window& w, yuv_image& out) const;

  uint64_t background_key_ = 0;
  yuv_image background_;
  std::vector<bool> plain_rows_;  // luma rows of the band, which stays plain
  uint64_t still_key_ = 0;
  yuv_image still_;
};

// Luma level of the group band of the test card, so tests can tell groups apart.
uint8_t test_card_group_level(int group);

}  // namespace sdk_sim
