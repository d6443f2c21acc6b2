// The DHCP lease caches of "usb0", "wlan0" and "eth0", the resolver text and the
// default gateway chosen last, behind the functions of device/network.h.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// One lease file "/tmp/<if>_dhcp_<what>": its lines that are IPv4 addresses,
// each ending in a line feed (other lines are outside input and dropped).
struct dhcp_lease_file {
  std::string path;
  std::string text;

  // Reads the file; true when its text differs from the cached one, which then
  // takes it. A missing file clears the cache without counting as a change.
  bool refresh();
  // The first address, "" when there is none.
  std::string first() const;
};

// The four files the DHCP client's script writes for one interface.
struct dhcp_lease {
  std::string ifname;
  dhcp_lease_file ip, mask, route, dns;

  explicit dhcp_lease(const std::string& name);
  // Reads all four files every time (a rewrite within the same second must not
  // be missed); a changed address or mask is set on the interface. True when
  // any text changed.
  bool apply(std::mutex& lock);
};

// The resolver order of `g4_dns_order` over the wired (E), 4G DNS (G), 4G
// router (R) and Wi-Fi (W) texts: 1 E G W, 2 G R W E, 3 E G R W, else G W E.
std::string order_dns_text(unsigned order, const std::string& wired, const std::string& g4_dns,
                           const std::string& g4_router, const std::string& wifi);

class netif_manager {
 public:
  static netif_manager& instance();

  // The five-second step.
  void apply_leases();
  void request_apply() { force_ = true; }

  std::string default_gateway() const;
  void set_default_gateway(const std::string& gateway);
  // Cached lease texts (every line with its line feed).
  std::string usb0_text(dhcp_lease_file dhcp_lease::*file) const;
  std::string wlan0_text(dhcp_lease_file dhcp_lease::*file) const;
  std::string eth0_text(dhcp_lease_file dhcp_lease::*file) const;
  std::string resolver_text() const;

  // The resolver text from the settings and the caches.
  std::string build_dns_text() const;
  void write_dns();
  void apply_default_route();

  // Tests: forgets every cache, the gateway and the force flag.
  void reset();

 private:
  netif_manager();
  std::string cached(const dhcp_lease& lease, dhcp_lease_file dhcp_lease::*file) const;
  void route_through(const std::string& gateway, const std::string& ifname);

  mutable std::mutex lock_;
  dhcp_lease usb0_{"usb0"};
  dhcp_lease wlan0_{"wlan0"};
  dhcp_lease eth0_{"eth0"};
  std::string resolver_text_;
  std::string gateway_;
  std::atomic<bool> force_{false};
};

// Splits at LF (dropping a CR before it), without empty lines.
std::vector<std::string> split_lines(const std::string& text);
// The file's whole text through the path mapper; "" when missing.
std::string read_system_file(const std::string& system_path, size_t limit = 65536);
// Writes a system file through a temporary file and a rename, so readers see
// the old or the new text, never a part. False when it cannot be written.
bool replace_system_file(const std::string& system_path, const std::string& text);
