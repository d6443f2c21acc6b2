// The kernel's device events ("add@/devices/...", NUL, "ACTION=add", NUL, ...).
// On the board they arrive on a netlink socket of NETLINK_KOBJECT_UEVENT (group
// 1); on a PC a stand-in writes the same datagrams into a private socket pair,
// fed by the control socket's "uevent" command.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// The socket the events arrive on, bound and with its large receive buffer;
// -1 with a message when it cannot be created or bound.
int uevent_open();
// Takes one datagram, waiting at most timeout_ms. Returns its full length (larger
// than `size` when it was cut), 0 for a datagram from anyone but the kernel
// (dropped) or when none came in time, or -1 with errno (ENOBUFS: events were
// lost because the socket overflowed).
ssize_t uevent_receive(int fd, void* buffer, size_t size, int timeout_ms);

// Only the kernel (port id 0) sends device events.
bool uevent_sender_ok(const sockaddr_nl& from, socklen_t length);

// The datagram of one event: "<action>@<devpath>" and the variables, each
// followed by a zero byte (ACTION, DEVPATH, SUBSYSTEM=block, DEVNAME, SEQNUM
// first, then `extra`).
std::vector<char> make_uevent(const std::string& action, const std::string& devpath,
                              const std::vector<std::string>& extra);

// The stand-in's side, PC build only: sends to the monitor's socket when one is
// open; false when there is none or the datagram did not go out.
bool send_uevent_datagram(const void* bytes, size_t length);
// The next receive fails with ENOBUFS, as after the kernel dropped events.
bool overflow_uevents();

}  // namespace platform
