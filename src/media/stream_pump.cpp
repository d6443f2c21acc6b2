#include "media/stream_pump.h"

#include "core/thread_registry.h"
#include "media/frame_receivers.h"

#include <sys/select.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#define PUMP_PRINT(format, ...) printf("[%s]-%d: " format "\n", __FUNCTION__, __LINE__, ##__VA_ARGS__)

buffer_queue frame_queue;
std::atomic<int32_t> queued_video_frames{0};
std::atomic<int32_t> queued_video_bytes{0};
std::atomic<int32_t> queued_audio_frames{0};
std::atomic<int32_t> queued_audio_bytes{0};
std::atomic<uint64_t> audio_frames_received[8];
std::atomic<uint64_t> audio_frames_dropped[8];
std::atomic<uint32_t> getstream_running{0};
std::atomic<uint32_t> stream_loop_running{0};
// Set by every full restart request until the drain loop it ends has left; a
// request made while a pass is still being built so ends that pass at once.
std::atomic<bool> full_restart_requested{false};

namespace {

constexpr int video_channels = 16;
constexpr int audio_channels = 8;
constexpr int group_count = 8;
constexpr auto join_limit = std::chrono::milliseconds(10000);
// Pause before a "getstream" thread that gave up is started again.
constexpr auto getstream_backoff = std::chrono::seconds(1);

std::atomic<uint32_t> group_restart_request[group_count];
std::atomic<uint32_t> thread_starts{0};

struct frame_delivery {
  video_frame_receiver video;
  audio_frame_receiver audio;
};
std::mutex delivery_lock;
std::shared_ptr<const frame_delivery> delivery;

// Wakes the drain loop on a new frame, a stop request or a thread that ended.
std::mutex drain_lock;
std::condition_variable drain_wake;
bool getstream_gave_up = false;  // under drain_lock
bool getstream_finished = true;  // under drain_lock: the thread's body has returned

// Only the main thread touches the current thread object.
std::thread getstream_thread;
bool getstream_abandoned = false;  // its join timed out at the end of a pass

void wake_drain() {
  { std::lock_guard<std::mutex> hold(drain_lock); }
  drain_wake.notify_all();
}

// Appends one pack's payload to an assembly buffer; false when the buffer
// could not grow (nothing is written then).
bool append_pack(kord::buffer& assembly, const uint8_t* bytes, uint32_t length) {
  uint32_t used = assembly.size;
  if (length > UINT32_MAX - used) return false;
  if (!assembly.reserve(used + length)) return false;
  if (length) std::memcpy(assembly.data + used, bytes, length);
  return true;
}

// Joins the packs of one frame, queueing the parameter sets on their own as
// soon as the picture parameter set pack is in (when pps_type is given).
void join_and_queue(kord::buffer& assembly, int channel, uint32_t payload, const venc_stream& stream,
                    int pps_type, uint32_t last_kind) {
  assembly.size = 0;
  if (stream.pack_count == 0 || !stream.packs) {
    PushVideoFrame(channel, payload, nullptr, 0, last_kind, 0);
    return;
  }
  uint64_t time_stamp = 0;
  bool parameter_sets = false;
  for (uint32_t i = 0; i < stream.pack_count; ++i) {
    const venc_pack& pack = stream.packs[i];
    if (pack.offset > pack.len || (!pack.addr && pack.len)) continue;  // a malformed pack holds nothing usable
    if (!append_pack(assembly, pack.addr + pack.offset, pack.len - pack.offset)) return;  // frame dropped
    time_stamp = pack.pts;
    if (pps_type >= 0 && pack.nalu_type == static_cast<uint32_t>(pps_type)) {
      PushVideoFrame(channel, payload, assembly.data, assembly.size, frame_kind_parameters, pack.pts);
      parameter_sets = true;
    }
  }
  PushVideoFrame(channel, payload, assembly.data, assembly.size, parameter_sets ? frame_kind_key : last_kind,
                 time_stamp);
}

kord::buffer& assembly_buffer(int index) {
  static kord::buffer buffers[3];  // H.264, H.265, JPEG/MJPEG
  return buffers[index];
}

bool queue_over(int64_t limit) {
  return static_cast<int64_t>(queued_video_bytes.load()) + queued_audio_bytes.load() >= limit;
}

// A new record holding a copy of the bytes; false when its buffer cannot grow.
bool make_frame(stream_frame& frame, uint32_t channel, uint32_t payload, uint32_t kind, const uint8_t* data,
                uint32_t size, uint64_t time_stamp) {
  frame.header[0] = channel;
  frame.header[1] = payload;
  frame.header[2] = kind;
  frame.set_stamp(time_stamp);
  if (size == 0) return true;
  if (!data || !frame.reserve(size)) return false;
  std::memcpy(frame.data(), data, size);
  return true;
}

void enqueue(const stream_frame& frame) {
  frame_queue.push(frame);
  wake_drain();
}

std::shared_ptr<const frame_delivery> current_delivery() {
  std::lock_guard<std::mutex> hold(delivery_lock);
  return delivery;
}

// The test hook, when installed, sees each frame before the outputs do.
void deliver(stream_frame& frame) {
  std::shared_ptr<const frame_delivery> to = current_delivery();
  int32_t size = static_cast<int32_t>(frame.size());
  if (frame.payload() == frame_payload_audio) {
    if (to && to->audio) to->audio(frame);
    if (auto receiver = installed_media_receivers().audio) receiver(frame);
    queued_audio_frames -= 1;
    queued_audio_bytes -= size;
    return;
  }
  if (to && to->video)
    to->video(static_cast<int>(frame.channel()), frame.payload(), frame.data(), frame.size(), frame.kind(),
              frame.stamp());
  if (auto receiver = installed_media_receivers().video)
    receiver(static_cast<int>(frame.channel()), frame.payload(), frame.data(), frame.size(), frame.kind(),
             frame.stamp());
  queued_video_frames -= 1;
  queued_video_bytes -= size;
}

void run_getstream_thread() {
  int result = HI35XXX_COMM_VENC_GetVencStreamProc(&getstream_running);
  {
    std::lock_guard<std::mutex> hold(drain_lock);
    // Ended by itself (time-out or select error) while it should run.
    if (result == 0 && getstream_running.load() == 1) getstream_gave_up = true;
    getstream_finished = true;
  }
  drain_wake.notify_all();
}

void start_getstream_thread() {
  {
    std::lock_guard<std::mutex> hold(drain_lock);
    getstream_gave_up = false;
    getstream_finished = false;
  }
  try {
    getstream_thread = std::thread(run_getstream_thread);
    thread_starts += 1;
  } catch (const std::system_error&) {
    puts("create getstream thread failed");
    std::lock_guard<std::mutex> hold(drain_lock);
    getstream_finished = true;
    getstream_gave_up = true;  // tried again after the back-off
  }
}

// Joins the current thread when it ends within the limit; false when it is
// still running then.
bool join_getstream_thread(std::chrono::milliseconds limit) {
  if (!getstream_thread.joinable()) return true;
  {
    std::unique_lock<std::mutex> hold(drain_lock);
    if (!drain_wake.wait_for(hold, limit, [] { return getstream_finished; })) return false;
  }
  getstream_thread.join();
  return true;
}

// A thread left over from a join that timed out must end before another one
// shares the run flag; what it queued after the last pass ended is dropped.
void join_previous_thread() {
  if (!getstream_thread.joinable()) return;
  {
    std::unique_lock<std::mutex> hold(drain_lock);
    if (!getstream_finished) puts("stream_thread is running");
    drain_wake.wait(hold, [] { return getstream_finished; });
  }
  getstream_thread.join();
  if (getstream_abandoned) clear_frame_queue();
  getstream_abandoned = false;
}

// Starts "getstream" again after a pause, so frames and pending group
// restarts resume without waiting for a full restart.
void restart_getstream_after_backoff() {
  {
    std::unique_lock<std::mutex> hold(drain_lock);
    getstream_gave_up = false;
    drain_wake.wait_for(hold, getstream_backoff, [] { return stream_loop_running.load() == 0; });
    if (stream_loop_running.load() == 0 || getstream_running.load() != 1) return;
  }
  join_previous_thread();
  puts("restart getstream thread");
  start_getstream_thread();
}

void stop_drain() {
  if (!join_getstream_thread(join_limit)) {
    puts("stream_thread is running");
    getstream_abandoned = true;
  }
  clear_frame_queue();
}

// Carries out the pending group restarts; true when any ran.
bool carry_out_group_restarts(const std::atomic<uint32_t>& running) {
  bool restarted = false;
  for (int group = 0; group < group_count; ++group) {
    std::lock_guard<std::mutex> hold(pipeline_mutex());
    // A full restart rebuilds every group anyway; the request stays for the next pass.
    if (running.load() != 1) break;
    if (TakeGroupRestart(group) != 0) {
      if (auto receiver = installed_media_receivers().restart_group) receiver(group);
      restarted = true;
    }
  }
  return restarted;
}

struct pump_channels {
  int video_fds[video_channels];
  int audio_fds[audio_channels];
  uint32_t payload_types[video_channels];
  int max_fd = 0;
};

// Waits for ready channels; the result of select.
int wait_for_frames(const pump_channels& channels, fd_set& ready) {
  FD_ZERO(&ready);
  for (int fd : channels.video_fds)
    if (fd >= 0) FD_SET(fd, &ready);
  for (int fd : channels.audio_fds)
    if (fd >= 0) FD_SET(fd, &ready);
  timeval time_out{5, 0};
  return select(channels.max_fd + 1, &ready, nullptr, nullptr, &time_out);
}

void save_ready_frames(const pump_channels& channels, const fd_set& ready) {
  for (int chn = 0; chn < video_channels; ++chn)
    if (channels.video_fds[chn] >= 0 && FD_ISSET(channels.video_fds[chn], &ready))
      SaveVideoStream(chn, channels.payload_types[chn]);
  for (int chn = 0; chn < audio_channels; ++chn)
    if (channels.audio_fds[chn] >= 0 && FD_ISSET(channels.audio_fds[chn], &ready)) SaveAudioStream(chn);
}

// select() cannot watch descriptors past FD_SETSIZE.
bool selectable(int fd) { return fd < FD_SETSIZE; }

}  // namespace

