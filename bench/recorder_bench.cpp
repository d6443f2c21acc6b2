// Recorder throughput: stream 0's TS chunks (1316 and 8084 bytes) pushed at 8,
// 20 and 40 Mbit/s, and flat out, into the recorder over a tmpfs and over a FAT
// image on a loop device (through FUSE where the kernel has no FAT). Prints the MB/s written, the CPU time of the
// "disk.writer" thread and of the pushing thread, and the queue's peak against
// its 10 MiB cap. Runs as root in a mount namespace of its own, so nothing it
// mounts is seen outside; without root only the sandbox folder is measured.
#include "core/config.h"
#include "delivery/disk_writer.h"
#include "device/storage.h"
#include "platform/platform.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User plus system time of this process's thread with the given name.
double named_thread_cpu_seconds(const char* name) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return 0;
  double seconds = 0;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::string dir = std::string("/proc/self/task/") + task->d_name;
    std::string comm;
    std::ifstream(dir + "/comm") >> comm;
    if (comm != name) continue;
    std::ifstream stat(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = close + 2; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == ' ') {
        fields.push_back(field);
        field.clear();
      } else {
        field += text[i];
      }
    }
    if (fields.size() > 12) seconds = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) /
                                      static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(tasks);
  return seconds;
}

bool wait_until(const std::function<bool()>& done, double seconds) {
  auto deadline = clock_type::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct run_result {
  double mb_per_s = 0, writer_cpu = 0, push_cpu = 0;
  uint32_t peak = 0;
  bool stopped = false;  // the recording ended (overflow or a full disk)
};

// One recording: `seconds` of chunks at `mbit` (0: as fast as the writer takes
// them, up to `limit_bytes`).
run_result record_once(size_t chunk_bytes, double mbit, double seconds, uint64_t limit_bytes) {
  run_result result;
  std::vector<uint8_t> chunk(chunk_bytes, 0x11);
  for (size_t i = 0; i < chunk_bytes; i += 188) chunk[i] = 0x47;
  disk_writer_options options;
  options.restart_streams = [] {};
  auto writer = std::make_shared<disk_writer>(options);
  set_disk_writer(writer);
  disk_writer::set_record(1);
  if (!wait_until([] { return config.recording.load() == 1; }, 5)) {
    puts("  recording did not start");
    stop_disk();
    return result;
  }
  disk_writer::push(0, nullptr, 0);  // the first key frame
  const double writer_before = named_thread_cpu_seconds("disk.writer");
  double push_cpu = 0;
  uint64_t pushed = 0;
  const auto start = clock_type::now();
  const double interval = mbit > 0 ? static_cast<double>(chunk_bytes) * 8 / (mbit * 1e6) : 0;
  for (uint64_t n = 0;; ++n) {
    if (mbit > 0) {
      auto due = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(interval * n));
      if (due - start > std::chrono::duration<double>(seconds)) break;
      std::this_thread::sleep_until(due);
    } else {
      if (pushed >= limit_bytes) break;
      // Flat out, but never into the overflow: the writer sets the pace.
      while (writer->queued_bytes() > 4 * 1024 * 1024) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (config.recording.load() == 0) break;
    double before = thread_cpu_seconds();
    disk_writer::push(0, chunk.data(), static_cast<uint32_t>(chunk.size()));
    push_cpu += thread_cpu_seconds() - before;
    pushed += chunk_bytes;
  }
  wait_until([&] { return writer->queued_bytes() == 0; }, 30);
  const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
  result.stopped = config.recording.load() == 0;
  result.writer_cpu = named_thread_cpu_seconds("disk.writer") - writer_before;
  result.push_cpu = push_cpu;
  result.peak = writer->peak_queued_bytes();
  result.mb_per_s = static_cast<double>(writer->chunks_written()) * static_cast<double>(chunk_bytes) / elapsed / 1e6;
  disk_writer::set_record(0);
  wait_until([] { return config.recording.load() == 0; }, 5);
  writer->stop_cleanly(std::chrono::seconds(10));
  stop_disk();
  config.slow = 0;
  return result;
}

void remove_recordings(const std::string& folder) {
  std::string command = "rm -f '" + folder + "'/*.ts";
  if (std::system(command.c_str()) != 0) fprintf(stderr, "cannot empty %s\n", folder.c_str());
}

void measure(const char* label, const std::string& folder) {
  std::ofstream(platform::map_path("/dev/sda1")) << folder << " 4096\n";
  ensure_disk_mounted();
  if (config.disk_mount.load() == 0) {
    printf("%s: not mounted\n", label);
    return;
  }
  printf("\n%s (%s)\n", label, folder.c_str());
  printf("  chunk  Mbit/s   MB/s written  writer CPU  push CPU   queue peak (cap 10 MiB)\n");
  for (size_t chunk : {size_t{1316}, size_t{8084}}) {
    for (double mbit : {8.0, 20.0, 40.0, 0.0}) {
      remove_recordings(folder);
      run_result r = record_once(chunk, mbit, 3.0, 96ull << 20);
      char rate[16];
      snprintf(rate, sizeof rate, mbit > 0 ? "%6.0f" : "   max", mbit);
      printf("  %5zu  %s   %8.2f      %6.3f s    %6.3f s   %8.3f MiB (%4.1f%%)%s\n", chunk, rate, r.mb_per_s,
             r.writer_cpu, r.push_cpu, r.peak / 1048576.0, 100.0 * r.peak / record_queue_limit,
             r.stopped ? "  stopped" : "");
    }
  }
  remove_recordings(folder);
  umount_disk();
}

// A private mount namespace with a tmpfs and a loop-mounted FAT image below `work`.
bool private_backings(const std::string& work, std::string& tmpfs, std::string& fat) {
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  tmpfs = work + "/tmpfs";
  fat = work + "/fat";
  mkdir(tmpfs.c_str(), 0755);
  mkdir(fat.c_str(), 0755);
  if (mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, "size=512m") != 0) tmpfs.clear();
  std::string image = work + "/fat.img";
  // The kernel's FAT on a loop device, else FAT through FUSE (a kernel without vfat).
  std::string make = "truncate -s 512M '" + image + "' && mkfs.vfat -F 32 '" + image + "' >/dev/null && { mount -o loop '" +
                     image + "' '" + fat + "' 2>/dev/null || fusefat -o rw+ '" + image + "' '" + fat + "' >/dev/null 2>&1; }";
  if (std::system(make.c_str()) != 0) fat.clear();
  return true;
}

}  // namespace

