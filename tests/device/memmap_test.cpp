#include <gtest/gtest.h>

#include "device/memmap.h"
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A page no indicator register lives in.
constexpr uint32_t test_page = 0x12300000;

uint32_t read_phys(uint32_t address) {
  int fd = ::open(platform::map_path("/dev/mem").c_str(), O_RDONLY | O_CLOEXEC);
  uint32_t word = 0;
  EXPECT_EQ(pread(fd, &word, sizeof word, address), static_cast<ssize_t>(sizeof word));
  ::close(fd);
  return word;
}

// Descriptors of this process open on the emulated /dev/mem.
std::vector<int> mem_descriptors() {
  std::vector<int> found;
  std::string target = platform::map_path("/dev/mem");
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    char link[PATH_MAX] = {};
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n > 0 && target == link) found.push_back(std::atoi(entry->d_name));
  }
  if (dir) closedir(dir);
  return found;
}

}  // namespace

TEST(Memmap, AddressesInOnePageShareOneCountedMapping) {
  auto* first = static_cast<uint8_t*>(memmap(test_page + 0x10, 4));
  auto* second = static_cast<uint8_t*>(memmap(test_page + 0x40, 8));
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(second, first + 0x30);
  uint32_t word = 0x11223344;
  memcpy(second, &word, sizeof word);
  EXPECT_EQ(read_phys(test_page + 0x40), word) << "writes reach the physical address";
  EXPECT_EQ(memunmap(first), 0);
  word = 0x55667788;
  memcpy(second, &word, sizeof word);  // the mapping survives its first release
  EXPECT_EQ(read_phys(test_page + 0x40), word);
  EXPECT_EQ(memunmap(second), 0);
  EXPECT_EQ(memunmap(second), -1) << "the last release removes the mapping";
}

TEST(Memmap, RangeCrossingAPageBoundaryIsMappedWhole) {
  auto* p = static_cast<uint8_t*>(memmap(test_page + 0x2ffe, 4));
  ASSERT_NE(p, nullptr);
  uint32_t word = 0xCAFEF00D;
  memcpy(p, &word, sizeof word);
  EXPECT_EQ(read_phys(test_page + 0x2ffe), word);
  EXPECT_EQ(memunmap(p), 0);
}

TEST(Memmap, RefusesZeroSizeAndUnknownPointers) {
  EXPECT_EQ(memmap(test_page, 0), nullptr);
  int local = 0;
  EXPECT_EQ(memunmap(&local), -1);
  EXPECT_EQ(memunmap(nullptr), -1);
}

TEST(Memmap, ConcurrentCallersCountEveryUse) {
  constexpr int threads = 8;
  constexpr int per_thread = 200;
  std::vector<std::thread> workers;
  std::vector<void*> pointers(threads * per_thread);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&pointers, t] {
      for (int i = 0; i < per_thread; ++i) pointers[t * per_thread + i] = memmap(test_page + 0x5000 + 4 * t, 4);
    });
  }
  for (auto& w : workers) w.join();
  auto* base = static_cast<uint8_t*>(pointers[0]);
  ASSERT_NE(base, nullptr);
  for (int t = 0; t < threads; ++t) EXPECT_EQ(pointers[t * per_thread], base + 4 * t) << "thread " << t;
  for (void* p : pointers) EXPECT_EQ(memunmap(p), 0);
  EXPECT_EQ(memunmap(base), -1);
}

TEST(Memmap, DeviceDescriptorIsKeptAndCloseOnExec) {
  void* p = memmap(test_page, 4);
  ASSERT_NE(p, nullptr);
  std::vector<int> fds = mem_descriptors();
  ASSERT_EQ(fds.size(), 1u) << "one descriptor, kept across mappings";
  EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(memunmap(p), 0);
}
