// Names threads for the kernel and keeps the process-wide list served as the
// "<list>" document; also the media time stamps, CPU usage and memory figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Sets the kernel name (first 15 characters) and registers the calling thread.
void set_thread_name(const std::string& name);
// Name = prefix + number in decimal; flag 1 marks a TCP connection thread.
void set_thread_name_id(const std::string& prefix, uint32_t number, int flag);
void register_thread(const std::string& name, int flag);
// Removes every entry of the calling thread; pass the flag it registered with.
void unregister_thread(int flag);
std::string get_thread_list();

// Latest time stamps in microseconds: video per stream index, audio per group.
void set_video_ts_now(int index, uint64_t value);
void set_audio_ts_now(int index, uint64_t value);
void set_audio_ts_cal(int index, uint64_t value);
uint64_t get_video_ts_now(int index);
uint64_t get_audio_ts_now(int index);
uint64_t get_audio_ts_cal(int index);

// CPU usage from successive "/proc/stat" readings.
class cpu_usage_meter {
 public:
  // One reading of the file's text; the first gives no percentage yet.
  void update(const char* stat_text);
  int usage() const { return usage_; }  // percent, 0 until computed

 private:
  uint64_t busy_ = 0;
  uint64_t idle_ = 0;
  std::atomic<int> usage_{0};  // read by the web handlers
};

void update_cpu_usage();
int get_cpu_usage();
// Total and available memory in kB from "/proc/meminfo"; unchanged when unreadable.
void get_mem_info(uint32_t& free_kb, uint32_t& total_kb);
