#!/usr/bin/env python3
"""Peer side of the upload and device search tests.

  rar OUT NAME=FILE|NAME:TEXT|NAME@MODE...   RAR 4 archive of stored entries
      (MODE in octal: a symlink's or device's Unix mode; the TEXT is the data)
  rar-spoil OUT KIND ...                     as rar, then: crc, truncate, encrypt
  search DEVICE                              prints the two replies' fields
  silent DEVICE                              0, 183 and 185 bytes: no answer
  set DEVICE IP MASK GW [wrong]              a set-address request from a search
"""
import socket
import struct
import sys
import zlib

PORT = 34462
FIELDS = ("command", "device_id", "tag", "ip", "mask", "gw", "new_ip", "new_mask", "new_gw", "http", "rtsp")


def block(rest):
    return struct.pack("<H", zlib.crc32(rest) & 0xFFFF) + rest


def rar(entries, spoil=None):
    out = b"Rar!\x1a\x07\x00" + block(struct.pack("<BHH", 0x73, 0, 13) + bytes(6))
    for name, data, mode in entries:
        folder = (mode & 0o170000) == 0o040000
        flags = 0x8000 | (0xE0 if folder else 0) | (0x04 if spoil == "encrypt" else 0)
        crc = zlib.crc32(data) ^ (1 if spoil == "crc" else 0)
        raw = name.encode()
        head = struct.pack("<BHHIIBIIBBHI", 0x74, flags, 32 + len(raw), len(data), len(data), 3, crc,
                           0x00210000, 29, 0x30, len(raw), mode) + raw
        out += block(head) + data
    out += block(struct.pack("<BHH", 0x7B, 0x4000, 7))
    return out[: len(out) // 2] if spoil == "truncate" else out


def parse_entries(specs):
    entries = []
    for spec in specs:
        if "=" in spec:
            name, path = spec.split("=", 1)
            entries.append((name, open(path, "rb").read(), 0o100644))
        elif "@" in spec:
            name, rest = spec.split("@", 1)
            mode, _, data = rest.partition(":")
            entries.append((name, data.encode(), int(mode, 8)))
        else:
            name, _, text = spec.partition(":")
            entries.append((name, text.encode(), 0o100644))
    return entries


def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("0.0.0.0", 40000))
    s.settimeout(3)
    return s


def search(device):
    s = udp()
    s.sendto(struct.pack("<I", 100) + bytes(180), (device, PORT))
    replies = []
    for _ in range(2):
        data, sender = s.recvfrom(4096)
        replies.append(data)
    for data in replies:
        if len(data) != 184 or any(data[50:]):
            print("bad record", len(data))
            return 1
        words = struct.unpack_from("<11I", data)
        print(" ".join("%s=%s" % (k, socket.inet_ntoa(struct.pack(">I", v)) if k in ("ip", "mask", "gw") else v)
                       for k, v in zip(FIELDS, words)), "mac=" + data[44:50].hex(":"))
    return 0 if replies[0] == replies[1] else 1


def silent(device):
    s = udp()
    s.settimeout(0.5)
    for size in (0, 183, 185):
        s.sendto(struct.pack("<I", 100) + bytes(size - 4) if size else b"", (device, PORT))
    try:
        s.recvfrom(4096)
        print("answered")
        return 1
    except socket.timeout:
        print("silent")
        return 0


def set_address(device, ip, mask, gw, wrong=None):
    s = udp()
    s.sendto(struct.pack("<I", 100) + bytes(180), (device, PORT))
    reply = bytearray(s.recvfrom(4096)[0])
    struct.pack_into("<I", reply, 0, 102)
    for offset, text in ((24, ip), (28, mask), (32, gw)):
        struct.pack_into("<I", reply, offset, struct.unpack(">I", socket.inet_aton(text))[0])
    if wrong:
        reply[49] ^= 1
    s.sendto(bytes(reply), (device, PORT))
    return 0


def main(argv):
    command = argv[1]
    if command == "rar":
        open(argv[2], "wb").write(rar(parse_entries(argv[3:])))
        return 0
    if command == "rar-spoil":
        open(argv[2], "wb").write(rar(parse_entries(argv[4:]), argv[3]))
        return 0
    if command == "search":
        return search(argv[2])
    if command == "silent":
        return silent(argv[2])
    if command == "set":
        return set_address(*argv[2:])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
