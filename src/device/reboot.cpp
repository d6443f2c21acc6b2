#include "device/reboot.h"

#include "platform/platform.h"

#include <string>

namespace {

void reboot_after(unsigned delay_seconds, unsigned forced_seconds) {
  stop_wifi_daemons();
  platform::run_command("sync");
  platform::run_command("ls /");
  platform::run_command("reboot -d " + std::to_string(delay_seconds) + " &");
  platform::run_command("reboot -f -d " + std::to_string(forced_seconds) + " &");
  platform::schedule_reboot(delay_seconds);
}

}  // namespace

void stop_wifi_daemons() {
  platform::run_command("killall udhcpd");
  platform::run_command("killall hostapd");
  platform::run_command("killall wpa_supplicant");
  platform::run_command("rm /tmp/wlan0_dhcp_ip");
}

void reboot_system() { reboot_after(2, 60); }

void reboot_system_slow() { reboot_after(6, 90); }
