#include <gtest/gtest.h>

#include "device/indicators.h"
#include "device/memmap.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t sentinel = 0xA5A5A5A5;

// The 32-bit word at a physical address, as the emulated /dev/mem file holds it.
uint32_t read_phys(uint32_t address) {
  int fd = ::open(platform::map_path("/dev/mem").c_str(), O_RDONLY | O_CLOEXEC);
  uint32_t word = 0;
  EXPECT_EQ(pread(fd, &word, sizeof word, address), static_cast<ssize_t>(sizeof word));
  ::close(fd);
  return word;
}

void write_phys(uint32_t address, uint32_t word) {
  int fd = ::open(platform::map_path("/dev/mem").c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_EQ(pwrite(fd, &word, sizeof word, address), static_cast<ssize_t>(sizeof word));
  ::close(fd);
}

}  // namespace

TEST(Indicators, EachOutputWritesZeroWhenOnAndItsMaskWhenOff) {
  struct row {
    int index;
    uint32_t address;
    uint32_t off_mask;
  } rows[] = {
      {0, 0x12290004, 0x01}, {1, 0x12290008, 0x02}, {2, 0x12290010, 0x04}, {3, 0x12290020, 0x08},
      {4, 0x12290040, 0x10}, {5, 0x12220200, 0x80}, {6, 0x12240010, 0x04}, {7, 0x12240020, 0x08},
  };
  for (const auto& r : rows) {
    write_phys(r.address, sentinel);
    write_indicator(r.index, 1);
    EXPECT_EQ(read_phys(r.address), 0u) << "on, indicator " << r.index;
    write_indicator(r.index, 0);
    EXPECT_EQ(read_phys(r.address), r.off_mask) << "off, indicator " << r.index;
  }
}

TEST(Indicators, UpdateWritesOnlyWhenTheStateChanges) {
  constexpr uint32_t reg = 0x12290020;
  ASSERT_EQ(get_indicator(3), 0);
  write_phys(reg, sentinel);
  update_indicator(3, 0);  // off at start-up leaves the output as the boot left it
  EXPECT_EQ(read_phys(reg), sentinel);
  update_indicator(3, 1);
  EXPECT_EQ(read_phys(reg), 0u);
  EXPECT_EQ(get_indicator(3), 1);
  write_phys(reg, sentinel);
  update_indicator(3, 1);
  EXPECT_EQ(read_phys(reg), sentinel) << "an unchanged state must not write the register";
  update_indicator(3, 0);
  EXPECT_EQ(read_phys(reg), 0x08u);
  EXPECT_EQ(get_indicator(3), 0);
}

TEST(Indicators, AudioIndicatorIsStoredButDrivesNoOutput) {
  write_indicator(8, 1);
  write_indicator(-1, 1);
  set_indicator8(1);
  EXPECT_EQ(get_indicator8(), 1);
  EXPECT_EQ(get_indicator(8), 1);
  set_indicator8(0);
  EXPECT_EQ(get_indicator8(), 0);
  EXPECT_EQ(get_indicator(9), 0);
  EXPECT_EQ(get_indicator(-1), 0);
}

TEST(Indicators, StatesReadFromOtherThreadsAreWholeValues) {
  std::atomic<bool> running{true};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (running) {
        int state = get_indicator(6);
        if (state != 0 && state != 1) ++bad;
      }
    });
  }
  for (int n = 0; n < 20000; ++n) update_indicator(6, n & 1 ? 0 : 1);
  update_indicator(6, 0);
  running = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(get_indicator(6), 0);
  EXPECT_EQ(read_phys(0x12240010), 0x04u);
}
