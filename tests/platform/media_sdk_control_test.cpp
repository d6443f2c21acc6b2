// The media SDK stand-in's control socket: text commands that drive the
// simulated inputs and failures from outside the process.
#include <gtest/gtest.h>

#include "platform/media_sdk/hi_mpi.h"
#include "platform/media_sdk/media_sim.h"
#include "platform/platform.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

class control_client {
 public:
  // Holds one stream socket to the simulator's control socket. A failed connect is stored in
  // connected_ rather than thrown, so tests can assert on it, even after the socket has been
  // stopped.
  explicit control_client(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most sizeof sun_path - 1 bytes are copied, and the zero-initialized addr keeps the last
    // byte as the terminator, so a long path is cut short rather than left unterminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~control_client() { close(fd_); }
  bool connected() const { return connected_; }
  // Sends one command with the newline that ends it, then reads a byte at a time up to the reply's
  // newline, which is dropped. A short write returns "write failed"; at end of stream, whatever
  // was read so far is returned.
  std::string ask(const std::string& line) {
    std::string out = line + "\n";
    if (write(fd_, out.data(), out.size()) != ssize_t(out.size())) return "write failed";
    std::string answer;
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST(MediaSdkControl, SocketCommandsDriveTheSimulation) {
  media_sim::reset();
  ASSERT_TRUE(media_sim::start_control_socket("/tmp/media_sim.sock"));
  control_client client(platform::map_path("/tmp/media_sim.sock"));
  ASSERT_TRUE(client.connected());
  struct row {
    const char* command;
    const char* answer;
    std::function<bool()> effect;
  } rows[] = {
      {"input 2 640 360 25 i", "ok",
       [] {
         auto in = media_sim::get_input(2);
         return in.signal && in.width == 640 && in.height == 360 && in.frame_rate == 25 && in.interlaced;
       }},
      {"signal 2 off", "ok", [] { return !media_sim::get_input(2).signal; }},
      {"signal 0 on", "ok", [] { return media_sim::get_input(0).signal; }},
      {"stall 3 on", "ok", nullptr},
      {"fail HI_MPI_VENC_GetFd 0xA0088005 2", "ok",
       [] { return HI_MPI_VENC_GetFd(0) == sdk_error(sdk_mod_venc, sdk_err_unexist); }},
      {"clear", "ok", [] { return HI_MPI_VENC_GetFd(0) == sdk_error(sdk_mod_venc, sdk_err_not_ready); }},
      {"input 9 640 360 25 p", "error: bad group", nullptr},
      {"input 1 640 360 25 x", "error: scan must be p or i", nullptr},
      {"signal 1 maybe", "error: usage: signal <group> on|off", nullptr},
      {"fail open 1", "error: not an SDK function", nullptr},
      {"reboot", "error: unknown command", nullptr},
  };
  // Rows run in order on one connection, so state carries over. The system is never initialized
  // here, so once "clear" drops the injected failure, GetFd falls back to its not-ready answer.
  for (const auto& r : rows) {
    EXPECT_EQ(client.ask(r.command), r.answer) << r.command;
    if (r.effect) {
      EXPECT_TRUE(r.effect()) << r.command;
    }
  }
  media_sim::stop_control_socket();
  // A fresh connection must now be refused, because nothing listens on the path any more.
  EXPECT_FALSE(control_client(platform::map_path("/tmp/media_sim.sock")).connected());
  media_sim::reset();
}

}  // namespace
