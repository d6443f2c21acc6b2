// Addressing of the wired, Wi-Fi and 4G interfaces: static addresses and routes,
// the DHCP client and its lease files, the default route choice and the resolver
// file, and the getters the other services read the current addresses from.
// Settings and lease texts reach the commands only as checked argv arguments.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Start-up: apply_eth_config("eth0"), the static resolver file, and the DHCP
// client when `dhcp_enable` is set.
void init_network();

// `mac`, then "ifconfig <if> <ip> netmask <netmask>", the additional address,
// the address hook, then apply_eth_route.
void apply_eth_config(const std::string& ifname);
// "route del default gw 0.0.0.0 dev <if>", then the default route through
// `gateway` (guessed as a.b.c.1 of the interface's address when "0.0.0.0").
void apply_eth_route(const std::string& ifname);
// "route add default gw <gateway> dev <if>"; the command's status (-1 refused).
int add_default_route(const std::string& gateway, const std::string& ifname);
// Changes the interface's hardware address unless it is all zero or already set.
void set_mac_address(const std::string& mac, const std::string& ifname);

// "udhcpc -i <if> -s /tmp/udhcpc.script -p /tmp/pid_<if> -x hostname:<hostname> &"
// (without -x when `hostname` is not a valid host name). The spawn's status.
int start_udhcpc(const std::string& ifname);
// The number at the start of "/tmp/pid_<if>"; 0 when missing or empty.
int read_udhcpc_pid(const std::string& ifname);
// Kills the interface's DHCP client, but only a process that is one.
void stop_udhcpc(const std::string& ifname);

// Kills pid with "kill -9" when it is above 1, not this process, and named
// `expected` (a stale PID file must not kill a stranger). True when asked to.
bool kill_named_process(int pid, const std::string& expected);

// "nameserver" lines for dns0 and dns1; nothing when dns0 is empty.
void write_static_resolv_conf(const std::string& dns0, const std::string& dns1);
// One "nameserver" line per entry that is an IPv4 address, written to
// "/etc/resolv.conf" through a temporary file; false when it cannot be written.
bool write_resolv_conf(const std::vector<std::string>& list);

// `ip`, or with `dhcp_enable` the leased address when there is one.
std::string get_eth0_ip();
// With `dhcp_enable` the leased router ("0.0.0.0" when none), else `gateway`.
std::string get_eth0_gateway();

// The five-second step of the supervision thread: lease files of "usb0",
// "wlan0" and "eth0", then the resolver file and the default route.
void apply_network_leases();
// Makes the next step apply the resolver file and routes even without a change
// (a static Wi-Fi entry was joined).
void request_network_apply();
// The gateway of the default route chosen last; "" before one was chosen.
std::string get_default_gateway();
// Cached "usb0" lease address and router.
std::string get_4g_ip();
std::string get_4g_gateway();
// With Wi-Fi present and enabled, the joined entry's address (leased or static);
// "0.0.0.0" otherwise.
std::string get_wifi_address();
std::string get_wifi_ip();
// "route del default gw 0.0.0.0 dev" eth0, usb0 and wlan0.
void delete_default_routes();

// Called after each step that applied the resolver file and the routes, on the
// supervision thread (the higher layers install theirs at start-up).
void add_network_apply_receiver(std::function<void()> receiver);

// Runs argv through the platform runner and prints it first; -1 when refused.
int run_network_command(const std::vector<std::string>& argv);
