// The benchmarks run the program's code over the host platform in a sandbox
// of their own, with the layers connected as the program connects them.
#pragma once

#include "app/layer_wiring.h"
#include "core/config.h"
#include "platform/platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A TCP connection to the loopback port; -1 when refused.
inline int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
