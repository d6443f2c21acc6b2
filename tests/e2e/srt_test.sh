#!/usr/bin/env bash
# SRT against srt-live-transmit: callers receive decodable TS from the device's
# listeners (in clear, and with a passphrase that a wrong one cannot open),
# callers that die or stop reading leave the others receiving, and the device
# publishes to a listener with the stream id of its URI, which it never prints.
. "$(dirname "$0")/lib.sh"
encoderd=$(realpath "$1")
open_port=9001              # stream 1: no passphrase
keyed_port=9000             # stream 0: passphrase
publish_port=9100           # the peer's listener for stream 0's publishing
key=e2e-srt-passphrase-01
stream_id=e2e-stream-7f3a
out=$SANDBOX/out
mkdir -p "$out" "$SANDBOX/enc"
PEER_PIDS=()     # callers
PUBLISH_PIDS=()  # the publishing target and its capture

# srt_caller <file> <port> [passphrase]: an SRT caller receiving into <file>, in the background.
srt_caller() {
  local uri="srt://$DEVICE_IP:$2"
  [ -n "${3:-}" ] && uri="$uri?passphrase=$3"
  ip netns exec "$PEER_NS" srt-live-transmit -q -a:no "$uri" file://con >"$1" 2>"$1.log" &
  PEER_PIDS+=($!)
}
size() { stat -c %s "$1" 2>/dev/null || echo 0; }
grows() {  # file, seconds: more bytes arrive within the time
  local before=$(size "$1")
  sleep "$2"
  [ "$(size "$1")" -gt "$before" ]
}
listening() {  # port, seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    ip netns exec "$DEV_NS" ss -Hnlu "sport = :$1" | grep -q . && return 0
    sleep 0.1
  done
  return 1
}
stays_empty() { [ "$(size "$1")" -eq 0 ]; }
# A received file is MPEG-TS carrying H.264 whose pictures decode.
decodable_ts() {
  local what frames
  what=$(ffprobe -v error -show_entries format=format_name:stream=codec_name -of csv=p=0 "$1" 2>/dev/null | sort -u | tr '\n' ' ')
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1" 2>/dev/null | head -n 1)
  # Early in a capture the video may have no decodable picture yet: ffprobe says N/A.
  [[ "$frames" =~ ^[0-9]+$ ]] || frames=0
  echo "  $1: $what, $frames decoded pictures"
  [[ "$what" == *h264* && "$what" == *mpegts* && "$frames" -ge 10 ]]
}
end_all() {  # end_all <pid>...
  local pid
  for pid in "$@"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
}
stop_peers() { end_all "${PEER_PIDS[@]}"; PEER_PIDS=(); }
trap 'stop_peers; end_all "${PUBLISH_PIDS[@]}"; e2e_cleanup' EXIT

cat >"$SANDBOX/enc/enc_persistent.ini" <<EOF
g0_s0_srt_enable:1
g0_s0_srt_port:$keyed_port
g0_s0_srt_key_enable:1
g0_s0_srt_key:$key
g0_s0_srt_publish_enable:1
g0_s0_srt_publish_uri:srt://user@$PEER_IP:$publish_port/live?latency=200&streamid=$stream_id&x=1
g0_s1_srt_enable:1
g0_s1_srt_port:$open_port
g0_s1_srt_key_enable:0
EOF

e2e_network
# The publishing target and a capture of its handshakes are up before the device.
ip netns exec "$PEER_NS" tshark -l -i eth0 -f "udp port $publish_port" -d "udp.port==$publish_port,srt" -Y srt.hs.sid \
  -T fields -e srt.hs.sid >"$out/sid.txt" 2>"$out/tshark.log" &
PUBLISH_PIDS+=($!)
ip netns exec "$PEER_NS" srt-live-transmit -q "srt://:$publish_port?mode=listener&passphrase=$key" file://con >"$out/published.ts" 2>"$out/published.log" &
PUBLISH_PIDS+=($!)
check "the handshake capture runs" e2e_until 30 grep -q "Capturing on" "$out/tshark.log"
e2e_start "$encoderd"

# Listener in clear.
check "the listener on port $open_port comes up" listening $open_port 20
srt_caller "$out/clear.ts" $open_port
check "a caller receives the stream in clear" e2e_wait_file "$out/clear.ts" 15
check "what it receives is decodable TS" e2e_until 30 decodable_ts "$out/clear.ts"

# Listener with a passphrase.
srt_caller "$out/keyed.ts" $keyed_port "$key"
srt_caller "$out/wrong.ts" $keyed_port "not-the-right-key"
srt_caller "$out/nokey.ts" $keyed_port
check "a caller with the passphrase receives decodable TS" e2e_until 30 decodable_ts "$out/keyed.ts"
sleep 2  # what the others would have received by now
check "a caller with a wrong passphrase receives nothing" stays_empty "$out/wrong.ts"
check "a caller without a passphrase receives nothing" stays_empty "$out/nokey.ts"
stop_peers

# Three callers; one is killed, then another stops reading: the rest go on.
for n in a b c; do srt_caller "$out/three_$n.ts" $open_port; done
sleep 3
for n in a b c; do check "caller $n receives" grows "$out/three_$n.ts" 3; done
kill -KILL "${PEER_PIDS[0]}"
sleep 1
check "after caller a is killed, caller b keeps receiving" grows "$out/three_b.ts" 3
check "after caller a is killed, caller c keeps receiving" grows "$out/three_c.ts" 3
kill -STOP "${PEER_PIDS[1]}"
check "while caller b is stuck, caller c keeps receiving" grows "$out/three_c.ts" 3
check "and still does after the device gives caller b up" grows "$out/three_c.ts" 5
kill -CONT "${PEER_PIDS[1]}"
check "caller c's stream decodes" decodable_ts "$out/three_c.ts"
check "the daemon keeps running" kill -0 "$DAEMON_PID"
stop_peers

# Publishing (running since the start).
end_all "${PUBLISH_PIDS[@]}"
PUBLISH_PIDS=()
check "the device publishes decodable TS to the peer's listener" decodable_ts "$out/published.ts"
sed -i '/^$/d' "$out/sid.txt"
check "the stream id of the URI reaches the listener ($(sort -u "$out/sid.txt" | tr '\n' ' '))" grep -qx "$stream_id" "$out/sid.txt"
check "the device's messages show neither the passphrase nor the stream id" \
  sh -c "! grep -q -e '$key' -e '$stream_id' '$SANDBOX/daemon.log'"
e2e_finish
