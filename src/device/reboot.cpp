/*
 * Restarts the device. reboot_after runs the installed preparation, stops the Wi-Fi daemons and
 * syncs. It then launches an orderly and a forced background reboot, plus the platform's own
 * scheduled one.
 */
#include "device/reboot.h"

#include "platform/platform.h"

#include <mutex>
#include <string>

namespace {

std::mutex g_prepare_lock;
std::function<void()> g_prepare;

void reboot_after(unsigned delay_seconds, unsigned forced_seconds) {
  std::function<void()> prepare;
  {
    std::lock_guard<std::mutex> hold(g_prepare_lock);
    // The function is copied under the lock and run outside it, so a slow preparation holds no
    // lock and may even call set_reboot_preparation itself.
    prepare = g_prepare;
  }
  if (prepare) prepare();
  stop_wifi_daemons();
  platform::run_command("sync");
  platform::run_command("ls /");
  platform::run_command("reboot -d " + std::to_string(delay_seconds) + " &");
  platform::run_command("reboot -f -d " + std::to_string(forced_seconds) + " &");
  platform::schedule_reboot(delay_seconds);
}

}  // namespace

void set_reboot_preparation(std::function<void()> prepare) {
  std::lock_guard<std::mutex> hold(g_prepare_lock);
  g_prepare = std::move(prepare);
}

void stop_wifi_daemons() {
  platform::run_command("killall udhcpd");
  platform::run_command("killall hostapd");
  platform::run_command("killall wpa_supplicant");
  platform::run_command("rm /tmp/wlan0_dhcp_ip");
}

void reboot_system() { reboot_after(2, 60); }

void reboot_system_slow() { reboot_after(6, 90); }
