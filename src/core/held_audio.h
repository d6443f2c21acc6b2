// Audio frames that wait for the next video frame of their stream, so that a
// viewer gets both in one write: an audio frame waits only while its stream's
// video flows, at most a fixed time, and never overtakes one held before it.
// Not locked: used by one thread, or under its owner's lock.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <utility>
#include <vector>

// Longest wait of an audio frame for the video frame it goes out with.
constexpr std::chrono::milliseconds held_audio_limit{40};
// Audio waits only while a video frame of its stream came this recently.
constexpr std::chrono::milliseconds held_audio_video_flowing{200};

template <typename Item>
class held_audio {
 public:
  using clock = std::chrono::steady_clock;

  // A limit of 0 holds nothing.
  explicit held_audio(std::chrono::milliseconds limit = held_audio_limit) : limit_(limit) {}

  // A frame of `stream` came. Appends what goes out now to `out`: the stream's
  // held audio, then the frame. False when nothing goes out (the audio frame waits).
  bool take(int stream, bool video, Item item, clock::time_point now, std::vector<Item>& out) {
    if (video) {
      last_video_[stream] = now;
    } else if (limit_.count() > 0) {
      auto seen = last_video_.find(stream);
      if (seen != last_video_.end() && now - seen->second < held_audio_video_flowing) {
        held_.push_back(entry{stream, std::move(item), now + limit_});
        return false;
      }
    }
    take_held(stream, out);
    out.push_back(std::move(item));
    return true;
  }

  // Once the oldest held frame has waited its longest: appends it and the later
  // held audio of its stream to `out`. False when none is due.
  bool take_due(clock::time_point now, std::vector<Item>& out) {
    if (held_.empty() || held_.front().until > now) return false;
    take_held(held_.front().stream, out);
    return true;
  }

  // A video frame of `stream` came with nothing to send yet: its audio keeps waiting.
  void video_seen(int stream, clock::time_point now) { last_video_[stream] = now; }
  // Appends the stream's held audio to `out`, for something that goes out now.
  void take_held(int stream, std::vector<Item>& out) {
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->stream == stream) {
        out.push_back(std::move(it->item));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool empty() const { return held_.empty(); }
  // When the oldest held frame is due; only while one is held.
  clock::time_point due() const { return held_.front().until; }

 private:
  struct entry {
    int stream;
    Item item;
    clock::time_point until;
  };

  const std::chrono::milliseconds limit_;
  std::deque<entry> held_;  // in arrival order
  std::map<int, clock::time_point> last_video_;
};
