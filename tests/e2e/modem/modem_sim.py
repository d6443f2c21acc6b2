#!/usr/bin/env python3
"""A 4G modem on two pseudo-terminals: the command port (ttyUSB0) and the APN
port (ttyUSB2). Writes every byte it receives to <log>.<port> and answers as
the modem does. The first connection-state query answers 0 (down), later ones 1."""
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
    state_queries = 0
    open(f"{log}.ready", "w").close()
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
                    reply = b"\r\nOK\r\n"
                elif line == b"AT^HCSQ?":
                    reply = b'\r\n^HCSQ: "LTE",45,60,120,20\r\n\r\nOK\r\n'
                elif line == b"AT^NDISSTATQRY?":
                    state = 0 if state_queries == 0 else 1
                    state_queries += 1
                    reply = b'\r\n^NDISSTATQRY: %d,,,"IPV4"\r\n\r\nOK\r\n' % state
                if reply:
                    os.write(master, reply)


if __name__ == "__main__":
    main()
