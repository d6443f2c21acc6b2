#!/usr/bin/env python3
"""Keeps one connection to the stand-in's control socket and forwards it the
command lines read from standard input, printing one answer line for each, so
that a shell script pays for one interpreter start only.

Usage: ctl_shell.py <socket path>   (waits up to 60 s for the socket to appear)
"""
import socket
import sys
import time


def connect(path):
    deadline = time.monotonic() + 60
    while True:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def main():
    s = connect(sys.argv[1])
    s.settimeout(10)
    pending = b""
    for line in sys.stdin:
        s.sendall(line.strip().encode() + b"\n")
        while b"\n" not in pending:
            chunk = s.recv(256)
            if not chunk:
                print("error: the control socket closed", flush=True)
                return 1
            pending += chunk
        answer, pending = pending.split(b"\n", 1)
        print(answer.decode(), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