std::mutex& pipeline_mutex() {
  static std::mutex lock;
  return lock;
}

void set_frame_delivery(video_frame_receiver video, audio_frame_receiver audio) {
  auto next = std::make_shared<const frame_delivery>(frame_delivery{std::move(video), std::move(audio)});
  std::lock_guard<std::mutex> hold(delivery_lock);
  delivery = std::move(next);
}

void RunStreams() {
  join_previous_thread();
  getstream_running = 1;
  start_getstream_thread();
  StreamLoop();
}

int StreamLoop() {
  stream_loop_running = 1;
  if (full_restart_requested.load()) {
    getstream_running = 0;
    stream_loop_running = 0;
  }
  for (;;) {
    auto taken = frame_queue.pop();
    if (taken.first) {
      stream_frame frame(taken.second);
      deliver(frame);
      continue;
    }
    std::unique_lock<std::mutex> hold(drain_lock);
    if (stream_loop_running.load() == 0) break;
    if (getstream_gave_up) {
      hold.unlock();
      restart_getstream_after_backoff();
      continue;
    }
    drain_wake.wait(hold, [] {
      return !frame_queue.empty() || stream_loop_running.load() == 0 || getstream_gave_up;
    });
  }
  full_restart_requested = false;  // the next pass builds from the settings as they are now
  stop_drain();
  return 0;
}

