#!/usr/bin/env python3
"""Sends Probes to the device's discovery port and counts the answers.

flood.py ADDRESS COUNT SECONDS: COUNT Probes with distinct MessageIDs spread
over SECONDS, then listens 0.5 s more; prints "<answers> <elapsed seconds>".
probe.py-like use with COUNT 1 checks that one Probe is answered.
"""
import socket
import sys
import time

PROBE = ('<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope" '
         'xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><Header>'
         '<wsa:MessageID xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing">urn:uuid:flood-{0}-{1}'
         '</wsa:MessageID><wsa:Action xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing">'
         'http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action></Header><Body>'
         '<Probe xmlns="http://schemas.xmlsoap.org/ws/2005/04/discovery">'
         '<Types>dn:NetworkVideoTransmitter</Types></Probe></Body></Envelope>')


def main():
    address, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(('', 0))
    sock.setblocking(False)
    answers = 0
    start = time.monotonic()
    tag = int(start * 1000)

    def drain():
        nonlocal answers
        while True:
            try:
                sock.recv(8192)
                answers += 1
            except BlockingIOError:
                return

    for i in range(count):
        sock.sendto(PROBE.format(tag, i).encode(), (address, 3702))
        drain()
        pause = start + (i + 1) * seconds / count - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    end = time.monotonic() + 0.5
    while time.monotonic() < end:
        drain()
        time.sleep(0.01)
    print(answers, round(time.monotonic() - start, 3))


main()
