#!/usr/bin/env bash
# The TS multiplexer core on the whole TS road (the PC build's ENCODERD_VLC_MUXER
# switch puts it in stream 0's TS output slot): HTTP-TS, raw UDP multicast, an
# SRT caller and RTP multicast against ffprobe, ffmpeg, tsinfo, tsreport,
# dvbinfo and tshark; then the paced UDP sender sends a TS file to a multicast
# group at its PCR rate. Continuity is checked by tshark on the HTTP and SRT
# copies (the UDP datagrams carry the same chunks).
. "$(dirname "$0")/lib.sh"
encoderd=$(realpath "$1")
sender=$(dirname "$encoderd")/ts_udp_send
out=$SANDBOX/out
mkdir -p "$out" "$SANDBOX/enc"
PEER_PIDS=()
end_peers() {
  local pid
  for pid in "${PEER_PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  PEER_PIDS=()
}
trap 'end_peers; e2e_cleanup' EXIT
export ENCODERD_VLC_MUXER=0
peer() { ip netns exec "$PEER_NS" "$@"; }
configure() { printf '%s\n' "$@" >"$SANDBOX/enc/enc_persistent.ini"; rm -f "$SANDBOX/enc/enc.ini"; }
codecs() { ffprobe -v error -analyzeduration 1500000 -show_entries stream=codec_name -of csv=p=0 "$@" 2>/dev/null | grep -v '^$' | sort -u | paste -sd, -; }
stop_daemon() { kill "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null; DAEMON_PID=; }

configure "g0_s0_http_ts_enable:1" "g0_s0_multicast_enable:1" "g0_s0_multicast_ip:239.1.2.3" \
  "g0_s0_multicast_port:1234" "g0_s0_srt_enable:1" "g0_s0_srt_port:9000" "g0_s0_venc_bitrate:1000" \
  "rtp_multicast:0"
e2e_network
e2e_start "$encoderd"

# Once the muxer is open, three peers at once: 6 s of HTTP-TS, an SRT caller
# and ffprobe on the raw UDP multicast.
for ((i = 0; i < 150; i++)); do
  grep -q "m_mp.audio_enable" "$SANDBOX/daemon.log" && break
  sleep 0.2
done
peer curl -s -m 6 -o "$out/http.ts" "http://$DEVICE_IP/0.ts" &
HTTP_PID=$!
peer timeout 15 ffprobe -v error -analyzeduration 1500000 -show_entries stream=codec_name -of csv=p=0 "udp://239.1.2.3:1234" >"$out/udp_codecs.txt" 2>/dev/null &
PROBE_PID=$!
peer srt-live-transmit -q -a:no "srt://$DEVICE_IP:9000" file://con >"$out/srt.ts" 2>"$out/srt.log" &
PEER_PIDS+=($!)
for ((i = 0; i < 50; i++)); do [ "$(stat -c %s "$out/srt.ts")" -gt 200000 ] && break; sleep 0.2; done
end_peers
wait "$HTTP_PID" "$PROBE_PID"

check "the core's muxer took stream 0's TS slot" grep -q "TS outputs of streams 0 on the TS multiplexer core" "$SANDBOX/daemon.log"
check "HTTP-TS arrives" test "$(stat -c %s "$out/http.ts" 2>/dev/null || echo 0)" -gt 50000
c=$(codecs "$out/http.ts")
check "ffprobe finds H.264 and AAC in /0.ts ($c)" test "$c" = "aac,h264"
# The readers, all at once.
readers=()
ffmpeg -nostdin -v error -i "$out/http.ts" -f null - >"$out/decode.log" 2>&1 &
readers+=($!)
tsinfo "$out/http.ts" >"$out/tsinfo.txt" 2>&1 &
readers+=($!)
dvbinfo -f "$out/http.ts" -s table >"$out/dvbinfo.txt" 2>&1 &
readers+=($!)
tsreport -b -max 4000 -o "$out/buffering.csv" "$out/http.ts" >"$out/tsreport.txt" 2>&1 &
readers+=($!)
for f in http srt; do
  tshark -r "$out/$f.ts" -T fields -e mp2t.cc.drop >"$out/$f.cc" 2>/dev/null &
  readers+=($!)
done
wait "${readers[@]}"
# The stand-in encodes in real time and drops frames its reader leaves too long
# (on a loaded machine), and a viewer joins between key frames: decoder
# complaints are no fault of the multiplex, demuxer complaints would be.
check "ffmpeg demuxes /0.ts without an error" sh -c "! grep -E '^\[mpegts|PES|continuity|Packet corrupt' '$out/decode.log'"
check "tsinfo: PMT on 66, PCR on 68, H.264 on 68, ADTS AAC on 69" sh -c "grep -q 'PID 0042 (66)' '$out/tsinfo.txt' &&
  grep -q 'PCR PID 0044 (68)' '$out/tsinfo.txt' && grep -q 'PID 0044 (  68) -> Stream type 1b' '$out/tsinfo.txt' &&
  grep -q 'PID 0045 (  69) -> Stream type 0f' '$out/tsinfo.txt'"
check "dvbinfo decodes the PAT and the PMT" sh -c "grep -qi 'PAT' '$out/dvbinfo.txt' && grep -qi 'PMT' '$out/dvbinfo.txt'"
# tsreport's CSV: offset, read|calc, PCR/300, stream, audio|video, PTS, DTS.
spacing=$(python3 - "$out/buffering.csv" <<'PY'
import csv, sys
pcrs, delays, seen = [], [], set()
for row in csv.reader(open(sys.argv[1])):
    if len(row) < 7 or not row[0].isdigit():
        continue
    if row[1] == "read" and row[0] not in seen:
        seen.add(row[0]); pcrs.append(int(row[2]))
    if row[4] == "video" and row[6]:
        delays.append((int(row[6]) - int(row[2])) / 90.0)
gaps = [(b - a) / 90.0 for a, b in zip(pcrs, pcrs[1:])]
if not gaps or not delays:
    print("0 0 0 0"); sys.exit()
print("%d %.1f %.1f %.0f" % (len(gaps), sum(gaps) / len(gaps), max(gaps), sorted(delays)[len(delays) // 2]))
PY
)
read -r n mean widest delay <<<"$spacing"
check "tsreport: a PCR every $mean ms on average ($n gaps), never over 100 ms ($widest), $delay ms before DTS" \
  python3 -c "import sys; m,w,d=$mean,$widest,$delay; sys.exit(not ($n>20 and 55<=m<=85 and w<=100 and 300<=d<=500))"
# tshark reads TS files itself: its mp2t dissector marks continuity errors.
for f in http srt; do
  packets=$(wc -l <"$out/$f.cc")
  drops=$(grep -c . "$out/$f.cc")
  check "tshark: $packets TS packets of $f, $drops with a continuity error" sh -c "[ $packets -gt 500 ] && [ $drops -eq 0 ]"
done
c=$(grep -v '^$' "$out/udp_codecs.txt" | sort -u | paste -sd, -)
check "ffprobe reads the raw UDP multicast ($c)" test "$c" = "aac,h264"
c=$(codecs "$out/srt.ts")
check "an SRT caller receives TS that ffprobe reads ($c)" test "$c" = "aac,h264"

# The paced sender: the HTTP capture to 239.1.1.1 at its PCR rate.
peer timeout 15 ffprobe -v error -analyzeduration 1500000 -show_entries stream=codec_name -of csv=p=0 "udp://239.1.1.1:5000" >"$out/paced.txt" 2>/dev/null &
PEER_PIDS+=($!)
sleep 1
cp "$out/http.ts" "$out/part.ts"
ip netns exec "$DEV_NS" "$sender" "$out/part.ts" 239.1.1.1 5000 4 >"$out/sender.log" 2>&1 &
SENDER_PID=$!
joined=0
for ((i = 0; i < 30; i++)); do
  ip netns exec "$DEV_NS" grep -q 010101EF /proc/net/igmp && { joined=1; break; }
  sleep 0.1
done
wait "$SENDER_PID"
wait "${PEER_PIDS[0]}" 2>/dev/null
PEER_PIDS=()
check "the paced sender joins 239.1.1.1" test "$joined" = 1
check "it sends the file at its PCR rate ($(tr '\n' ' ' <"$out/sender.log"))" grep -q "^sent [1-9]" "$out/sender.log"
c=$(sort -u "$out/paced.txt" | grep -v '^$' | paste -sd, -)
check "ffprobe reads what the paced sender sends ($c)" test "$c" = "aac,h264"
check "the daemon keeps running" kill -0 "$DAEMON_PID"
stop_daemon

# RTP multicast of the same TS.
configure "g0_s0_http_ts_enable:1" "g0_s0_multicast_enable:1" "g0_s0_multicast_ip:239.1.2.3" \
  "g0_s0_multicast_port:1234" "g0_s0_venc_bitrate:1000" "rtp_multicast:1"
e2e_start "$encoderd"
c=$(peer timeout 25 ffprobe -v error -analyzeduration 1500000 -show_entries stream=codec_name -of csv=p=0 "rtp://239.1.2.3:1234" 2>/dev/null | grep -v '^$' | sort -u | paste -sd, -)
check "ffprobe reads the RTP multicast ($c)" test "$c" = "aac,h264"
[ -n "${E2E_KEEP:-}" ] && cp -r "$out" "$SANDBOX/daemon.log" "$E2E_KEEP"/
e2e_finish
