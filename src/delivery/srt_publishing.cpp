// The SRT side of the output manager: the stream's listener, fed by the TS road,
// and its publishing queue, drained into the SRT caller by the stream's "srt"
// thread, which connects (and reconnects) the caller itself.
#include "delivery/muxer_manager.h"

#include "core/config.h"
#include "core/thread_registry.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace {

constexpr auto srt_reconnect_delay = std::chrono::milliseconds(100);
constexpr int srt_publish_port = 9000;  // unused by a caller: its URI names the port

const stream_config& stream_settings(int index) { return config.group[index / 2].stream[index % 2]; }

}  // namespace

int muxer_manager::srt_publish_status(int index) const {
  if (index < 0 || index >= muxer_stream_count) return -1;
  return streams_[index].srt_publisher.status();
}

// Under the stream's gate (inside the TS slot's write). A listener that fails
// as a whole is opened again; the listener itself limits how often.
void muxer_manager::send_srt_listener(int index, const uint8_t* data, uint32_t length) {
  srt_muxer& listener = outputs(index).srt_listener;
  if (listener.send(data, length) == 0) return;
  listener.close();
  listener.open(1, index, nullptr, static_cast<int>(stream_settings(index).srt_port));
}

void muxer_manager::append_srt(int index, const uint8_t* data, uint32_t length) {
  stream_outputs& out = outputs(index);
  if (out.srt_queue.size() >= srt_queue_limit) return;  // the newest chunk is dropped
  kord::shared_buffer record;
  if (!record.reserve(length)) return;
  if (length > 0) memcpy(record.data(), data, length);
  record.header[0] = static_cast<uint32_t>(index);
  out.srt_queue.push(record);
  { std::lock_guard<std::mutex> hold(out.srt_publishing.lock); }
  out.srt_publishing.wake.notify_all();
}

void muxer_manager::start_srt_publisher(int index) {
  start_publishing_thread(outputs(index).srt_publishing, &muxer_manager::srt_thread, index, "srt");
}

bool muxer_manager::stop_srt_publisher(int index) {
  return end_publishing_thread(outputs(index).srt_publishing, index, "srt", nullptr, nullptr);
}

void muxer_manager::srt_thread(int index) {
  set_thread_name_id("srt", static_cast<uint32_t>(index), 0);
  stream_outputs& out = outputs(index);
  publisher& p = out.srt_publishing;
  std::unique_lock<std::mutex> hold(p.lock);
  while (p.running) {
    uint32_t generation = p.generation;
    hold.unlock();
    publish_srt_records(index, generation);
    out.srt_publisher.close();  // a new set-up connects with its own settings
    hold.lock();
  }
  p.active = false;
  hold.unlock();
  p.wake.notify_all();
  unregister_thread(0);
}

// Sends each queued chunk; a failed send (the first one included: the caller is
// not connected yet) closes the caller and connects it again 100 ms later. The
// chunk that failed is not sent again.
void muxer_manager::publish_srt_records(int index, uint32_t generation) {
  stream_outputs& out = outputs(index);
  publisher& p = out.srt_publishing;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(p.lock);
      p.wake.wait(hold, [&] { return !publish_wanted(p, generation) || !out.srt_queue.empty(); });
      if (!publish_wanted(p, generation)) return;
    }
    kord::shared_buffer record;
    if (!out.srt_queue.pop(record) || out.srt_publisher.send(record.data(), record.size()) == 0) continue;
    out.srt_publisher.close();
    {
      std::unique_lock<std::mutex> hold(p.lock);
      if (p.wake.wait_for(hold, srt_reconnect_delay, [&] { return !publish_wanted(p, generation); })) return;
    }
    std::string uri = stream_settings(index).srt_publish_uri.str();
    out.srt_publisher.open(0, index, uri.c_str(), srt_publish_port);
  }
}

// ---- looks

srt_muxer& muxer_manager::srt_listener(int index) {
  return outputs(index < 0 || index >= muxer_stream_count ? 0 : index).srt_listener;
}

size_t muxer_manager::srt_queue_size(int index) const {
  if (index < 0 || index >= muxer_stream_count) return 0;
  return streams_[index].srt_queue.size();
}

int muxer_manager::srt_threads_alive(int index) {
  if (index < 0 || index >= muxer_stream_count) return 0;
  publisher& p = outputs(index).srt_publishing;
  std::lock_guard<std::mutex> hold(p.lock);
  return p.active ? 1 : 0;
}
