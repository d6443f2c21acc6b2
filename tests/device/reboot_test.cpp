#include <gtest/gtest.h>

#include "device/reboot.h"
#include "platform/platform.h"
#include "sandbox.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

struct reboot_outcome {
  bool returned = false;  // the call came back before the device went down
  int exit_status = -1;
  double seconds = 0;     // from the call to the end of the process
};

// Runs the reboot in a child process, which the emulated reboot ends; the test
// process itself must never exit.
reboot_outcome run_in_child(void (*reboot)(), unsigned wait_seconds) {
  reboot_outcome outcome;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return outcome;
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    reboot();
    char done = 1;
    if (write(pipe_fds[1], &done, 1) != 1) _exit(3);
    sleep(wait_seconds);
    _exit(1);  // the reboot did not happen
  }
  close(pipe_fds[1]);
  char done = 0;
  outcome.returned = child > 0 && read(pipe_fds[0], &done, 1) == 1;
  close(pipe_fds[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return outcome;
}

std::vector<std::string> wifi_stop_commands() {
  return {"killall udhcpd", "killall hostapd", "killall wpa_supplicant", "rm /tmp/wlan0_dhcp_ip"};
}

}  // namespace

TEST(Reboot, StopWifiDaemonsKillsThemInOrder) {
  sandbox::clear_journal();
  stop_wifi_daemons();
  EXPECT_EQ(sandbox::journal(), wifi_stop_commands());
}

TEST(Reboot, RebootsAfterItsDelayWithAForcedFallback) {
  struct row {
    const char* name;
    void (*reboot)();
    unsigned delay;
    const char* orderly;
    const char* forced;
  } rows[] = {
      {"reboot_system", reboot_system, 2, "reboot -d 2 &", "reboot -f -d 60 &"},
      {"reboot_system_slow", reboot_system_slow, 6, "reboot -d 6 &", "reboot -f -d 90 &"},
  };
  // What start-up installs (the recorder's clean stop) runs before anything else.
  set_reboot_preparation([] { platform::run_command("prepared"); });
  for (const auto& r : rows) {
    sandbox::clear_journal();
    reboot_outcome outcome = run_in_child(r.reboot, r.delay + 5);
    EXPECT_TRUE(outcome.returned) << r.name;
    EXPECT_EQ(outcome.exit_status, platform::reboot_exit_status) << r.name;
    EXPECT_GE(outcome.seconds, r.delay - 0.1) << r.name;
    EXPECT_LT(outcome.seconds, r.delay + 4.0) << r.name;
    std::vector<std::string> expected = {"prepared"}, wifi = wifi_stop_commands();
    expected.insert(expected.end(), wifi.begin(), wifi.end());
    expected.insert(expected.end(), {"sync", "ls /", r.orderly, r.forced});
    EXPECT_EQ(sandbox::journal(), expected) << r.name;
  }
  set_reboot_preparation(nullptr);
}
