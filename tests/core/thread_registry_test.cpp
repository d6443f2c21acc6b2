/*
 * Tests the thread registry and CPU meter: bodies run on short-lived threads, register names, then
 * read back the tagged list from get_thread_list and check its header, time stamps and per-thread
 * name/pid/tid blocks. Helpers build the expected block for the calling thread and pull the tcp
 * count out of that list. CPU tests give the meter two /proc/stat style snapshots, since usage
 * comes from the difference between readings.
 */
#include "core/thread_registry.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

std::string thread_block(const std::string& name) {
  // Uses the calling thread's pid and kernel tid, so it only matches entries registered by that
  // same thread.
  return "<thread>\r\n<name>" + name + "</name>\r\n<pid>" + std::to_string(getpid()) + "</pid>\r\n<tid>" +
         std::to_string(syscall(SYS_gettid)) + "</tid>\r\n</thread>\r\n";
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Restarting at at + 1 counts overlapping matches too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string tcp_element() {
  std::string list = get_thread_list();
  size_t start = list.find("<tcp>"), end = list.find("</tcp>");
  // The 6 is the length of "</tcp>", so the closing tag is kept.
  return list.substr(start, end + 6 - start);
}

int tcp_count() {
  std::string element = tcp_element();
  // Skips "<tcp>"; stoi stops at the following '<'.
  return std::stoi(element.substr(5));
}

template <typename Body>
void on_own_thread(Body body) {
  // Joining before returning keeps each body's entries tied to a thread that has ended, so tests
  // don't see each other's entries.
  std::thread(body).join();
}

}  // namespace

TEST(thread_registry, document_has_counts_time_stamps_and_one_block_per_entry) {
  set_video_ts_now(0, 1500000);
  set_audio_ts_now(0, 2000005);
  set_audio_ts_cal(0, 999999);
  on_own_thread([] {
    register_thread("doc_probe", 0);
    std::string list = get_thread_list();
    // The expected text shows time stamps printed as seconds,microseconds without zero padding:
    // 2000005 gives "2,5".
    std::string head = "<list>\r\n" + tcp_element() +
                       "<video_ts_now>1,500000</video_ts_now><audio_ts_now>2,5</audio_ts_now>"
                       "<audio_ts_cal>0,999999</audio_ts_cal><thread>\r\n";
    EXPECT_EQ(list.substr(0, head.size()), head);
    EXPECT_EQ(count_of(list, thread_block("doc_probe")), 1u);
    EXPECT_EQ(list.substr(list.size() - 9), "</list>\r\n");
    unregister_thread(0);
  });
  // Resets all sixteen slots so later tests read zeros.
  for (int i = 0; i < 16; ++i) {
    set_video_ts_now(i, 0);
    set_audio_ts_now(i, 0);
    set_audio_ts_cal(i, 0);
  }
  EXPECT_EQ(get_video_ts_now(16), 0u) << "out of range";
}

TEST(thread_registry, tcp_thread_counts_while_registered_and_leaves_count_unchanged) {
  int before = tcp_count();
  on_own_thread([&] {
    // The expected name shows the number appended in decimal to the prefix.
    set_thread_name_id("tcp_", 16777343, 1);
    EXPECT_EQ(tcp_count(), before + 1);
    EXPECT_EQ(count_of(get_thread_list(), thread_block("tcp_16777343")), 1u);
    unregister_thread(1);
  });
  EXPECT_EQ(tcp_count(), before);
  EXPECT_EQ(count_of(get_thread_list(), "tcp_16777343"), 0u);
}

TEST(thread_registry, one_unregister_removes_every_entry_of_the_thread) {
  on_own_thread([] {
    register_thread("twice", 0);
    register_thread("twice", 0);
    EXPECT_EQ(count_of(get_thread_list(), thread_block("twice")), 2u);
    unregister_thread(0);
    EXPECT_EQ(count_of(get_thread_list(), "<name>twice</name>"), 0u);
  });
}

TEST(thread_registry, long_name_is_whole_in_the_list_and_cut_in_the_kernel) {
  on_own_thread([] {
    set_thread_name("long_progress.write_file");
    // 17 bytes leaves room past the kernel's 16-byte name buffer, which holds 15 characters plus
    // the terminator.
    char kernel_name[17] = {};
    prctl(PR_GET_NAME, kernel_name, 0, 0, 0);
    EXPECT_STREQ(kernel_name, "long_progress.w");
    EXPECT_EQ(count_of(get_thread_list(), thread_block("long_progress.write_file")), 1u);
    unregister_thread(0);
  });
}

TEST(cpu_usage, first_reading_gives_no_figure_and_sums_are_64_bit) {
  struct cpu_case {
    const char* name;
    const char* first;
    const char* second;
    int usage;
  };
  const cpu_case cases[] = {
      {"half busy", "cpu  100 0 100 800 0 0 0 0\ncpu0 1", "cpu  200 0 200 1000 0 0 0 0\n", 50},
      {"all busy fields", "cpu 1 1 1 1 1 1 1", "cpu 2 2 2 1 2 2 2", 100},
      {"beyond 32 bits", "cpu 5000000000 0 0 5000000000 0 0 0", "cpu 5000000300 0 0 5000000100 0 0 0", 75},
      {"no time passed", "cpu 10 0 0 10 0 0 0", "cpu 10 0 0 10 0 0 0", 0},
      {"no cpu line", "intr 5 5 5", "intr 9 9 9", 0},
  };
  for (const auto& c : cases) {
    cpu_usage_meter meter;
    meter.update(c.first);
    EXPECT_EQ(meter.usage(), 0) << c.name;
    meter.update(c.second);
    EXPECT_EQ(meter.usage(), c.usage) << c.name;
  }
}

TEST(cpu_usage, process_figures_come_from_proc) {
  update_cpu_usage();
  // The first call only stores a baseline.
  update_cpu_usage();
  EXPECT_GE(get_cpu_usage(), 0);
  EXPECT_LE(get_cpu_usage(), 100);
  uint32_t free_kb = 0, total_kb = 0;
  get_mem_info(free_kb, total_kb);
  EXPECT_GT(total_kb, 0u);
  EXPECT_GT(free_kb, 0u);
  EXPECT_LE(free_kb, total_kb);
}
