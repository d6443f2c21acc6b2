// The live status document ("/get_status"): every figure comes through one
// table of sources, bound to the owners' getters, so a test can set any figure.
// Nothing here runs a command or reads a device per request except the
// sandbox-mapped lease files, the temperature sensor and the SDK queries.
#pragma once

#include "device/modem.h"
#include "platform/media_sdk/hi_mpi.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

struct wifi_status_texts {
  std::string state, ssid, ip, frequency, level;
};

struct status_sources {
  std::function<std::string()> uptime;
  std::function<std::string()> local_time;
  std::function<int32_t()> cpu_usage;
  std::function<int32_t()> temperature;
  std::function<void(uint32_t& free_kb, uint32_t& total_kb)> memory;
  std::function<uint32_t()> disk_total_mb;
  std::function<uint32_t()> disk_free_mb;
  std::function<int32_t()> ping_status;
  // Contents of a small device file ("" when missing).
  std::function<std::string(const std::string& path)> read_file;
  std::function<uint32_t(int group)> audio_frame_count;
  std::function<modem_status()> modem;
  std::function<std::string()> modem_imei;
  std::function<void(uint64_t& received_kib, uint64_t& sent_kib)> modem_traffic;
  std::function<std::string()> g4_ip;
  std::function<std::string()> g4_gateway;
  std::function<wifi_status_texts()> wifi;
  std::function<int32_t(int group)> video_indicator;
  std::function<int32_t()> audio_indicator;
  // False when the query fails (every figure then shows 0).
  std::function<bool(int channel, vi_chn_stat& stat)> vi_query;
  std::function<bool(int channel, venc_chn_stat& stat)> venc_query;
  std::function<int32_t(int index)> push_status;
  std::function<int32_t(int index)> srt_publish_status;
  std::function<int32_t()> rtsp_users;
};

// The process-wide table, bound to the real getters; start-up and tests may
// rebind entries. default_status_sources() gives a fresh bound table.
status_sources& status_source_table();
status_sources default_status_sources();

// The body from the "version" line to the last "</vi>" line. `host` is the
// address the play URLs name (the local address the request arrived on).
void status_report(std::ostream& out, const std::string& host);
void status_report(std::ostream& out, const std::string& host, const status_sources& sources);

// Whole degrees Celsius from the sensor, -1 when it cannot be read.
int32_t read_cpu_temperature();
int32_t temperature_from_raw(uint16_t raw);

// Outside texts in the document: at most this many bytes, cut at a character.
constexpr size_t status_text_limit = 64;
std::string status_text(const std::string& text);
