// Network settings of the global config set for one test and restored after it.
#pragma once

#include <gtest/gtest.h>

#include "core/config.h"
#include "device/netif_manager.h"
#include "sandbox.h"

class network_settings : public testing::Test {
 protected:
  void SetUp() override {
    // This list and texts[] in TearDown are paired by index. A field added to one must be added to
    // the other in the same position.
    saved_text_ = {config.ip, config.netmask, config.gateway, config.additional_ip, config.additional_mask,
                   config.dns0, config.dns1, config.hostname, config.mac, config.ntp_server,
                   config.g4_ifname, config.wifi_ifname, config.ap[0].gateway, config.ap[0].ip};
    saved_numbers_ = {config.dhcp_enable, config.additional_enable, config.g4_enable, config.g4_dev_exist,
                      config.g4_dns_order, config.wifi_enable, config.wifi_dev_exist, config.wifi_ap_mode,
                      config.wifi_network_index, config.ap[0].dhcp_enable, config.ntp_enable};
    // time_zone is kept apart because it is int32_t and does not fit the uint32_t list.
    saved_zone_ = config.time_zone;
    config.ip = "192.0.2.10";
    config.netmask = "255.255.255.0";
    config.gateway = "192.0.2.1";
    config.additional_enable = 0;
    config.dns0 = "8.8.8.8";
    config.dns1 = "192.168.1.1";
    config.hostname = "Encoder_12";
    config.mac = "00:00:00:00:00:00";
    config.dhcp_enable = 0;
    config.g4_enable = config.g4_dev_exist = config.g4_dns_order = 0;
    config.wifi_enable = config.wifi_dev_exist = config.wifi_ap_mode = config.wifi_network_index = 0;
    config.g4_ifname = "usb0";
    config.wifi_ifname = "wlan0";
    // Lease files are named /tmp/<ifname>_dhcp_<what>, for example /tmp/eth0_dhcp_ip. Removing all
    // twelve keeps an earlier test's lease from being applied in this one.
    for (const char* name : {"usb0", "wlan0", "eth0"})
      for (const char* what : {"ip", "mask", "route", "dns"})
        sandbox::remove(std::string("/tmp/") + name + "_dhcp_" + what);
    // Resets the manager singleton so that a default gateway or other state from an earlier test
    // does not carry over.
    netif_manager::instance().reset();
    sandbox::script({});
    // After this, the journal holds only the commands run by this test.
    sandbox::clear_journal();
  }

  void TearDown() override {
    config_text* texts[] = {&config.ip, &config.netmask, &config.gateway, &config.additional_ip,
                            &config.additional_mask, &config.dns0, &config.dns1, &config.hostname, &config.mac,
                            &config.ntp_server, &config.g4_ifname, &config.wifi_ifname, &config.ap[0].gateway,
                            &config.ap[0].ip};
    // Restores through the pointer array in the same order as saved_text_ in SetUp.
    for (size_t i = 0; i < saved_text_.size(); ++i) *texts[i] = saved_text_[i];
    uint32_t* numbers[] = {&config.dhcp_enable, &config.additional_enable, &config.g4_enable,
                           &config.g4_dev_exist, &config.g4_dns_order, &config.wifi_enable,
                           &config.wifi_dev_exist, &config.wifi_ap_mode, &config.wifi_network_index,
                           &config.ap[0].dhcp_enable, &config.ntp_enable};
    for (size_t i = 0; i < saved_numbers_.size(); ++i) *numbers[i] = saved_numbers_[i];
    config.time_zone = saved_zone_;
    // The journal and lease files are left as they are; the next SetUp clears them.
    netif_manager::instance().reset();
    sandbox::script({});
  }

  // Writes the file a DHCP client would leave, under the same naming that SetUp removes.
  static void lease(const std::string& ifname, const std::string& what, const std::string& text) {
    sandbox::write("/tmp/" + ifname + "_dhcp_" + what, text);
  }

 private:
  std::vector<std::string> saved_text_;
  std::vector<uint32_t> saved_numbers_;
  int32_t saved_zone_ = 0;
};