void RestartStreams() {
  full_restart_requested = true;
  getstream_running = 0;
  stream_loop_running = 0;
  wake_drain();
}

void SetGroupRestart(int group, uint32_t value) {
  if (group >= 0 && group < group_count) group_restart_request[group].exchange(value);
}

uint32_t TakeGroupRestart(int group) {
  if (group < 0 || group >= group_count) return 0;
  return group_restart_request[group].exchange(0);
}

int HI35XXX_COMM_VENC_GetVencStreamProc(std::atomic<uint32_t>* running) {
  set_thread_name("getstream");
  pump_channels channels;
  bool collect = true;
  do {
    if (collect && GetSelectFD(channels.video_fds, channels.audio_fds, channels.max_fd, channels.payload_types) < 0) {
      unregister_thread(0);
      return -1;
    }
    fd_set ready;
    int result = wait_for_frames(channels, ready);
    if (result < 0) {
      PUMP_PRINT("select failed!");
      break;
    }
    if (result == 0) {
      PUMP_PRINT("get venc stream time out, exit thread");
      break;
    }
    save_ready_frames(channels, ready);
    collect = carry_out_group_restarts(*running);
  } while (running->load() == 1);
  unregister_thread(0);
  return 0;
}

int GetSelectFD(int video_fds[16], int audio_fds[8], int& max_fd, uint32_t payload_types[16]) {
  for (int chn = 0; chn < video_channels; ++chn) {
    video_fds[chn] = -1;
    venc_chn_attr attr{};
    if (HI_MPI_VENC_GetChnAttr(chn, &attr) != HI_SUCCESS) continue;  // no such channel
    payload_types[chn] = attr.venc.type;
    int fd = HI_MPI_VENC_GetFd(chn);
    if (fd < 0 || !selectable(fd)) {
      PUMP_PRINT("HI_MPI_VENC_GetFd failed with %#x!", static_cast<unsigned>(fd));
      return -1;
    }
    video_fds[chn] = fd;
    if (fd > max_fd) max_fd = fd;
  }
  bool audio_ok = true;
  for (int chn = 0; chn < audio_channels; ++chn) {
    audio_fds[chn] = -1;
    if (!audio_ok) continue;
    int fd = HI_MPI_AENC_GetFd(chn);
    if (fd < 0 || !selectable(fd)) {
      PUMP_PRINT("HI_MPI_AENC_GetFd failed with %#x!", static_cast<unsigned>(fd));
      audio_ok = false;  // this channel and the ones after it are not waited on
      continue;
    }
    audio_fds[chn] = fd;
    if (fd > max_fd) max_fd = fd;
  }
  return 0;
}

