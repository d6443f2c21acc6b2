#!/usr/bin/env python3
"""Peer side of the upload and device search tests.

  fixtures DIR                               the test's files (see fixtures())
  search DEVICE                              prints the two replies' fields
  silent DEVICE                              0, 183 and 185 bytes: no answer
  set DEVICE IP MASK GW [wrong]              a set-address request from a search
"""
import os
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


def bmp(width, height):
    row = (width * 3 + 3) // 4 * 4
    pixels = bytes([0x20, 0x40, 0xC0]) * width + bytes(row - width * 3)
    header = b"BM" + struct.pack("<IHHI", 54 + row * height, 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, row * height, 2835, 2835, 0, 0)
    return header + info + pixels * height


def png(width, height, noise):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + noise[y * width * 3:(y + 1) * width * 3] for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def fixtures(folder):
    """Logos, a 20 MB file, the firmware archive and the bad ones."""
    def put(name, data):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
    reg = 0o100644
    put("ok.bmp", bmp(800, 600))
    put("big.bmp", bmp(1000, 600))
    put("logo.png", png(182, 182, os.urandom(182 * 182 * 3)))
    put("huge.png", os.urandom(2000000))
    put("load", os.urandom(20000000))
    tool = os.urandom(800000)
    put("tool", tool)
    script = ("uk.txt", b"echo upgraded\n", reg)
    put("fw.rar", rar([script, ("tool", tool, reg), ("lib", b"", 0o040755), ("lib/x.so", b"so", reg)]))
    bad = [
        rar([script, ("../evil", b"x", reg)]),
        rar([script, ("/abs", b"x", reg)]),
        rar([script, ("link", b"/etc", 0o120777)]),
        rar([script, ("dev", b"", 0o020644)]),
        rar([script], "crc"),
        rar([script, ("tool", tool, reg)], "truncate"),
        rar([script], "encrypt"),
        rar([("readme", b"x", reg)]),
        rar([script] + [("f%d" % i, b"x", reg) for i in range(513)]),
    ]
    for number, data in enumerate(bad, 1):
        put("b%d.rar" % number, data)
    return 0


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
    s.settimeout(0.3)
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
    if command == "fixtures":
        return fixtures(argv[2])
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
