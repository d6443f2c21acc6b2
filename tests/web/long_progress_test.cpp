/*
 * Checks the file writer behind long uploads. store_file must leave either the whole new file or
 * the old one untouched, and reports a percentage after each chunk. long_progress runs one write
 * at a time in the background, records progress under the job's name, and refuses a second start
 * at once. A FIFO placed at the temporary .part path holds the first write open until the test
 * reads from it.
 */
#include "web/long_progress.h"

#include "platform/platform.h"
#include "sandbox.h"
#include "web/progress_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

namespace {

// Views the string's bytes without copying, so the pointer is valid only while the string lives.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(store_file, whole_file_or_nothing) {
  const std::string data(25000, 'd');
  std::vector<uint32_t> shares;
  // The callback gets one percentage per chunk written. 10240 of 25000 bytes is 40.96, truncated
  // to 40; 20480 gives 81.92, so 81; the last chunk ends at 100.
  ASSERT_TRUE(store_file("/tmp/mtd_debug", bytes(data), data.size(), [&](uint32_t s) { shares.push_back(s); }));
  EXPECT_EQ(sandbox::read("/tmp/mtd_debug"), data);
  EXPECT_FALSE(sandbox::exists("/tmp/mtd_debug.part"));
  EXPECT_EQ(shares, (std::vector<uint32_t>{40, 81, 100}));  // one report per 10240-byte chunk

  EXPECT_FALSE(store_file("/tmp/no/such/folder/x", bytes(data), data.size()));
  sandbox::write("/enc/enc.ini", "ip:1.2.3.4\n");
  // A directory at the .part path means the temporary file cannot be created, so the failed store
  // must leave the existing target as it was.
  ASSERT_EQ(mkdir(platform::map_path("/enc/enc.ini.part").c_str(), 0755), 0);  // cannot be written
  EXPECT_FALSE(store_file("/enc/enc.ini", bytes(data), data.size()));
  rmdir(platform::map_path("/enc/enc.ini.part").c_str());
  EXPECT_EQ(sandbox::read("/enc/enc.ini"), "ip:1.2.3.4\n");
}

TEST(long_progress, a_busy_writer_refuses_at_once) {
  const std::string fifo = platform::map_path("/tmp/uImage.part");
  ::unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // the writer blocks opening it until read
  long_progress writer;
  upload_bytes first;
  first.request = "firmware";
  first.length = first.request.size();
  ASSERT_TRUE(writer.start("busy1", "/tmp/uImage", std::move(first)));
  auto before = std::chrono::steady_clock::now();
  // The second start must fail without waiting for the blocked first job, and must leave no
  // progress entry for its name, which reads as -1.
  EXPECT_FALSE(writer.start("busy2", "/tmp/mtd_debug", upload_bytes()));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_EQ(get_progress("busy2"), -1);
  // Opening the reading end lets the writer proceed, and draining to end of file lets it finish
  // before wait returns.
  int reader = ::open(fifo.c_str(), O_RDONLY);
  char sink[64];
  while (::read(reader, sink, sizeof sink) > 0) {
  }
  ::close(reader);
  writer.wait();
  ::unlink(fifo.c_str());
  EXPECT_FALSE(writer.busy());

  upload_bytes next;
  next.request = "xxhelloxx";
  // begin and length select a slice of request: five bytes from offset 2 of xxhelloxx give hello.
  next.begin = 2;
  next.length = 5;
  ASSERT_TRUE(writer.start("done", "/tmp/mtd_debug", std::move(next)));
  writer.wait();
  EXPECT_EQ(get_progress("done"), 100);
  EXPECT_EQ(sandbox::read("/tmp/mtd_debug"), "hello");
}

}  // namespace
