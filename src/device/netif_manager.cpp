/*
 * Caches the DHCP results of the 4G (usb0), Wi-Fi (wlan0) and wired (eth0) interfaces and turns
 * them into the resolver file, the default route and the wired address. Each interface has four
 * files, /tmp/<ifname>_dhcp_ip, _mask, _route and _dns. apply_leases rereads them through
 * dhcp_lease and dhcp_lease_file. Only on a change, or when force_ is set, does it rewrite
 * /etc/resolv.conf, replace the default route and call the registered receivers. The singleton's
 * lock_ guards the cached texts, the resolver text and the gateway, and readers get copies. The
 * free functions at the end reach the singleton for the rest of the program.
 */
#include "device/netif_manager.h"

#include "core/config.h"
#include "device/board_hooks.h"
#include "device/net_validate.h"
#include "device/network.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

namespace {

// Guards only the receiver list; apply_leases copies the list and calls the copies unlocked, so a
// receiver may register another receiver without deadlock.
std::mutex g_receivers_lock;
std::vector<std::function<void()>>& receivers() {
  // A function-local static is built on first use, so other files can add receivers during their
  // static initialisation.
  static std::vector<std::function<void()>> list;
  return list;
}

// An interface counts as up only when it exists and is enabled, with both settings nonzero.
bool g4_up() { return config.g4_dev_exist != 0 && config.g4_enable != 0; }
bool wifi_up() { return config.wifi_dev_exist != 0 && config.wifi_enable != 0; }

// An empty configured name falls back to the default, for example "usb0".
std::string interface_or(const config_text& name, const char* fallback) {
  std::string text = name.str();
  return text.empty() ? fallback : text;
}

// Only the lines that are IPv4 addresses, each with a line feed.
std::string address_lines(const std::string& raw) {
  std::string text;
  for (const auto& line : split_lines(raw)) {
    if (is_valid_ipv4(line)) text += line + "\n";
  }
  return text;
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A zero or failed write ends with false and is not retried; a short write resumes after the
    // last byte written.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A CR before LF is dropped and empty lines are skipped, so "a\r\n\r\nb" gives {"a", "b"}.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string read_system_file(const std::string& system_path, size_t limit) {
  int fd = platform::open_path(system_path, O_RDONLY);
  if (fd < 0) return "";
  std::string text;
  char chunk[4096];
  ssize_t n;
  while (text.size() < limit && (n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  // The loop stops once limit is reached, but the last chunk can overshoot by up to 4095 bytes, so
  // the text is trimmed.
  if (text.size() > limit) text.resize(limit);
  return text;
}

bool replace_system_file(const std::string& system_path, const std::string& text) {
  // The temporary file sits beside the target, so rename replaces the target in one step and
  // readers see either the old file or the new one.
  const std::string target = platform::map_path(system_path);
  const std::string temporary = target + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  // close is checked as well as the writes; on any failure the temporary file is removed.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), target.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

bool dhcp_lease_file::refresh() {
  int fd = platform::open_path(path, O_RDONLY);
  // A missing file empties the cache and reports no change.
  if (fd < 0) {
    text.clear();
    return false;
  }
  ::close(fd);
  // At most 4096 bytes are read and only IPv4 lines are kept, so the cache is an LF-terminated
  // address list, compared whole with the previous one.
  std::string now = address_lines(read_system_file(path, 4096));
  if (now == text) return false;
  text = now;
  return true;
}

std::string dhcp_lease_file::first() const {
  size_t end = text.find('\n');
  // With no line feed, substr takes everything, and an empty cache gives "".
  return text.substr(0, end);
}

dhcp_lease::dhcp_lease(const std::string& name) : ifname(name) {
  const std::string base = "/tmp/" + name + "_dhcp_";
  ip.path = base + "ip";
  mask.path = base + "mask";
  route.path = base + "route";
  dns.path = base + "dns";
}

bool dhcp_lease::apply(std::mutex& lock) {
  std::string address, netmask;
  bool address_changed = false, changed = false;
  {
    std::lock_guard<std::mutex> hold(lock);
    // Every refresh is called before any ||, so all four files are reread even after one reports a
    // change; address_changed covers ip and mask, while changed covers all four.
    address_changed = ip.refresh();
    address_changed = mask.refresh() || address_changed;
    changed = route.refresh() || address_changed;
    changed = dns.refresh() || changed;
    address = ip.first();
    netmask = mask.first();
  }
  // ifconfig runs outside the lock, only when ip or mask changed and both have an address; a route
  // or dns change alone returns true without running it.
  if (address_changed && !address.empty() && !netmask.empty()) {
    run_network_command({"ifconfig", ifname, address, "netmask", netmask});
    // Only the wired interface's address goes to the board hook.
    if (ifname == "eth0") board_show_ip(address.c_str());
  }
  return changed;
}

// Each argument is an LF-terminated address list; the 4G router joins the DNS list only in orders
// 2 and 3, and any order other than 1 to 3 gives 4G, Wi-Fi, then wired.
std::string order_dns_text(unsigned order, const std::string& wired, const std::string& g4_dns,
                           const std::string& g4_router, const std::string& wifi) {
  switch (order) {
    case 1: return wired + g4_dns + wifi;
    case 2: return g4_dns + g4_router + wifi + wired;
    case 3: return wired + g4_dns + g4_router + wifi;
    default: return g4_dns + wifi + wired;
  }
}

netif_manager::netif_manager() = default;

netif_manager& netif_manager::instance() {
  static netif_manager manager;
  return manager;
}

void netif_manager::apply_leases() {
  bool changed = false;
  // A lease is reread only while its interface is up; a down interface keeps its last cached text.
  if (g4_up()) changed = usb0_.apply(lock_);
  if (wifi_up() && wlan0_.apply(lock_)) changed = true;
  bool wired = config.dhcp_enable != 0 && eth0_.apply(lock_);
  // force_.exchange(false) tests and clears a pending request, but it is evaluated only when the
  // wired lease did not change; with nothing changed and no request, the DNS, the route and the
  // receivers are left alone.
  if (!wired && !force_.exchange(false) && !changed) return;
  // A wired change skips the exchange above, so the pending request is cleared here instead.
  if (wired) force_ = false;
  write_dns();
  apply_default_route();
  // The Wi-Fi client's subnet route on "wlan0" is set here.
  // stop_discover (WS-Discovery) runs here, through a receiver installed at start-up.
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard<std::mutex> hold(g_receivers_lock);
    calls = receivers();
  }
  for (auto& call : calls) call();
}

std::string netif_manager::cached(const dhcp_lease& lease, dhcp_lease_file dhcp_lease::*file) const {
  std::lock_guard<std::mutex> hold(lock_);
  // The pointer to member picks one of the four files, for example &dhcp_lease::dns.
  return (lease.*file).text;
}

std::string netif_manager::usb0_text(dhcp_lease_file dhcp_lease::*file) const { return cached(usb0_, file); }
std::string netif_manager::wlan0_text(dhcp_lease_file dhcp_lease::*file) const { return cached(wlan0_, file); }
std::string netif_manager::eth0_text(dhcp_lease_file dhcp_lease::*file) const { return cached(eth0_, file); }

std::string netif_manager::resolver_text() const {
  std::lock_guard<std::mutex> hold(lock_);
  return resolver_text_;
}

std::string netif_manager::default_gateway() const {
  std::lock_guard<std::mutex> hold(lock_);
  return gateway_;
}

void netif_manager::set_default_gateway(const std::string& gateway) {
  std::lock_guard<std::mutex> hold(lock_);
  gateway_ = gateway;
}

std::string netif_manager::build_dns_text() const {
  // Without DHCP, the wired part is the two static DNS settings; an empty one becomes a bare line
  // feed, which split_lines drops.
  std::string wired = config.dhcp_enable != 0 ? eth0_text(&dhcp_lease::dns)
                                              : config.dns0.str() + "\n" + config.dns1.str() + "\n";
  std::string g4_dns = g4_up() ? usb0_text(&dhcp_lease::dns) : "";
  std::string g4_router = g4_up() ? usb0_text(&dhcp_lease::route) : "";
  std::string wifi = wifi_up() ? wlan0_text(&dhcp_lease::dns) : "";
  return order_dns_text(config.g4_dns_order, wired, g4_dns, g4_router, wifi);
}

void netif_manager::write_dns() {
  // The text is built before lock_ is taken, because the *_text helpers lock lock_ themselves and
  // std::mutex is not recursive.
  std::string text = build_dns_text();
  {
    std::lock_guard<std::mutex> hold(lock_);
    resolver_text_ = text;
  }
  write_resolv_conf(split_lines(text));
}

void netif_manager::route_through(const std::string& gateway, const std::string& ifname) {
  // The default routes of eth0, usb0 and wlan0 are all deleted first; gateway_ is updated only
  // when adding the new route succeeds.
  delete_default_routes();
  if (add_default_route(gateway, ifname) < 0) return;
  set_default_gateway(gateway);
}

// First match wins: 4G, the joined Wi-Fi entry, then the wired interface.
void netif_manager::apply_default_route() {
  // A temporary dhcp_lease_file wraps the cached text only to take its first line.
  std::string g4_router = g4_up() ? dhcp_lease_file{"", usb0_text(&dhcp_lease::route)}.first() : "";
  if (!g4_router.empty()) return route_through(g4_router, interface_or(config.g4_ifname, "usb0"));
  // Used only in client mode, and only with index 0 to 2 to pick a config.ap entry.
  if (wifi_up() && config.wifi_ap_mode == 0 && config.wifi_network_index < 3) {
    const wifi_network& joined = config.ap[config.wifi_network_index];
    std::string router = joined.dhcp_enable != 0 ? dhcp_lease_file{"", wlan0_text(&dhcp_lease::route)}.first()
                                                 : joined.gateway.str();
    if (!router.empty() && router != "0.0.0.0") return route_through(router, interface_or(config.wifi_ifname, "wlan0"));
  }
  if (config.dhcp_enable == 0) {
    std::string gateway = config.gateway.str();
    if (gateway != "0.0.0.0") route_through(gateway, "eth0");
    return;
  }
  std::string router = dhcp_lease_file{"", eth0_text(&dhcp_lease::route)}.first();
  // Without a route lease, the existing routes are kept.
  if (!router.empty()) route_through(router, "eth0");
}

void netif_manager::reset() {
  std::lock_guard<std::mutex> hold(lock_);
  // Every cached lease text is cleared under lock_; the files in /tmp are not touched.
  for (dhcp_lease* lease : {&usb0_, &wlan0_, &eth0_}) {
    for (dhcp_lease_file* file : {&lease->ip, &lease->mask, &lease->route, &lease->dns}) file->text.clear();
  }
  resolver_text_.clear();
  gateway_.clear();
  force_ = false;
}

void apply_network_leases() { netif_manager::instance().apply_leases(); }

void request_network_apply() { netif_manager::instance().request_apply(); }

std::string get_default_gateway() { return netif_manager::instance().default_gateway(); }

// Reads the cache, not the file, so it is "" until apply_leases has run with 4G up.
std::string get_4g_ip() { return dhcp_lease_file{"", netif_manager::instance().usb0_text(&dhcp_lease::ip)}.first(); }

std::string get_4g_gateway() {
  return dhcp_lease_file{"", netif_manager::instance().usb0_text(&dhcp_lease::route)}.first();
}

std::string get_wifi_address() {
  if (!wifi_up() || config.wifi_network_index >= 3) return "0.0.0.0";
  const wifi_network& joined = config.ap[config.wifi_network_index];
  // A static network returns its configured address; a DHCP network returns the first cached lease
  // line.
  if (joined.dhcp_enable == 0) return joined.ip.str();
  return dhcp_lease_file{"", netif_manager::instance().wlan0_text(&dhcp_lease::ip)}.first();
}

std::string get_wifi_ip() { return get_wifi_address(); }

void delete_default_routes() {
  // The command results are ignored, so an interface without a default route does not stop the
  // others.
  for (const char* ifname : {"eth0", "usb0", "wlan0"})
    run_network_command({"route", "del", "default", "gw", "0.0.0.0", "dev", ifname});
}

bool write_resolv_conf(const std::vector<std::string>& list) {
  std::string text;
  for (const auto& entry : list) {
    // Empty entries and non-IPv4 entries are skipped, the latter with a message; an empty list
    // still writes an empty file.
    if (entry.empty()) continue;
    if (!is_valid_ipv4(entry)) {
      printf("resolver: skipped \"%s\", not an IPv4 address\n", entry.c_str());
      continue;
    }
    text += "nameserver " + entry + "\n";
  }
  printf("%s", text.c_str());
  if (replace_system_file("/etc/resolv.conf", text)) return true;
  printf("cannot write /etc/resolv.conf\n");
  return false;
}

void add_network_apply_receiver(std::function<void()> receiver) {
  std::lock_guard<std::mutex> hold(g_receivers_lock);
  receivers().push_back(std::move(receiver));
}

int run_network_command(const std::vector<std::string>& argv) {
  // Each command is printed as a journal line before platform::run_argv runs it, and its result is
  // passed back to the caller.
  printf("%s\n", platform::argv_journal_line(argv).c_str());
  return platform::run_argv(argv);
}
