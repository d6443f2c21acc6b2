// What the delivery road hands the HTTP stream clients (TS, private, MJPEG/JPEG,
// FLV, HLS). The program installs the web server's feeds at start-up; a feed
// left unset drops what it would get.
#pragma once

#include "core/kord_buffer.h"

#include <cstdint>

struct web_feeds {
  void (*ts)(int stream, const uint8_t* data, int length) = nullptr;
  void (*private_packets)(int stream, const uint8_t* packet, int length) = nullptr;
  void (*mjpeg)(int stream, const uint8_t* picture, int length) = nullptr;
  void (*flv)(int stream, const uint8_t* bytes, int length, int kind) = nullptr;
  void (*hls)(int stream, const kord::shared_buffer& segment) = nullptr;
  // Around one muxer write: the TS chunks it produces reach each client together,
  // an audio write's (video false) with the next video frame's.
  void (*ts_frame)(int stream, bool begin, bool video) = nullptr;
};

// Set before the delivery threads start.
void set_web_feeds(const web_feeds& feeds);
const web_feeds& installed_web_feeds();
