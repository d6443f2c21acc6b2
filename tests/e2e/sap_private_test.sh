#!/usr/bin/env bash
# SAP and the private stream over multicast, received in the peer namespace:
# the device announces each multicast stream on 224.2.127.254:9875 every 5 s
# (a member socket checks the packets byte by byte, ffprobe opens the announced
# stream through sap://), and with rtp_multicast 3 the stream's multicast
# address carries private packets in fragments of udp_private_package_size,
# which reassemble into frames that decode.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
encoderd=$(realpath "$1")
GROUP_IP=239.10.0.1
GROUP_PORT=5004
FRAGMENT=1000

for tool in ffprobe ffmpeg python3; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is not installed (tools/packages/test-sap.txt)"; exit 1; }
done

# run_daemon <rtp_multicast>: (re)starts the device with stream 0 of group 0 on multicast.
run_daemon() {
  if [ -n "$DAEMON_PID" ]; then
    kill "$DAEMON_PID" 2>/dev/null
    wait "$DAEMON_PID" 2>/dev/null
    DAEMON_PID=
  fi
  mkdir -p "$SANDBOX/enc"
  cat >"$SANDBOX/enc/enc.ini" <<EOF
ip:$DEVICE_IP
dhcp_enable:0
sap_enable:1
rtp_multicast:$1
udp_private_package_size:$FRAGMENT
g0_s0_multicast_enable:1
g0_s0_multicast_ip:$GROUP_IP
g0_s0_multicast_port:$GROUP_PORT
EOF
  e2e_start "$encoderd"
}

# Prints "PASS <what>" or "FAIL <what>" lines; the shell turns them into checks.
listen() {  # mode, seconds, argument
  ip netns exec "$PEER_NS" python3 - "$@" "$PEER_IP" "$DEVICE_IP" "$GROUP_IP" "$GROUP_PORT" "$FRAGMENT" "$SANDBOX" <<'PY'
import socket, struct, sys, time

mode, seconds, argument, peer, device, group, port, fragment, sandbox = sys.argv[1:10]
seconds, port, fragment = float(seconds), int(port), int(fragment)

def verdict(ok, what):
    print(("PASS " if ok else "FAIL ") + what)

def member(address, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind((address, port))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(address) + socket.inet_aton(peer))
    return s

def receive(s, seconds, enough=lambda got: False):
    got, end = [], time.time() + seconds
    while time.time() < end and not enough(got):
        s.settimeout(max(0.01, end - time.time()))
        try:
            data = s.recv(65536)
        except socket.timeout:
            continue
        got.append((time.time(), data))
    return got

def sap(media):
    ours = lambda d: b"s=GROUP_0_STREAM_0\r\n" in d
    # Until three have come, however long the daemon takes to start; then the others would be there too.
    got = receive(member("224.2.127.254", 9875), seconds, lambda got: sum(ours(d) for _, d in got) >= 3)
    mine = [(t, d) for t, d in got if ours(d)]
    verdict(len(mine) >= 2, "at least two announcements of stream 0 in %g s (%d)" % (seconds, len(mine)))
    verdict(len(got) == len(mine), "no other stream is announced (%d packets)" % len(got))
    gaps = [b[0] - a[0] for a, b in zip(mine, mine[1:])]
    verdict(bool(gaps) and all(4.5 <= g <= 6.5 for g in gaps), "announcements come every 5 s (%s)" % ["%.2f" % g for g in gaps])
    if not mine:
        return
    d = mine[-1][1]
    head, text = d[:24], d[24:].decode()
    verdict(head[:2] == b"\x20\x00" and head[8:24] == b"application/sdp\x00", "SAP header: version 1 announcement, application/sdp")
    verdict(head[4:8] == socket.inet_aton(device), "origin is the device address")
    ident = int(text.split("\r\n")[1].split()[1])
    verdict(head[2:4] == struct.pack("<H", ident & 0xFFFF), "message hash matches the session id %d" % ident)
    cat = device.replace(".", "_")
    expected = ["v=0", "o=Encoder %d 1 IN IP4 encoder" % ident, "s=GROUP_0_STREAM_0", "u=http://encoder/",
                "c=IN IP4 %s/255" % group, "t=0 0", "a=tool:Encoder 1.56", "a=type:broadcast", "a=charset:UTF-8",
                "a=cat:" + cat, "a=x-plgroup:" + cat] + ([m.replace("%d", str(port)) for m in media.split("|")] if media else [])
    verdict(text == "".join(line + "\r\n" for line in expected), "SDP text is exact: %r" % text)

def private():
    got = [d for _, d in receive(member(group, port), seconds)]
    verdict(len(got) > 50, "private datagrams arrive on the multicast address (%d)" % len(got))
    sane = all(len(d) >= 24 and struct.unpack("<I", d[:4])[0] == len(d) and len(d) <= fragment + 24 and d[4] == 1 and
               d[5] in (100, 101, 110, 111, 112, 113, 114, 115) and d[6] == 0 for d in got)
    verdict(sane, "every fragment: length field, size within %d + 24, version 1, known type, stream 0" % fragment)
    frames, current, broken, started = [], None, 0, False
    for d in got:
        count, number = struct.unpack("<II", d[16:24])
        started = started or number == 1
        if not started:
            continue  # the tail of a frame sent before the socket joined
        if number == 1:
            current = [d[4:16], count, [d[24:]]]
        elif current and current[0] == d[4:16] and number == len(current[2]) + 1 and count == current[1]:
            current[2].append(d[24:])
        else:
            broken += 1
            current = None
            continue
        if current and len(current[2]) == count:
            pieces = current[2]
            if any(len(p) != fragment for p in pieces[:-1]) or not 0 < len(pieces[-1]) <= fragment:
                broken += 1
            frames.append((current[0], b"".join(pieces)))
            current = None
    verdict(broken == 0, "fragments come in order, full-size but the last (%d out of place)" % broken)
    video = [(h, f) for h, f in frames if h[1] == 100]
    verdict(any(len(f) > fragment for _, f in video), "large frames span several fragments")
    verdict(all(f.startswith(b"\x00\x00\x00\x01") or f.startswith(b"\x00\x00\x01") for _, f in video),
            "video frames are Annex B access units (%d)" % len(video))
    audio = [h for h, _ in frames if h[1] == 110]
    verdict(all(h[3] > 0 for h in audio), "G.711 frames carry their rate in kHz (%d)" % len(audio))
    keys = [i for i, (h, _) in enumerate(video) if h[3] == 1]
    with open(sandbox + "/private.h264", "wb") as out:
        for _, f in video[keys[0]:] if keys else []:
            out.write(f)
    verdict(bool(keys), "a key frame arrived (%d)" % len(keys))

sap(argument) if mode == "sap" else private()
PY
}

