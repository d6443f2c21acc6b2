#!/usr/bin/env python3
"""Probes the device with a MessageID that is not UTF-8, then with a sound one.

probe.py ADDRESS OUT: each round sends a Probe whose MessageID holds the bytes
FF FE, then a normal Probe, and waits up to a second for answers; it ends once
the normal Probe is answered (the device reads datagrams in order, so by then
the first has been dealt with). Writes the first answer to the normal Probe to
OUT and prints "<answers to normal Probes> <other answers> <answers that are
not UTF-8>".
"""
import re
import socket
import sys
import time

PROBE = (b'<?xml version="1.0" encoding="utf-8"?>'
         b'<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope" '
         b'xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><Header>'
         b'<wsa:MessageID xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing">%s'
         b'</wsa:MessageID><wsa:Action xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing">'
         b'http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action></Header><Body>'
         b'<Probe xmlns="http://schemas.xmlsoap.org/ws/2005/04/discovery">'
         b'<Types>dn:NetworkVideoTransmitter</Types></Probe></Body></Envelope>')


def main():
    address, out = sys.argv[1], sys.argv[2]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(('', 0))
    tag = int(time.monotonic() * 1000)
    answered = others = broken = 0
    first = None
    goods = set()
    for attempt in range(10):
        good = b'urn:uuid:good-%d-%d' % (tag, attempt)
        goods.add(good)
        sock.sendto(PROBE % (b'urn:uuid:bad-\xff\xfe-%d' % attempt), (address, 3702))
        sock.sendto(PROBE % good, (address, 3702))
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                answer = sock.recv(8192)
            except socket.timeout:
                break
            try:
                answer.decode('utf-8')
            except UnicodeDecodeError:
                broken += 1
            found = re.search(rb'<wsa:RelatesTo>([^<]*)</wsa:RelatesTo>', answer)
            if found and found.group(1) in goods:
                answered += 1
                first = first or answer
                end = min(end, time.monotonic() + 0.2)  # the other copies
            else:
                others += 1
        if first:
            break
    if first:
        with open(out, 'wb') as f:
            f.write(first)
    print(answered, others, broken)


main()
