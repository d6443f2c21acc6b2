#!/usr/bin/env python3
"""Sends one command line to the media stand-in's control socket and prints the answer.

Usage: media_ctl.py <socket path> <command words...>   e.g.  media_ctl.py sock signal 0 off
"""
import socket
import sys


def main():
    if len(sys.argv) < 3:
        print("usage: media_ctl.py <socket> <command...>", file=sys.stderr)
        return 2
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(sys.argv[1])
        s.sendall((" ".join(sys.argv[2:]) + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(256)
            if not chunk:
                break
            answer += chunk
    print(answer.decode().strip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
