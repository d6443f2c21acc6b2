/*
 * Tests the network layer through the sandbox: validation of values, gateway and time-zone text,
 * start-up commands, application of DHCP lease files, resolver ordering, default-route choice and
 * stopping the DHCP client. Most tests use the network_settings fixture. They compare
 * sandbox::journal(), the commands run in order, against expected lines and read /etc/resolv.conf
 * back from the sandbox. A value that fails validation drops its command rather than being passed
 * to the shell, and several rows check exactly that with shell characters.
 */
#include <gtest/gtest.h>

#include "device/net_validate.h"
#include "device/netif_address.h"
#include "device/network.h"
#include "network_fixture.h"
#include "platform/platform.h"

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

// posix_spawn in start_named passes this environment to the spawned process.
extern char** environ;

using lines = std::vector<std::string>;

// Each row states which of the three validators accept the text. "1.2.3" and "00-11-22-aa-bb-cc"
// are not addresses, but they pass as host names.
TEST(NetValidate, OnlyWellFormedValuesPass) {
  struct row {
    const char* text;
    bool ipv4, mac, hostname;
  } rows[] = {
      {"192.0.2.10", true, false, true},
      {"255.255.255.0", true, false, true},
      {"1.2.3", false, false, true},
      {"1.2.3.256", false, false, true},
      {" 1.2.3.4", false, false, false},
      {"1.2.3.4;reboot", false, false, false},
      {"", false, false, false},
      {"00:11:22:aa:BB:cc", false, true, false},
      {"00:11:22:aa:BB", false, false, false},
      {"00-11-22-aa-bb-cc", false, false, true},
      {"00:11:22:aa:bb:cg", false, false, false},
      {"Encoder_12", false, false, true},
      {"pool.ntp.org", false, false, true},
      {"a..b", false, false, false},
      {"-x", false, false, false},
      {"a-", false, false, false},
      {"host name", false, false, false},
      {"$(reboot)", false, false, false},
      {"a.b.", false, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_valid_ipv4(r.text), r.ipv4) << r.text;
    EXPECT_EQ(is_valid_mac(r.text), r.mac) << r.text;
    EXPECT_EQ(is_valid_hostname(r.text), r.hostname) << r.text;
  }
  // Two 63-character labels, 127 characters in total, pass. One 64-character label fails, and
  // adding ".c" to reach 129 characters fails too.
  EXPECT_TRUE(is_valid_hostname(std::string(63, 'a') + "." + std::string(63, 'b')));
  EXPECT_FALSE(is_valid_hostname(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_hostname(std::string(63, 'a') + "." + std::string(63, 'b') + ".c"));
  EXPECT_TRUE(is_valid_ntp_server("10.0.0.1"));
}

TEST(NetAddress, GatewayAndZoneTexts) {
  in_addr address{};
  inet_pton(AF_INET, "192.168.1.20", &address);
  EXPECT_EQ(derive_gateway(address.s_addr), "192.168.1.1");
  // s_addr from inet_pton is in network order, and this formatter reads its lowest byte as the
  // first octet.
  EXPECT_EQ(format_ipv4_low_first(address.s_addr), "192.168.1.20");
  EXPECT_EQ(guess_gateway("no-such-if0"), "0.0.0.0");
  // The sign is reversed as in POSIX TZ strings: eight hours east of UTC becomes "ABC-8".
  EXPECT_EQ(format_tz(8), "ABC-8\n");
  EXPECT_EQ(format_tz(-5), "ABC5\n");
  EXPECT_EQ(format_tz(0), "ABC0\n");
  EXPECT_EQ(resolve_host("127.0.0.1"), "127.0.0.1");
}

using NetworkStartUp = network_settings;

TEST_F(NetworkStartUp, StaticAddressRouteAndResolverFile) {
  init_network();
  EXPECT_EQ(sandbox::journal(), (lines{"ifconfig eth0 192.0.2.10 netmask 255.255.255.0",
                                       "route del default gw 0.0.0.0 dev eth0",
                                       "route add default gw 192.0.2.1 dev eth0"}));
  EXPECT_EQ(sandbox::read("/etc/resolv.conf"), "nameserver 8.8.8.8\nnameserver 192.168.1.1\n");
  EXPECT_EQ(get_default_gateway(), "192.0.2.1");
  EXPECT_EQ(get_eth0_ip(), "192.0.2.10");
  EXPECT_EQ(get_eth0_gateway(), "192.0.2.1");
}

// The hostname option is added only when the name passes is_valid_hostname. "a b;reboot" fails the
// check, so the client starts without the option.
TEST_F(NetworkStartUp, DhcpClientCarriesAValidHostNameOnly) {
  config.dhcp_enable = 1;
  struct row {
    const char* hostname;
    const char* line;
  } rows[] = {
      {"Encoder_12", "udhcpc -i eth0 -s /tmp/udhcpc.script -p /tmp/pid_eth0 -x hostname:Encoder_12 &"},
      {"a b;reboot", "udhcpc -i eth0 -s /tmp/udhcpc.script -p /tmp/pid_eth0 &"},
  };
  for (const auto& r : rows) {
    sandbox::clear_journal();
    config.hostname = r.hostname;
    init_network();
    ASSERT_FALSE(sandbox::journal().empty());
    // The udhcpc launch is the last command that init_network runs with DHCP on.
    EXPECT_EQ(sandbox::journal().back(), r.line);
  }
}

// Each invalid value removes only its own command. With no valid address there is no ifconfig, and
// with a bad MAC there is no down/hw ether/up sequence. The alias, dns1 and hostname are dropped
// too. Only the route delete runs, so no default gateway is recorded and get_default_gateway
// returns "".
TEST_F(NetworkStartUp, InvalidSettingsSkipTheirCommands) {
  config.ip = "192.0.2.10;reboot";
  config.gateway = "1.2.3.4 -net";
  config.additional_enable = 1;
  config.additional_ip = "$(halt)";
  config.additional_mask = "255.255.255.0";
  config.mac = "aa:bb";
  config.dns0 = "8.8.8.8";
  config.dns1 = "`x`";
  apply_eth_config("no-such-if0");
  write_static_resolv_conf(config.dns0.str(), config.dns1.str());
  config.dhcp_enable = 1;
  config.hostname = "x y";
  start_udhcpc("no-such-if0");
  EXPECT_EQ(sandbox::journal(), (lines{"route del default gw 0.0.0.0 dev no-such-if0",
                                       "udhcpc -i no-such-if0 -s /tmp/udhcpc.script -p /tmp/pid_no-such-if0 &"}));
  EXPECT_EQ(sandbox::read("/etc/resolv.conf"), "nameserver 8.8.8.8\n");
  EXPECT_EQ(get_default_gateway(), "");
}

// A MAC change takes the link down, sets the address and brings it back up before the address is
// set. The additional address goes on the alias "<if>:0".
TEST_F(NetworkStartUp, AdditionalAddressAndMacChange) {
  config.additional_enable = 1;
  config.additional_ip = "10.9.8.7";
  config.additional_mask = "255.0.0.0";
  config.mac = "02:00:00:00:00:01";
  apply_eth_config("no-such-if0");
  EXPECT_EQ(sandbox::journal(), (lines{"ifconfig no-such-if0 down", "ifconfig no-such-if0 hw ether 02:00:00:00:00:01",
                                       "ifconfig no-such-if0 up",
                                       "ifconfig no-such-if0 192.0.2.10 netmask 255.255.255.0",
                                       "ifconfig no-such-if0:0 10.9.8.7 netmask 255.0.0.0",
                                       "route del default gw 0.0.0.0 dev no-such-if0",
                                       "route add default gw 192.0.2.1 dev no-such-if0"}));
}

TEST_F(NetworkStartUp, UnsetGatewayIsGuessedFromTheAddress) {
  config.gateway = "0.0.0.0";
  apply_eth_route("lo");
  EXPECT_EQ(config.gateway.str(), "127.0.0.1");
  EXPECT_EQ(sandbox::journal().back(), "route add default gw 127.0.0.1 dev lo");
  sandbox::clear_journal();
  config.gateway = "0.0.0.0";
  apply_eth_route("no-such-if0");
  EXPECT_EQ(sandbox::journal(), (lines{"route del default gw 0.0.0.0 dev no-such-if0"}));
}

using NetworkLeases = network_settings;

// A fresh lease sets the address and then deletes the default route on all three interfaces before
// adding one via the lease router.
TEST_F(NetworkLeases, NewLeaseAppliesOnceAndEveryChangedFileCounts) {
  config.dhcp_enable = 1;
  lease("eth0", "ip", "10.1.2.3\n");
  lease("eth0", "mask", "255.255.0.0\n");
  lease("eth0", "route", "10.1.0.1\n");
  lease("eth0", "dns", "10.1.0.53\n");
  apply_network_leases();
  EXPECT_EQ(sandbox::journal(), (lines{"ifconfig eth0 10.1.2.3 netmask 255.255.0.0",
                                       "route del default gw 0.0.0.0 dev eth0", "route del default gw 0.0.0.0 dev usb0",
                                       "route del default gw 0.0.0.0 dev wlan0",
                                       "route add default gw 10.1.0.1 dev eth0"}));
  EXPECT_EQ(sandbox::read("/etc/resolv.conf"), "nameserver 10.1.0.53\n");
  EXPECT_EQ(get_eth0_ip(), "10.1.2.3");
  EXPECT_EQ(get_eth0_gateway(), "10.1.0.1");

  // The same texts rewritten: nothing to do.
  sandbox::clear_journal();
  lease("eth0", "ip", "10.1.2.3\n");
  lease("eth0", "dns", "10.1.0.53\n");
  apply_network_leases();
  // Rewriting files with unchanged contents triggers nothing.
  EXPECT_TRUE(sandbox::journal().empty());

  // Only the DNS server changes, within the same second: the resolver follows.
  lease("eth0", "dns", "10.1.0.54\n");
  apply_network_leases();
  EXPECT_EQ(sandbox::read("/etc/resolv.conf"), "nameserver 10.1.0.54\n");
  // Three route deletes plus the add. A DNS-only change does not rerun ifconfig.
  EXPECT_EQ(sandbox::journal().size(), 4u);  // the routes, no ifconfig
}

// Each lease line that is not an IPv4 address is dropped, and CR endings are stripped. The bad ip
// line leaves eth0 on its static address and runs no ifconfig. The route and dns files still give
// their valid second line.
TEST_F(NetworkLeases, LinesThatAreNotAddressesAreDropped) {
  config.dhcp_enable = 1;
  lease("eth0", "ip", "10.1.2.3;reboot\n");
  lease("eth0", "mask", "255.255.0.0\n");
  lease("eth0", "route", "-net 1.2.3.4\n10.1.0.1\r\n");
  lease("eth0", "dns", "evil`x`\n10.1.0.53\n\n");
  apply_network_leases();
  EXPECT_EQ(sandbox::journal().back(), "route add default gw 10.1.0.1 dev eth0");
  EXPECT_EQ(sandbox::journal().front(), "route del default gw 0.0.0.0 dev eth0");
  EXPECT_EQ(sandbox::read("/etc/resolv.conf"), "nameserver 10.1.0.53\n");
  EXPECT_EQ(get_eth0_ip(), "192.0.2.10");
}

// With static wired settings, leases apply nothing until request_network_apply forces one pass.
// The next call is idle again. An empty dns1 writes a single nameserver line.
TEST_F(NetworkLeases, StaticWiredStepsOnlyWhenForced) {
  apply_network_leases();
  EXPECT_TRUE(sandbox::journal().empty());
  config.dns1 = "";
  request_network_apply();
  apply_network_leases();
  EXPECT_EQ(sandbox::journal().back(), "route add default gw 192.0.2.1 dev eth0");
  EXPECT_EQ(sandbox::read("/etc/resolv.conf"), "nameserver 8.8.8.8\n");
  sandbox::clear_journal();
  apply_network_leases();
  EXPECT_TRUE(sandbox::journal().empty());
}

TEST(NetworkResolver, OrderOfTheFourSources) {
  struct row {
    unsigned order;
    const char* text;
  } rows[] = {{0, "G\nW\nE\n"}, {1, "E\nG\nW\n"}, {2, "G\nR\nW\nE\n"}, {3, "E\nG\nR\nW\n"}, {7, "G\nW\nE\n"}};
  // The arguments are E, G, R, W. Orders 0 and 1 leave out R, orders 2 and 3 put R right after G,
  // and an unknown order such as 7 behaves like 0.
  for (const auto& r : rows) EXPECT_EQ(order_dns_text(r.order, "E\n", "G\n", "R\n", "W\n"), r.text) << r.order;
  // Empty lines and CR characters are dropped.
  EXPECT_EQ(split_lines("a\r\n\nb\nc"), (std::vector<std::string>{"a", "b", "c"}));
}

// In order 2 the resolver gets the 4G DNS lines, then the 4G router, then Wi-Fi (empty here), then
// dns0. dns1 is empty.
TEST_F(NetworkLeases, FourGRouterIsANameServerAfterItsDnsInOrderTwo) {
  config.g4_dev_exist = config.g4_enable = 1;
  config.g4_dns_order = 2;
  config.dns1 = "";
  lease("usb0", "ip", "10.64.0.2\n");
  lease("usb0", "mask", "255.255.255.0\n");
  lease("usb0", "route", "10.64.0.1\n");
  lease("usb0", "dns", "10.64.0.53\n10.64.0.54\n");
  apply_network_leases();
  EXPECT_EQ(sandbox::read("/etc/resolv.conf"),
            "nameserver 10.64.0.53\nnameserver 10.64.0.54\nnameserver 10.64.0.1\nnameserver 8.8.8.8\n");
  EXPECT_EQ(sandbox::journal().front(), "ifconfig usb0 10.64.0.2 netmask 255.255.255.0");
  EXPECT_EQ(sandbox::journal().back(), "route add default gw 10.64.0.1 dev usb0");
  EXPECT_EQ(get_4g_ip(), "10.64.0.2");
  EXPECT_EQ(get_4g_gateway(), "10.64.0.1");
}

// The default route goes, in order, to 4G with a router lease, then Wi-Fi DHCP with a router
// lease, then Wi-Fi static with a nonzero gateway, then wired. Wired uses the static gateway, or
// the eth0 lease route under DHCP.
TEST_F(NetworkLeases, DefaultRouteChoiceFirstMatchWins) {
  struct row {
    const char* name;
    bool g4, g4_router, wifi, wifi_dhcp, wifi_router;
    const char* wifi_gateway;
    bool wired_dhcp;
    const char* expected;  // last journal line, "" when no route is added
    const char* gateway;
  } rows[] = {
      {"4G", true, true, true, true, true, "0.0.0.0", false, "route add default gw 10.64.0.1 dev usb0", "10.64.0.1"},
      {"4G without router", true, false, false, false, false, "0.0.0.0", false,
       "route add default gw 192.0.2.1 dev eth0", "192.0.2.1"},
      {"Wi-Fi DHCP", false, false, true, true, true, "0.0.0.0", false, "route add default gw 10.5.0.1 dev wlan0",
       "10.5.0.1"},
      {"Wi-Fi DHCP without router", false, false, true, true, false, "0.0.0.0", false,
       "route add default gw 192.0.2.1 dev eth0", "192.0.2.1"},
      {"Wi-Fi static", false, false, true, false, false, "10.6.0.1", false,
       "route add default gw 10.6.0.1 dev wlan0", "10.6.0.1"},
      {"Wi-Fi static without gateway", false, false, true, false, false, "0.0.0.0", false,
       "route add default gw 192.0.2.1 dev eth0", "192.0.2.1"},
      {"wired static", false, false, false, false, false, "0.0.0.0", false,
       "route add default gw 192.0.2.1 dev eth0", "192.0.2.1"},
      {"wired DHCP", false, false, false, false, false, "0.0.0.0", true, "route add default gw 10.1.0.1 dev eth0",
       "10.1.0.1"},
  };
  for (const auto& r : rows) {
    // The rows share one fixture, so each row resets the manager and lease files itself.
    netif_manager::instance().reset();
    for (const char* name : {"usb0", "wlan0", "eth0"})
      for (const char* what : {"ip", "mask", "route", "dns"})
        sandbox::remove(std::string("/tmp/") + name + "_dhcp_" + what);
    config.g4_dev_exist = config.g4_enable = r.g4 ? 1 : 0;
    if (r.g4_router) lease("usb0", "route", "10.64.0.1\n");
    config.wifi_dev_exist = config.wifi_enable = r.wifi ? 1 : 0;
    config.ap[0].dhcp_enable = r.wifi_dhcp ? 1 : 0;
    config.ap[0].gateway = r.wifi_gateway;
    if (r.wifi_router) lease("wlan0", "route", "10.5.0.1\n");
    config.dhcp_enable = r.wired_dhcp ? 1 : 0;
    // The eth0 route lease is always present, but only the wired-DHCP row uses it.
    lease("eth0", "route", "10.1.0.1\n");
    sandbox::clear_journal();
    request_network_apply();
    apply_network_leases();
    ASSERT_FALSE(sandbox::journal().empty()) << r.name;
    EXPECT_EQ(sandbox::journal().back(), r.expected) << r.name;
    EXPECT_EQ(get_default_gateway(), r.gateway) << r.name;
  }
}

// With Wi-Fi off the address is 0.0.0.0. A static entry gives ap[0].ip, and DHCP gives the lease
// address once leases are applied.
TEST_F(NetworkLeases, WifiAddressOfTheJoinedEntry) {
  EXPECT_EQ(get_wifi_address(), "0.0.0.0");
  config.wifi_dev_exist = config.wifi_enable = 1;
  config.ap[0].dhcp_enable = 0;
  config.ap[0].ip = "10.6.0.9";
  EXPECT_EQ(get_wifi_ip(), "10.6.0.9");
  config.ap[0].dhcp_enable = 1;
  lease("wlan0", "ip", "10.5.0.9\n");
  lease("wlan0", "mask", "255.255.0.0\n");
  apply_network_leases();
  EXPECT_EQ(get_wifi_address(), "10.5.0.9");
}

// Receivers run only when a pass actually applies something. calls is static so that the
// capture-less lambda can reach it.
TEST_F(NetworkLeases, ReceiversRunAfterAnAppliedStep) {
  static int calls = 0;
  add_network_apply_receiver([] { ++calls; });
  int before = calls;
  apply_network_leases();
  EXPECT_EQ(calls, before);
  request_network_apply();
  apply_network_leases();
  EXPECT_EQ(calls, before + 1);
}

namespace {

// A process whose argv[0] names it `name`: a symbolic link to sleep.
pid_t start_named(const std::string& name) {
  // The process runs through a link named `name`, so argv[0] carries that name. A leftover link is
  // removed first, because symlink fails on an existing path.
  std::string link = platform::sandbox_root() + "/" + name;
  unlink(link.c_str());
  if (symlink("/bin/sleep", link.c_str()) != 0) return -1;
  char* argv[] = {const_cast<char*>(link.c_str()), const_cast<char*>("30"), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, link.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// Reaps the killed process so that no zombie stays behind.
void end_process(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

// Only a pid that names a running udhcpc process is killed. Negative, zero, unparsable and init
// pids are refused, as are the test's own pid and another process. A trailing newline is accepted.
TEST_F(NetworkStartUp, OnlyARealDhcpClientIsKilled) {
  pid_t client = start_named("udhcpc");
  ASSERT_GT(client, 0);
  pid_t stranger = start_named("other");
  ASSERT_GT(stranger, 0);
  struct row {
    std::string pid_file;
    bool killed;
  } rows[] = {
      {"-1\n", false}, {"0\n", false}, {"junk", false}, {"1", false},
      {std::to_string(getpid()), false}, {std::to_string(stranger), false}, {std::to_string(client) + "\n", true},
  };
  for (const auto& r : rows) {
    sandbox::clear_journal();
    sandbox::write("/tmp/pid_eth0", r.pid_file);
    stop_udhcpc("eth0");
    lines expected;
    if (r.killed) expected.push_back("kill -9 " + std::to_string(client));
    EXPECT_EQ(sandbox::journal(), expected) << r.pid_file;
  }
  sandbox::remove("/tmp/pid_eth0");
  // A missing pid file reads as 0.
  EXPECT_EQ(read_udhcpc_pid("eth0"), 0);
  end_process(client);
  end_process(stranger);
}
