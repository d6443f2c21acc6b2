// The library's tests run with ENCODERD_ROOT on a temporary folder, so its
// daily log lands in <root>/sdcard and nothing is written outside.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  char root[] = "/tmp/vsipreg-test-XXXXXX";
  if (!mkdtemp(root)) return 2;
  setenv("ENCODERD_ROOT", root, 1);
  mkdir((std::string(root) + "/sdcard").c_str(), 0755);
  int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return result;
}
