/*
 * Makes a fresh temporary directory for ENCODERD_ROOT and runs platform::init and connect_layers
 * before the tests, exiting with 2 if either step fails. It then removes the directory and returns
 * the tests' result.
 */
#include <gtest/gtest.h>

#include "app/layer_wiring.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  char root[] = "/tmp/encoderd-test-XXXXXX";
  if (!mkdtemp(root)) return 2;
  setenv("ENCODERD_ROOT", root, 1);
  std::string error;
  if (!platform::init(error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  connect_layers();
  int result = RUN_ALL_TESTS();
  std::string cleanup = std::string("rm -rf ") + root;
  if (std::system(cleanup.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root);
  return result;
}
