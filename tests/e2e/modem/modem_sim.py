#!/usr/bin/env python3
"""A 4G modem on two pseudo-terminals: the command port (ttyUSB0) and the APN
port (ttyUSB2). Writes every byte it receives to <log>.<port> and answers as
the modem does. The first connection-state query after the first dial answers
0 (the link dropped once); every other one answers 1, also those that come
before the daemon has opened its reading port and dialled."""
import os
import pty
import select
import sys
import tty


def main():
    usb0_link, usb2_link, log = sys.argv[1], sys.argv[2], sys.argv[3]
    ports = {}
    for name, link in (("usb0", usb0_link), ("usb2", usb2_link)):
        master, slave = pty.openpty()
        tty.setraw(master)
        path = os.ttyname(slave)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(path, link)
        ports[master] = {"name": name, "slave": slave, "line": b"", "log": open(f"{log}.{name}", "ab", 0)}
    dials = 0
    drop_reported = False
    with open(f"{log}.ready", "w") as ready:
        ready.write("ready\n")
    while True:
        ready, _, _ = select.select(list(ports), [], [], 1.0)
        for master in ready:
            port = ports[master]
            try:
                data = os.read(master, 4096)
            except OSError:
                continue
            port["log"].write(data)
            port["line"] += data
            while b"\n" in port["line"]:
                line, port["line"] = port["line"].split(b"\n", 1)
                line = line.strip()
                reply = b""
                if line == b"AT+GSN":
                    reply = b"AT+GSN\r\r\n866123456789012\r\n\r\nOK\r\n"
                elif line.startswith(b"AT+CGDCONT="):
                    reply = b"\r\nOK\r\n"
                elif line.startswith(b"AT^NDISDUP="):
                    dials += 1
                    reply = b"\r\nOK\r\n"
                elif line == b"AT^HCSQ?":
                    reply = b'\r\n^HCSQ: "LTE",45,60,120,20\r\n\r\nOK\r\n'
                elif line == b"AT^NDISSTATQRY?":
                    state = 1
                    if dials > 0 and not drop_reported:
                        state, drop_reported = 0, True
                    reply = b'\r\n^NDISSTATQRY: %d,,,"IPV4"\r\n\r\nOK\r\n' % state
                if reply:
                    os.write(master, reply)


if __name__ == "__main__":
    main()
