#!/usr/bin/env python3
"""Holds many idle TCP connections from one source address and reports how the
server ends them: idle_flood.py <source> <host> <count per port> <seconds> <port>...
Prints "held N" once every connection is up (or failed), then
"closed N of M" when the server has closed them all or the seconds are over."""
import errno
import resource
import select
import socket
import sys
import time


def open_all(source, host, ports):
    socks = []
    for port in ports:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((source, 0))
        s.setblocking(False)
        err = s.connect_ex((host, port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            continue
        socks.append(s)
    # Wait for the handshakes (a full accept queue drops some SYNs for a second or more).
    deadline = time.time() + 10
    poller = select.poll()
    for s in socks:
        poller.register(s, select.POLLOUT)
    pending = len(socks)
    while pending and time.time() < deadline:
        for fd, _ in poller.poll(500):
            poller.unregister(fd)
            pending -= 1
    return socks


def main():
    source, host, count, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    ports = [int(p) for p in sys.argv[5:]]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    socks = []
    # In steps no larger than the listen backlog: a connection that overflows the
    # server's accept queue looks open here but never reaches the server.
    wanted = [p for p in ports for _ in range(count)]
    for at in range(0, len(wanted), 100):
        socks += open_all(source, host, wanted[at:at + 100])
    print("held %d" % len(socks), flush=True)
    poller = select.poll()
    live = {}
    for s in socks:
        poller.register(s, select.POLLIN | select.POLLERR | select.POLLHUP)
        live[s.fileno()] = s
    closed = 0
    end = time.time() + seconds
    while live and time.time() < end:
        for fd, _ in poller.poll(200):
            s = live.pop(fd, None)
            if s is None:
                continue
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data:  # the server said something: still open
                live[fd] = s
                continue
            poller.unregister(fd)
            s.close()
            closed += 1
    print("closed %d of %d" % (closed, len(socks)), flush=True)
    for s in live.values():
        s.close()


if __name__ == "__main__":
    main()