int SaveVideoStream(int channel, uint32_t payload_type) {
  venc_chn_stat stat{};
  int32_t result = HI_MPI_VENC_Query(channel, &stat);
  if (result != HI_SUCCESS) {
    PUMP_PRINT("HI_MPI_VENC_Query chn[%d] failed with %#x!", channel, static_cast<unsigned>(result));
    return -1;
  }
  std::unique_ptr<venc_pack, decltype(&std::free)> packs(
      static_cast<venc_pack*>(std::calloc(stat.cur_packs ? stat.cur_packs : 1, sizeof(venc_pack))), &std::free);
  if (!packs) {
    PUMP_PRINT("malloc stream pack failed!");
    return -1;
  }
  venc_stream stream{packs.get(), stat.cur_packs, 0};
  result = HI_MPI_VENC_GetStream(channel, &stream, 1);
  if (result != HI_SUCCESS) {
    PUMP_PRINT("HI_MPI_VENC_GetStream failed with %#x!", static_cast<unsigned>(result));
    return -1;
  }
  int saved = SaveStreamByPayload(channel, payload_type, stream);
  if (saved != 0) PUMP_PRINT("save stream failed!");
  // The frame goes back to the SDK whatever became of it.
  if (HI_MPI_VENC_ReleaseStream(channel, &stream) != HI_SUCCESS) return -1;
  return saved != 0 ? -1 : 0;
}

int SaveStreamByPayload(int channel, uint32_t payload_type, const venc_stream& stream) {
  switch (payload_type) {
    case payload_h264: return SaveH264Stream(channel, stream);
    case payload_h265: return SaveH265Stream(channel, stream);
    case payload_jpeg:
    case payload_mjpeg: return SaveJpegStream(channel, stream);
    default: return -1;
  }
}

int SaveH264Stream(int channel, const venc_stream& stream) {
  join_and_queue(assembly_buffer(0), channel, frame_payload_h264, stream, 8, frame_kind_plain);
  return 0;
}

int SaveH265Stream(int channel, const venc_stream& stream) {
  join_and_queue(assembly_buffer(1), channel, frame_payload_h265, stream, 34, frame_kind_plain);
  return 0;
}

int SaveJpegStream(int channel, const venc_stream& stream) {
  join_and_queue(assembly_buffer(2), channel, frame_payload_jpeg, stream, -1, frame_kind_jpeg);
  return 0;
}

int SaveAudioStream(int channel) {
  audio_stream stream{};
  int32_t result = HI_MPI_AENC_GetStream(channel, &stream, 0);
  if (result != HI_SUCCESS) {
    PUMP_PRINT("%s: HI_MPI_AENC_GetStream(%d), failed with %#x!", "SaveAudioStream", channel,
               static_cast<unsigned>(result));
    return 0;
  }
  PushAudioFrame(audio_encoder_group(channel), stream.data, stream.len, stream.time_stamp);
  return HI_MPI_AENC_ReleaseStream(channel, &stream);
}

int PushVideoFrame(int channel, uint32_t payload, const uint8_t* data, uint32_t size, uint32_t kind,
                   uint64_t time_stamp) {
  if (queue_over(video_queue_limit)) return 0;
  stream_frame frame;
  if (!make_frame(frame, static_cast<uint32_t>(channel), payload, kind, data, size, time_stamp)) return 0;
  queued_video_frames += 1;
  queued_video_bytes += static_cast<int32_t>(frame.size());
  enqueue(frame);
  return 0;
}

int PushAudioFrame(int group, const uint8_t* data, uint32_t size, uint64_t time_stamp) {
  if (group < 0 || group >= group_count) return 0;
  audio_frames_received[group] += 1;
  if (queue_over(audio_queue_limit)) {
    audio_frames_dropped[group] += 1;
    return 0;
  }
  stream_frame frame;
  if (!make_frame(frame, static_cast<uint32_t>(group), frame_payload_audio, 0, data, size, time_stamp)) return 0;
  queued_audio_frames += 1;
  queued_audio_bytes += static_cast<int32_t>(frame.size());
  enqueue(frame);
  return 0;
}

int audio_encoder_group(int channel) {
  static const int groups[7] = {1, 0, 3, 2, 5, 4, 7};
  return channel >= 0 && channel < 7 ? groups[channel] : 6;
}

void clear_frame_queue() {
  frame_queue.clear();
  queued_video_frames = 0;
  queued_video_bytes = 0;
  queued_audio_frames = 0;
  queued_audio_bytes = 0;
  for (int group = 0; group < group_count; ++group) {
    audio_frames_received[group] = 0;
    audio_frames_dropped[group] = 0;
  }
}

uint32_t getstream_thread_starts() { return thread_starts.load(); }
