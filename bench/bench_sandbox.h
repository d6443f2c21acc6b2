// The benchmarks run the program's code over the host platform in a sandbox
// of their own, with the layers connected as the program connects them.
#pragma once

#include "app/layer_wiring.h"
#include "core/config.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// Makes a fresh sandbox root "/tmp/<name>-XXXXXX", prepares the platform over
// it, connects the layers and sets the default settings. False with a message.
inline bool start_bench_sandbox(const char* name) {
  std::string root = std::string("/tmp/") + name + "-XXXXXX";
  if (!mkdtemp(root.data())) return false;
  setenv("ENCODERD_ROOT", root.c_str(), 1);
  std::string error;
  if (!platform::init(error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  connect_layers();
  set_config_defaults();
  return true;
}
