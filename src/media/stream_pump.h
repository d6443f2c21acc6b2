// The frame road from the encoders into delivery: the "getstream" thread pulls
// every ready video and audio frame out of the media SDK into the process-wide
// frame queue, and the drain loop on the main thread hands the frames on in order.
// Group restarts run on the "getstream" thread between its waits.
#pragma once

#include "core/kord_buffer.h"
#include "platform/media_sdk/hi_mpi.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

// Payload codes of the frame records.
constexpr uint32_t frame_payload_h264 = 96;
constexpr uint32_t frame_payload_h265 = 265;
constexpr uint32_t frame_payload_jpeg = 1002;  // JPEG and MJPEG pictures
constexpr uint32_t frame_payload_audio = 50;

// Frame kinds (header word 2).
constexpr uint32_t frame_kind_plain = 0;
constexpr uint32_t frame_kind_key = 1;         // carries its parameter sets
constexpr uint32_t frame_kind_parameters = 2;  // the parameter sets alone
constexpr uint32_t frame_kind_jpeg = 10;

// Queue limits over the bytes of both kinds: audio is refused first.
constexpr int64_t video_queue_limit = 209715200;  // 200 MiB
constexpr int64_t audio_queue_limit = 104857600;  // 100 MiB

// One encoded frame (or one frame of mono 16-bit PCM): word 0 the channel (the
// stream index for video, the group for audio), word 1 the payload code, word 2
// the kind, words 10 and 11 the time stamp in microseconds.
struct stream_frame : kord::shared_buffer {
  stream_frame() = default;
  explicit stream_frame(const kord::shared_buffer& record) : kord::shared_buffer(record) {}

  uint32_t channel() const { return header[0]; }
  uint32_t payload() const { return header[1]; }
  uint32_t kind() const { return header[2]; }
};

extern buffer_queue frame_queue;

// Queue figures of the status document; changed by atomic add and subtract.
extern std::atomic<int32_t> queued_video_frames;
extern std::atomic<int32_t> queued_video_bytes;
extern std::atomic<int32_t> queued_audio_frames;
extern std::atomic<int32_t> queued_audio_bytes;
// Per group: audio frames fetched from the SDK, and those the queue limit refused.
extern std::atomic<uint64_t> audio_frames_received[8];
extern std::atomic<uint64_t> audio_frames_dropped[8];

// Run flags of the "getstream" thread and of the drain loop.
extern std::atomic<uint32_t> getstream_running;
extern std::atomic<uint32_t> stream_loop_running;

// The drain loop hands every frame to on_video_frame or on_audio_frame of the
// fan-out. A test hook installed here sees each frame just before: video with
// its fields, audio as the record (the fan-out then changes its PCM in place).
using video_frame_receiver = std::function<void(int channel, uint32_t payload, const uint8_t* data,
                                                uint32_t size, uint32_t kind, uint64_t time_stamp)>;
using audio_frame_receiver = std::function<void(stream_frame& frame)>;
void set_frame_delivery(video_frame_receiver video, audio_frame_receiver audio);

// Held by a group restart and by the pass tear-down, so a tear-down never
// overlaps a group restart that outlived the join of its thread.
std::mutex& pipeline_mutex();

// Starts "getstream" and drains the queue on the calling thread until a full
// restart is requested.
void RunStreams();
int StreamLoop();
// Requests a full restart: the pump and the drain loop end.
void RestartStreams();
void SetGroupRestart(int group, uint32_t value);
uint32_t TakeGroupRestart(int group);

// Body of the "getstream" thread; 0 when it ends, -1 when the descriptors could
// not be collected.
int HI35XXX_COMM_VENC_GetVencStreamProc(std::atomic<uint32_t>* running);
// Descriptors of every existing video encoder channel (-1 for the others) and
// of the audio encoder channels (-1 from the first that gives none).
int GetSelectFD(int video_fds[16], int audio_fds[8], int& max_fd, uint32_t payload_types[16]);
int SaveVideoStream(int channel, uint32_t payload_type);
int SaveStreamByPayload(int channel, uint32_t payload_type, const venc_stream& stream);
int SaveH264Stream(int channel, const venc_stream& stream);
int SaveH265Stream(int channel, const venc_stream& stream);
int SaveJpegStream(int channel, const venc_stream& stream);
int SaveAudioStream(int channel);
int PushVideoFrame(int channel, uint32_t payload, const uint8_t* data, uint32_t size, uint32_t kind,
                   uint64_t time_stamp);
int PushAudioFrame(int group, const uint8_t* data, uint32_t size, uint64_t time_stamp);

// The group whose audio an audio encoder channel carries.
int audio_encoder_group(int channel);
// Empties the queue and zeroes its counters and the per-group audio figures.
void clear_frame_queue();
// How many "getstream" threads were started since the process began.
uint32_t getstream_thread_starts();
