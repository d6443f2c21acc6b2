// The one way the device restarts: an orderly reboot after a delay, with a
// forced one behind it in case the orderly one hangs. Callable from any thread;
// both return at once and the caller keeps running until the delay is over.
#pragma once

#include <functional>

// Runs first in every reboot (installed at start-up: the recorder's clean stop,
// so no file is cut off and the disk is left clean).
void set_reboot_preparation(std::function<void()> prepare);
// Stops the Wi-Fi client, access point and DHCP server daemons.
void stop_wifi_daemons();
// Reboot in 2 s, forced after 60 s.
void reboot_system();
// Reboot in 6 s, forced after 90 s: lets a web or ONVIF answer go out first.
void reboot_system_slow();
