// Input-format reports of the HDMI receivers. On the board the receiver driver
// multicasts them from the kernel on a netlink socket of protocol 21 (group
// mask 16); on a PC the media SDK stand-in writes the same datagrams (netlink
// header, then seven 32-bit words) into a private socket pair.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

constexpr size_t hdmi_report_word_count = 7;
constexpr size_t hdmi_report_size = NLMSG_HDRLEN + hdmi_report_word_count * 4;

// The socket the reports arrive on; -1 when it cannot be created.
int hdmi_report_open();
// Joins the receivers' multicast group; 0, or -1 when the bind fails.
int hdmi_report_bind(int fd);
// Takes one datagram without waiting. Returns its full length (larger than
// `size` when it was cut), 0 for a datagram from anyone but the receiver
// driver (dropped), or -1 with errno (EAGAIN when none is waiting).
ssize_t hdmi_report_receive(int fd, void* buffer, size_t size);

// Only the kernel (port id 0) speaks for the receiver driver.
bool hdmi_report_sender_ok(const sockaddr_nl& from, socklen_t length);

// The datagram of one report: a netlink header whose length covers the words.
std::vector<uint8_t> make_hdmi_report(const uint32_t words[hdmi_report_word_count]);

// The stand-in's side, PC build only: sends to the monitor's socket when one is
// open. False when there is none or the datagram did not go out.
bool send_hdmi_datagram(const void* bytes, size_t length);
bool send_hdmi_report(const uint32_t words[hdmi_report_word_count]);

}  // namespace platform
