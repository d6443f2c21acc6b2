/*
 * Keeps a process-wide, mutex-guarded multimap from kernel thread id to name and process id,
 * filled as threads name themselves and emptied by unregister_thread, plus a count of threads
 * registered with a nonzero flag. get_thread_list renders both as CRLF-separated XML together with
 * slot 0 of three lock-free time-stamp tables. CPU usage comes from one function-local meter fed
 * with the start of /proc/stat by update_cpu_usage, and memory figures are read from /proc/meminfo
 * on each call.
 */
#include "core/thread_registry.h"

#include "core/utilities.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

namespace {

// Slots per time-stamp table; store drops an index outside 0..15 and load reads it as 0.
constexpr int ts_entries = 16;

struct thread_entry {
  int32_t pid;
  int32_t tid;
  std::string name;
};

struct thread_registry {
  std::mutex lock;
  std::multimap<int32_t, thread_entry> entries;  // equal ids keep registration order
  // Threads registered with a nonzero flag minus those unregistered with one; it stays balanced
  // only when each thread passes the same flag to both calls.
  int32_t tcp_count = 0;
};

thread_registry& registry() {
  static thread_registry instance;
  return instance;
}

std::atomic<uint64_t> g_video_ts_now[ts_entries];
std::atomic<uint64_t> g_audio_ts_now[ts_entries];
std::atomic<uint64_t> g_audio_ts_cal[ts_entries];

// The kernel thread id from the raw syscall, not the pthread handle.
int32_t current_tid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

void store(std::atomic<uint64_t>* table, int index, uint64_t value) {
  if (index >= 0 && index < ts_entries) table[index] = value;
}

uint64_t load(const std::atomic<uint64_t>* table, int index) {
  return index >= 0 && index < ts_entries ? table[index].load() : 0;
}

// Whole seconds, a comma, then the remaining microseconds: 2500000 gives "<tag>2,500000</tag>".
void write_seconds(std::ostream& out, const char* tag, uint64_t micros) {
  out << '<' << tag << '>' << micros / 1000000 << ',' << micros % 1000000 << "</" << tag << '>';
}

cpu_usage_meter& cpu_meter() {
  static cpu_usage_meter meter;
  return meter;
}

}  // namespace

void set_thread_name(const std::string& name) {
  prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
  register_thread(name, 0);
}

void set_thread_name_id(const std::string& prefix, uint32_t number, int flag) {
  // The kernel keeps only the first 15 characters, while the registry stores the whole name; "w"
  // and 7 give "w7".
  std::string name = prefix + std::to_string(number);
  prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
  register_thread(name, flag);
}

void register_thread(const std::string& name, int flag) {
  thread_registry& r = registry();
  int32_t tid = current_tid();
  std::lock_guard<std::mutex> hold(r.lock);
  // A thread that registers twice gets two entries under its id, kept in registration order.
  r.entries.insert({tid, thread_entry{static_cast<int32_t>(getpid()), tid, name}});
  if (flag) ++r.tcp_count;
}

void unregister_thread(int flag) {
  thread_registry& r = registry();
  int32_t tid = current_tid();
  std::lock_guard<std::mutex> hold(r.lock);
  // Erasing by key removes every entry of this thread id, duplicates included.
  r.entries.erase(tid);
  if (flag) --r.tcp_count;
}

std::string get_thread_list() {
  thread_registry& r = registry();
  std::ostringstream out;
  std::lock_guard<std::mutex> hold(r.lock);
  out << "<list>\r\n<tcp>" << r.tcp_count << "</tcp>";
  // Only slot 0 of each time-stamp table goes into the list.
  write_seconds(out, "video_ts_now", g_video_ts_now[0]);
  write_seconds(out, "audio_ts_now", g_audio_ts_now[0]);
  write_seconds(out, "audio_ts_cal", g_audio_ts_cal[0]);
  for (const auto& item : r.entries) {
    out << "<thread>\r\n";
    write_xml_element(out, "name", item.second.name);
    write_xml_element(out, "pid", item.second.pid);
    write_xml_element(out, "tid", item.second.tid);
    out << "</thread>\r\n";
  }
  out << "</list>\r\n";
  return out.str();
}

void set_video_ts_now(int index, uint64_t value) { store(g_video_ts_now, index, value); }
void set_audio_ts_now(int index, uint64_t value) { store(g_audio_ts_now, index, value); }
void set_audio_ts_cal(int index, uint64_t value) { store(g_audio_ts_cal, index, value); }
uint64_t get_video_ts_now(int index) { return load(g_video_ts_now, index); }
uint64_t get_audio_ts_now(int index) { return load(g_audio_ts_now, index); }
uint64_t get_audio_ts_cal(int index) { return load(g_audio_ts_cal, index); }

void cpu_usage_meter::update(const char* stat_text) {
  // Text without "cpu" or with fewer than seven numbers after the first word leaves the previous
  // reading in place.
  if (!stat_text || !std::strstr(stat_text, "cpu")) return;
  uint64_t user, nice, system, idle, iowait, irq, softirq;
  int fields = sscanf(stat_text, "%*s %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                      " %" SCNu64 " %" SCNu64, &user, &nice, &system, &idle, &iowait, &irq, &softirq);
  if (fields != 7) return;
  // busy sums every counter read except idle; the result is the busy share of ticks since the last
  // reading: busy 1000 and idle 9000, then 1300 and 9700, gives 300 * 100 / 1000 = 30.
  uint64_t busy = user + nice + system + iowait + irq + softirq;
  // A busy_ of 0 means no earlier reading, so the first call only records.
  if (busy_ != 0) {
    uint64_t total = busy + idle;
    uint64_t previous_total = busy_ + idle_;
    // Counters that went backwards give no figure.
    if (total > previous_total && busy >= busy_)
      usage_ = static_cast<int>((busy - busy_) * 100 / (total - previous_total));
  }
  busy_ = busy;
  idle_ = idle;
}

void update_cpu_usage() {
  FILE* file = fopen("/proc/stat", "re");
  if (!file) return;
  char text[257] = {};
  size_t got = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[got] = '\0';
  cpu_meter().update(text);
}

int get_cpu_usage() { return cpu_meter().usage(); }

void get_mem_info(uint32_t& free_kb, uint32_t& total_kb) {
  FILE* file = fopen("/proc/meminfo", "re");
  if (!file) return;
  char line[256];
  for (int number = 1; number <= 5 && fgets(line, sizeof line, file); ++number) {
    char label[64], unit[16];
    unsigned value = 0;
    if (sscanf(line, "%63s %u %15s", label, &value, unit) < 2) continue;
    if (number == 1) total_kb = value;
    if (number == 3) free_kb = value;
  }
  fclose(file);
}
