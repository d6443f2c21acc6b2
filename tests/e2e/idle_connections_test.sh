#!/usr/bin/env bash
# Idle connections: one address holds 2,000 connections to port 80 and 554
# that send nothing; another address meanwhile gets /0.ts and plays RTSP, a
# stream viewer outlasts the idle limits, and once the time-outs have passed
# the daemon holds no more descriptors than before the flood.
. "$(dirname "$0")/http_lib.sh"
http_install "$1"
FLOOD=$(realpath "$(dirname "$0")/idle_flood.py")
FLOOD_IP=192.0.2.2
e2e_network
peer ip addr add "$FLOOD_IP/24" dev eth0
e2e_start "$ENCODERD"
trap 'exit 143' TERM INT  # the EXIT trap still cleans up
check "the server answers" http_wait "$URL/index.html" 30 || e2e_finish
check "stream 0 plays over RTSP" e2e_until 60 e2e_rtsp_ready "rtsp://$DEVICE_IP/0"

fds() { ls "/proc/$DAEMON_PID/fd" 2>/dev/null | wc -l; }
# The descriptor count once it has stayed the same for a second.
settled_fds() {
  local last now i
  last=$(fds)
  for ((i = 0; i < 20; i++)); do
    sleep 1
    now=$(fds)
    [ "$now" = "$last" ] && break
    last=$now
  done
  echo "$now"
}
fds_at_most() {  # figure, seconds
  local i
  for ((i = 0; i < $2 * 5; i++)); do [ "$(fds)" -le "$1" ] && return 0; sleep 0.2; done
  echo "  $(fds) descriptors open, $1 before the flood"
  return 1
}
size() { stat -c %s "$1" 2>/dev/null || echo 0; }
grows_past() {  # file, bytes, seconds
  local i
  for ((i = 0; i < $3 * 5; i++)); do [ "$(size "$1")" -gt "$2" ] && return 0; sleep 0.2; done
  return 1
}

idle=$(settled_fds)
peer python3 "$FLOOD" "$FLOOD_IP" "$DEVICE_IP" 1000 30 80 554 >"$SANDBOX/flood.log" 2>&1 &
flood=$!
check "the flood's connections are up" sh -c "for i in \$(seq 150); do grep -q '^held' '$SANDBOX/flood.log' && exit 0; sleep 0.2; done; exit 1"
held_at=$SECONDS

# A viewer from the other address for longer than the HTTP idle limit.
peer curl -s -m 17 -o "$SANDBOX/view.ts" "$URL/0.ts" &
viewer=$!
check "a fresh client gets /0.ts during the flood" grows_past "$SANDBOX/view.ts" 100000 10
codecs=$(peer timeout 20 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 \
  "rtsp://$DEVICE_IP/0" 2>&1 | sort -u | tr '\n' ' ')
check "ffprobe plays RTSP during the flood ($codecs)" sh -c "echo '$codecs' | grep -q h264"

wait "$flood"
result=$(grep '^closed' "$SANDBOX/flood.log")
took=$((SECONDS - held_at))
check "the daemon closed every idle connection ($result, $took s)" \
  sh -c "echo '$result' | awk '{ exit !(\$2 == \$4 && \$2 >= 2000) }'"
check "the last idle connection ended within the request limit and slack ($took s)" test "$took" -le 20
wait "$viewer"
status=$?
check "the stream viewer ran to its own end, 17 s, unclosed (curl status $status)" test "$status" = 28
check "the daemon's descriptors are back at their idle figure" fds_at_most "$idle" 15
check "the daemon keeps running" kill -0 "$DAEMON_PID"
e2e_finish
