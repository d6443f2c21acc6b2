// simple_udp as encoderd compiles and exports it for both deliverables.
#include "libvsipreg/simple_udp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Checks that send returns 0 with no socket. After binding to any host with port 0, the chosen
// port comes back in port and send returns 1. After clear, send returns 0 again.
TEST(simple_udp, binds_sends_and_clears) {
  int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  // The receiver binds loopback port 0, and getsockname reads back the port the kernel chose.
  getsockname(receiver, reinterpret_cast<sockaddr*>(&local), &length);
  int target = ntohs(local.sin_port);

  simple_udp socket;
  EXPECT_EQ(socket.send("x", 1, 0x7F000001, target), 0) << "no socket yet";
  int port = 0;
  ASSERT_EQ(socket.bind(nullptr, port), 1);
  EXPECT_NE(port, 0) << "the system's port is written back";
  EXPECT_EQ(socket.send("hello", 5, 0x7F000001, target), 1);
  char buffer[16] = {};
  pollfd watched = {receiver, POLLIN, 0};
  // The one-second poll keeps the test from blocking forever if the datagram never comes.
  ASSERT_EQ(::poll(&watched, 1, 1000), 1);
  EXPECT_EQ(::recv(receiver, buffer, sizeof buffer, 0), 5);
  EXPECT_STREQ(buffer, "hello");
  socket.clear();
  EXPECT_EQ(socket.send("x", 1, 0x7F000001, target), 0);
  ::close(receiver);
}

// Numeric and resolvable names bind. A name under the reserved .invalid domain cannot resolve, so
// bind returns 0.
TEST(simple_udp, binds_to_resolvable_hosts_only) {
  struct row {
    const char* host;
    int result;
  } rows[] = {{"127.0.0.1", 1}, {"localhost", 1}, {"no-such-host.invalid", 0}};
  for (const auto& r : rows) {
    simple_udp socket;
    int port = 0;
    EXPECT_EQ(socket.bind(r.host, port), r.result) << r.host;
  }
}

TEST(simple_udp, descriptor_zero_is_a_socket_like_any_other) {
  // Closing stdin frees descriptor 0, so the socket made inside the block is expected to get it.
  // The saved copy is put back at the end.
  int saved_stdin = ::dup(0);
  ASSERT_GE(saved_stdin, 0);
  ::close(0);
  {
    simple_udp socket;
    int port = 0;
    EXPECT_EQ(socket.bind(nullptr, port), 1);
    EXPECT_EQ(fcntl(0, F_GETFD), FD_CLOEXEC) << "the socket took descriptor 0";
    EXPECT_EQ(socket.send("x", 1, 0x7F000001, port), 1);
  }
  EXPECT_EQ(fcntl(0, F_GETFD), -1) << "and clear closed it";
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
}

}  // namespace
