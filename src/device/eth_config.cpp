// The wired interface: static address, default route, MAC, the DHCP client and
// the start-up resolver file.
#include "core/config.h"
#include "device/board_hooks.h"
#include "device/net_validate.h"
#include "device/netif_address.h"
#include "device/netif_manager.h"
#include "device/network.h"
#include "platform/platform.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Logs and refuses a value that is not dotted IPv4, so no ifconfig or route command runs with it;
// what names the setting in the message.
bool checked_address(const std::string& value, const char* what) {
  if (is_valid_ipv4(value)) return true;
  printf("%s \"%s\" is not an IPv4 address: command skipped\n", what, value.c_str());
  return false;
}

std::string first_line(const std::string& text) {
  std::vector<std::string> lines = split_lines(text);
  return lines.empty() ? "" : lines.front();
}

// The first line of a lease file when it is an address, else "".
std::string lease_address(const std::string& system_path) {
  // Reads at most 4096 bytes; a missing or empty file yields "" through first_line.
  std::string line = first_line(read_system_file(system_path, 4096));
  return is_valid_ipv4(line) ? line : "";
}

}  // namespace

void init_network() {
  // The static address and the resolver file are applied even when DHCP is on; the DHCP client
  // starts last.
  apply_eth_config("eth0");
  write_static_resolv_conf(config.dns0.str(), config.dns1.str());
  if (config.dhcp_enable != 0) start_udhcpc("eth0");
}

void apply_eth_config(const std::string& ifname) {
  set_mac_address(config.mac.str(), ifname);
  const std::string ip = config.ip.str();
  const std::string netmask = config.netmask.str();
  // The primary address is set only when both address and mask are valid; the alias and route
  // steps still run either way.
  if (checked_address(ip, "ip") && checked_address(netmask, "netmask"))
    run_network_command({"ifconfig", ifname, ip, "netmask", netmask});
  const std::string extra = config.additional_ip.str();
  // The alias on ifname + ":0" is added only when enabled, set and different from the primary
  // address.
  if (config.additional_enable != 0 && extra != "0.0.0.0" && extra != ip) {
    const std::string extra_mask = config.additional_mask.str();
    if (checked_address(extra, "additional_ip") && checked_address(extra_mask, "additional_mask"))
      run_network_command({"ifconfig", ifname + ":0", extra, "netmask", extra_mask});
  }
  board_show_ip(ip.c_str());
  apply_eth_route(ifname);
}

void apply_eth_route(const std::string& ifname) {
  // Removes any default route on this interface first, so the add below does not meet an existing
  // one.
  run_network_command({"route", "del", "default", "gw", "0.0.0.0", "dev", ifname});
  // An unset gateway is replaced by a guess and stored back into config; if the guess is also
  // unset, no route is added.
  if (config.gateway == "0.0.0.0") config.gateway = guess_gateway(ifname.c_str());
  const std::string gateway = config.gateway.str();
  if (gateway == "0.0.0.0") return;
  if (add_default_route(gateway, ifname) == 0) {
    // The reachability check pings the gateway of the route in use.
    netif_manager::instance().set_default_gateway(gateway);
    return;
  }
  // A configured gateway whose route fails gets one retry with a guessed one, which is not stored
  // in config.
  const std::string guess = guess_gateway(ifname.c_str());
  if (guess != "0.0.0.0" && add_default_route(guess, ifname) == 0) netif_manager::instance().set_default_gateway(guess);
}

int add_default_route(const std::string& gateway, const std::string& ifname) {
  if (!checked_address(gateway, "gateway")) return -1;
  return run_network_command({"route", "add", "default", "gw", gateway, "dev", ifname});
}

void set_mac_address(const std::string& mac, const std::string& ifname) {
  if (mac == "00:00:00:00:00:00") return;
  if (!is_valid_mac(mac)) {
    printf("mac \"%s\" is not a MAC address: not set\n", mac.c_str());
    return;
  }
  std::string old;
  bool known = get_mac_text(ifname.c_str(), old) != 0;
  // An address equal to the current one apart from letter case leaves the link untouched.
  if (known && strcasecmp(old.c_str(), mac.c_str()) == 0) return;
  if (known) printf("%s:%s->%s\n", ifname.c_str(), old.c_str(), mac.c_str());
  // The hardware address is changed with the interface down; it is then brought up again and given
  // 3 ms.
  run_network_command({"ifconfig", ifname, "down"});
  run_network_command({"ifconfig", ifname, "hw", "ether", mac});
  run_network_command({"ifconfig", ifname, "up"});
  usleep(3000);
}

int start_udhcpc(const std::string& ifname) {
  // The pid file /tmp/pid_<ifname> is what read_udhcpc_pid reads back for stop_udhcpc.
  std::vector<std::string> argv{"udhcpc", "-i", ifname, "-s", "/tmp/udhcpc.script", "-p", "/tmp/pid_" + ifname};
  const std::string hostname = config.hostname.str();
  if (is_valid_hostname(hostname)) {
    argv.push_back("-x");
    argv.push_back("hostname:" + hostname);
  } else {
    printf("hostname \"%s\" is not a valid host name: DHCP requests go without it\n", hostname.c_str());
  }
  printf("%s\n", platform::argv_journal_line(argv, true).c_str());
  return platform::spawn_argv(argv);
}

int read_udhcpc_pid(const std::string& ifname) {
  std::string text = read_system_file("/tmp/pid_" + ifname, 31);
  long pid = std::strtol(text.c_str(), nullptr, 10);
  // A positive pid below 0x7fffffff is returned, a negative one gives -1, and zero, non-numeric
  // text or a larger value gives 0; for example "123\n" gives 123.
  return pid > 0 && pid < 0x7fffffff ? static_cast<int>(pid) : (pid < 0 ? -1 : 0);
}

void stop_udhcpc(const std::string& ifname) {
  int pid = read_udhcpc_pid(ifname);
  // -1 also reaches kill_named_process, which refuses it.
  if (pid != 0) kill_named_process(pid, "udhcpc");
}

bool kill_named_process(int pid, const std::string& expected) {
  if (pid <= 1 || pid == getpid()) {
    printf("%s: pid %d is not one to kill\n", expected.c_str(), pid);
    return false;
  }
  // The pid comes from a file and may have been reused, so only a process whose name is exactly
  // the expected one is killed.
  std::string name = platform::process_name(pid);
  if (name != expected) {
    printf("%s: pid %d is %s, not killed\n", expected.c_str(), pid, name.empty() ? "gone" : name.c_str());
    return false;
  }
  run_network_command({"kill", "-9", std::to_string(pid)});
  return true;
}

void write_static_resolv_conf(const std::string& dns0, const std::string& dns1) {
  // Without a primary server the resolver file is left as it is.
  if (dns0.empty()) return;
  std::vector<std::string> list{dns0};
  if (!dns1.empty()) list.push_back(dns1);
  write_resolv_conf(list);
}

std::string get_eth0_ip() {
  // With DHCP on, the lease address wins; without a valid lease the static address is reported.
  if (config.dhcp_enable != 0) {
    std::string leased = lease_address("/tmp/eth0_dhcp_ip");
    if (!leased.empty()) return leased;
  }
  return config.ip.str();
}

std::string get_eth0_gateway() {
  // With DHCP on there is no fallback to the configured gateway: no valid lease gives 0.0.0.0.
  if (config.dhcp_enable == 0) return config.gateway.str();
  std::string router = lease_address("/tmp/eth0_dhcp_route");
  return router.empty() ? "0.0.0.0" : router;
}
