// The storage hot-plug thread over the PC's private event socket.
#include <gtest/gtest.h>

#include "device/usb_monitor.h"
#include "platform/uevents.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A datagram with only the action and device path, without extra fields.
std::vector<char> event(const std::string& action, const std::string& devpath) {
  return platform::make_uevent(action, devpath, {});
}

}  // namespace

// Only add and remove of a whole USB disk or of mmcblk0 or mmcblk1 under /devices/platform/soc
// count; partitions, change events, virtual devices and mmcblk2 give none.
TEST(UsbMonitor, OnlyWholeDiskEventsBelowTheSocCount) {
  struct row {
    std::string action, devpath;
    hotplug_kind kind;
  } rows[] = {
      {"add", "/devices/platform/soc/10030000.ehci/usb1/1-1/host0/block/sda", hotplug_kind::usb_added},
      {"remove", "/devices/platform/soc/10030000.ehci/usb1/1-1/host0/block/sda", hotplug_kind::usb_removed},
      {"add", "/devices/platform/soc/10100000.sdio/mmc_host/mmc0/mmc0:0001/block/mmcblk0", hotplug_kind::sd_added},
      {"remove", "/devices/platform/soc/10110000.sdio/mmc_host/mmc1/mmc1:0001/block/mmcblk1", hotplug_kind::sd_removed},
      {"add", "/devices/platform/soc/10030000.ehci/usb1/1-1/host0/block/sda/sda1", hotplug_kind::none},
      {"add", "/devices/platform/soc/10100000.sdio/mmc_host/mmc0/mmc0:0001/block/mmcblk0/mmcblk0p1", hotplug_kind::none},
      {"change", "/devices/platform/soc/10030000.ehci/usb1/1-1/host0/block/sda", hotplug_kind::none},
      {"add", "/devices/virtual/block/sda", hotplug_kind::none},
      {"add", "/devices/platform/soc/x/block/mmcblk2", hotplug_kind::none},
  };
  for (const auto& r : rows) {
    std::vector<char> datagram = event(r.action, r.devpath);
    EXPECT_EQ(usb_monitor::classify(datagram.data(), datagram.size()), r.kind) << r.action << "@" << r.devpath;
  }
  // Without a zero byte only the given length is read (the sanitizer sees any more).
  std::string header = "add@/devices/platform/soc/u/block/sda";
  std::vector<char> bare(header.begin(), header.end());
  EXPECT_EQ(usb_monitor::classify(bare.data(), bare.size()), hotplug_kind::usb_added);
  // One byte short, the path ends in "sd" and no longer names a disk.
  EXPECT_EQ(usb_monitor::classify(bare.data(), bare.size() - 1), hotplug_kind::none);
}

TEST(UsbMonitor, DeliversEventsDropsCutOnesAndReportsLostOnes) {
  std::mutex lock;
  std::vector<std::string> seen;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    seen.push_back(what);
  };
  // The first callback gets inserted and is_usb, noted as two digits, so "11" is a USB add and
  // "00" an SD removal; the second reports lost events.
  usb_monitor monitor({[&](int inserted, int is_usb) { note(std::to_string(inserted) + std::to_string(is_usb)); },
                       [&] { note("lost"); }});
  monitor.start();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<char> first = event("add", "/devices/platform/soc/u/block/sda");
  // Retried until the monitor's socket takes the datagram, within the 10 s deadline.
  while (!platform::send_uevent_datagram(first.data(), first.size()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<char> cut = event("remove", "/devices/platform/soc/u/block/sda");
  // The cut remove event must reach neither callback, so only the later SD event follows the
  // first.
  cut.resize(5000, 'x');  // longer than a message may be
  ASSERT_TRUE(platform::send_uevent_datagram(cut.data(), cut.size()));
  std::vector<char> sd = event("remove", "/devices/platform/soc/s/block/mmcblk1");
  ASSERT_TRUE(platform::send_uevent_datagram(sd.data(), sd.size()));
  // Overflowing the socket must produce the "lost" report after the two delivered events.
  ASSERT_TRUE(platform::overflow_uevents());
  const std::vector<std::string> expected = {"11", "00", "lost"};
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(lock);
      // The lock is released before sleeping so the monitor thread can keep noting.
      if (seen.size() >= expected.size() || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stopped before the comparison so no late callback changes seen meanwhile.
  monitor.stop();
  EXPECT_EQ(seen, expected);
}