checks() {
  local verdict what
  while read -r verdict what; do check "$what" test "$verdict" = PASS; done
}

probe() {  # url, what
  local codecs attempt
  # A probe that joins between key frames on a loaded machine may not see the video's
  # parameters in time: probe again.
  for attempt in 1 2 3; do
    codecs=$(ip netns exec "$PEER_NS" timeout 40 ffprobe -v error -analyzeduration 10M -probesize 20M \
      -show_entries stream=codec_name -of csv=p=0 "$1" 2>"$SANDBOX/ffprobe.err" | sort -u | tr '\n' ' ')
    echo "$codecs" | grep -qw h264 && break
  done
  check "$2 (${codecs:-$(tail -n 1 "$SANDBOX/ffprobe.err")})" sh -c "echo '$codecs' | grep -qw h264"
}

e2e_network

echo "--- rtp_multicast 1: TS in RTP"
run_daemon 1
checks < <(listen sap 40 "m=video %d RTP/AVP 33|a=rtpmap:33 MP2T/90000")
probe sap://224.2.127.254 "ffprobe opens the announced stream through sap://"

echo "--- rtp_multicast 0: TS in UDP"
run_daemon 0
checks < <(listen sap 40 "m=video %d udp mpeg")
# libavformat reads "udp mpeg" as payload type 0, so the announced address is probed directly.
probe "udp://$GROUP_IP:$GROUP_PORT" "the announced address carries the stream as MPEG-TS in UDP"

echo "--- rtp_multicast 3: private packets"
run_daemon 3
checks < <(listen private 6 "")
check "the reassembled video decodes" ffmpeg -v error -xerror -f h264 -i "$SANDBOX/private.h264" -f null -
checks < <(listen sap 40 "")
check "the daemon keeps running" kill -0 "$DAEMON_PID"
e2e_finish
