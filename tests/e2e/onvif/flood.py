#!/usr/bin/env python3
"""Sends Probes to the device's discovery port and counts the answers.

flood.py ADDRESS COUNT SECONDS FIRST_ID: COUNT Probes with distinct MessageIDs
(the first one FIRST_ID) spread over SECONDS, then listens 0.5 s more; prints
"<answers> <elapsed seconds> <answers whose RelatesTo is FIRST_ID>".
"""
import re
import socket
import sys
import time

PROBE = ('<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope" '
         'xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><Header>'
         '<wsa:MessageID xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing">{0}'
         '</wsa:MessageID><wsa:Action xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing">'
         'http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action></Header><Body>'
         '<Probe xmlns="http://schemas.xmlsoap.org/ws/2005/04/discovery">'
         '<Types>dn:NetworkVideoTransmitter</Types></Probe></Body></Envelope>')


def main():
    address, count, seconds, first = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(('', 0))
    sock.setblocking(False)
    answers = related = 0
    start = time.monotonic()
    tag = int(start * 1000)

    def drain():
        nonlocal answers, related
        while True:
            try:
                answer = sock.recv(8192).decode()
            except BlockingIOError:
                return
            answers += 1
            found = re.search('<wsa:RelatesTo>([^<]*)</wsa:RelatesTo>', answer)
            related += 1 if found and found.group(1) == first else 0

    for i in range(count):
        message_id = first if i == 0 else 'urn:uuid:flood-{0}-{1}'.format(tag, i)
        sock.sendto(PROBE.format(message_id).encode(), (address, 3702))
        drain()
        pause = start + (i + 1) * seconds / count - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    end = time.monotonic() + 0.5
    while time.monotonic() < end:
        drain()
        time.sleep(0.01)
    print(answers, round(time.monotonic() - start, 3), related)


main()