int main() {
  char root[] = "/tmp/recorder-bench-XXXXXX";
  if (!mkdtemp(root)) return 2;
  setenv("ENCODERD_ROOT", root, 1);
  std::string error;
  std::string tmpfs, fat;
  // Before any thread exists: the namespace must be this process's alone.
  bool isolated = private_backings(root, tmpfs, fat);
  if (!platform::init(error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  mkdir(platform::map_path("/tmp").c_str(), 0755);
  mkdir(platform::map_path(disk_mount_dir).c_str(), 0755);
  config.group[0].stream[0].http_ts_enable = 1;
  config.group[0].stream[0].venc_codec = 96;
  printf("recorder throughput, 3 s per row (max: as fast as the writer takes chunks, 96 MiB)\n");
  if (!isolated) puts("not root: only the sandbox folder");
  if (!tmpfs.empty()) measure("tmpfs", tmpfs);
  if (!fat.empty()) measure("FAT32 image (loop device, or FUSE where the kernel has no FAT)", fat);
  std::string plain = std::string(root) + "/plain";
  mkdir(plain.c_str(), 0755);
  measure("sandbox folder", plain);
  if (!fat.empty()) umount2(fat.c_str(), MNT_DETACH);
  if (!tmpfs.empty()) umount2(tmpfs.c_str(), MNT_DETACH);
  std::string cleanup = std::string("rm -rf ") + root;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
