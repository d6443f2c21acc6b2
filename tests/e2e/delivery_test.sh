#!/usr/bin/env bash
# The outputs of the output manager against real peers. First run: TS over UDP
# multicast to ffprobe in the peer namespace; RTMP publishing to nginx with the
# RTMP module (the default rtmp://127.0.0.1/live target, so nginx runs inside
# the device namespace), which starts once nginx appears and comes back after
# nginx is killed and started again; a group restart of group 1 (its input
# format changes) while group 0's multicast keeps arriving without a gap.
# Second run: TS in RTP to the multicast address, and RTSP push to
# "ffmpeg -rtsp_flags listen".
. "$(dirname "$0")/lib.sh"
encoderd=$(realpath "$1")
ctl=$(realpath "$(dirname "$0")/media_ctl.py")
fixtures=$(realpath "$(dirname "$0")/delivery")
# nginx runs as nobody: its folder must not sit inside the private sandbox.
WORK=$SANDBOX-delivery
mkdir "$WORK"
chmod 777 "$WORK"
NGINX_PID=
LISTEN_PID=

delivery_cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  [ -n "$LISTEN_PID" ] && kill "$LISTEN_PID" 2>/dev/null && wait "$LISTEN_PID" 2>/dev/null
  rm -rf "$WORK"
  e2e_cleanup
}
trap delivery_cleanup EXIT

# configure <ini lines...>: the settings the next daemon start reads.
configure() {
  mkdir -p "$SANDBOX/enc"
  rm -f "$SANDBOX/enc/enc.ini"
  printf '%s\n' "$@" >"$SANDBOX/enc/enc_persistent.ini"
}

stop_daemon() {
  kill "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null
  DAEMON_PID=
}

# Codec names ffprobe finds in a URL or file, comma separated ("h264,aac").
codecs_of() {  # namespace ("" for none), input, seconds
  local run=()
  [ -n "$1" ] && run=(ip netns exec "$1")
  "${run[@]}" timeout "$3" ffprobe -v error -show_entries stream=codec_name -of csv=p=0 -i "$2" 2>/dev/null |
    grep -v "^$" | sort -u | paste -sd, -
}

start_nginx() {
  mkdir -p "$WORK/recordings"
  chmod 777 "$WORK/recordings"
  sed "s#@DIR@#$WORK#g" "$fixtures/nginx-rtmp.conf" >"$WORK/nginx.conf"
  ip netns exec "$DEV_NS" setpriv --reuid=nobody --regid=nogroup --clear-groups \
    nginx -e "$WORK/nginx-stderr.log" -p "$WORK" -c "$WORK/nginx.conf" &
  NGINX_PID=$!
}

stop_nginx() {
  kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  NGINX_PID=
}

# Waits for the n-th recording to hold at least 300 kB; prints its path.
wait_recording() {  # n, seconds
  local i file
  for ((i = 0; i < $2; i++)); do
    file=$(ls -tr "$WORK"/recordings/*.flv 2>/dev/null | sed -n "$1p")
    if [ -n "$file" ] && [ "$(stat -c %s "$file")" -ge 300000 ]; then
      echo "$file"
      return 0
    fi
    sleep 1
  done
  return 1
}

# Largest gap in seconds between the UDP datagrams of a capture.
largest_gap() {
  tshark -r "$1" -T fields -e frame.time_delta 2>/dev/null | sort -g | tail -n 1
}

# The publisher's reachability probe connects and hangs up, which ends a
# listening ffmpeg: listen again each time until a push was recorded.
listen_for_push() {
  local n=0 child=
  trap '[ -n "$child" ] && kill "$child" 2>/dev/null; exit 0' TERM
  while [ $n -lt 20 ]; do
    n=$((n + 1))
    ip netns exec "$DEV_NS" timeout 30 ffmpeg -v error -rtsp_flags listen -i rtsp://127.0.0.1:8555/push \
      -c copy -t 4 -y "$WORK/push$n.mkv" </dev/null &
    child=$!
    wait "$child"
    child=
    [ -s "$WORK/push$n.mkv" ] && break
  done
}

e2e_network

# ---- first run: UDP multicast TS, RTMP publishing, group restart
configure rtp_multicast:0 \
  g0_s0_multicast_enable:1 g0_s0_multicast_ip:239.1.1.1 g0_s0_multicast_port:5000 \
  g0_s1_rtmp_enable:1 g0_s1_rtmp_uri:/s1 \
  g1_s0_multicast_enable:1 g1_s0_multicast_ip:239.1.1.3 g1_s0_multicast_port:5004
e2e_start "$encoderd"
e2e_wait_file "$SANDBOX/.platform/media.sock" 20
python3 "$ctl" "$SANDBOX/.platform/media.sock" input 1 1280 720 30 p >/dev/null  # group 1 gets a signal

found=$(codecs_of "$PEER_NS" udp://239.1.1.1:5000 20)
check "UDP multicast TS reaches the peer as H.264 and AAC ($found)" test "$found" = "aac,h264"

sleep 3  # the publisher is probing a target that is not there yet
start_nginx
first=$(wait_recording 1 60)
check "RTMP publishing starts once nginx is there" test -n "$first"
found=$([ -n "$first" ] && codecs_of "" "$first" 10)
check "the recorded FLV is H.264 and AAC ($found)" test "$found" = "aac,h264"

stop_nginx
sleep 3
start_nginx
second=$(wait_recording 2 90)
check "publishing comes back after nginx was killed and started again" test -n "$second"
found=$([ -n "$second" ] && codecs_of "" "$second" 10)
check "the second recording is H.264 and AAC ($found)" test "$found" = "aac,h264"
stop_nginx

ip netns exec "$PEER_NS" tshark -q -B 64 -i eth0 -f "udp dst port 5000" -a duration:12 -w "$WORK/group0.pcap" \
  2>"$WORK/tshark.log" &
capture=$!
check "the capture of group 0 runs" e2e_until 30 grep -q "Capturing on" "$WORK/tshark.log"
sleep 2  # some of group 0 before the restart
seen=$(wc -l <"$SANDBOX/daemon.log")
# A new input format on group 1: the HDMI receiver's report requests its restart.
python3 "$ctl" "$SANDBOX/.platform/media.sock" input 1 1920 1080 30 p >/dev/null
wait "$capture"
tail -n +"$((seen + 1))" "$SANDBOX/daemon.log" >"$WORK/restart.log"
check "group 1 restarted during the capture" grep -aq "Restart Group 1" "$WORK/restart.log"
check "no other group restarted" sh -c "! grep -aq 'Restart Group [02-7]' '$WORK/restart.log'"
gap=$(largest_gap "$WORK/group0.pcap")
# The rebuild runs on the pump's thread: group 0 waits for it (a fraction of a
# second; seconds for the sanitizer build on a loaded machine), then goes on
# where it stopped (the continuity check below).
check "group 0 kept sending while group 1 restarted (largest gap ${gap:-none} s)" \
  awk -v g="${gap:-99}" 'BEGIN { exit !(g < 5) }'
drops=$(tshark -r "$WORK/group0.pcap" -d udp.port==5000,mp2t -Y mp2t.cc.drop 2>/dev/null | wc -l)
packets=$(tshark -r "$WORK/group0.pcap" 2>/dev/null | wc -l)
check "group 0's TS has no continuity gap over the restart ($packets datagrams, $drops with a gap)" \
  test "$packets" -gt 300 -a "$drops" -eq 0
found=$(codecs_of "$PEER_NS" udp://239.1.1.3:5004 20)
check "group 1's multicast is back after its restart ($found)" test "$found" = "aac,h264"
check "the daemon keeps running" kill -0 "$DAEMON_PID"
check "the sanitizers found nothing" sh -c "! grep -aq 'runtime error\|AddressSanitizer' '$SANDBOX/daemon.log'"
stop_daemon

# ---- second run: TS in RTP, RTSP push
configure rtp_multicast:1 \
  g0_s0_multicast_enable:1 g0_s0_multicast_ip:239.1.1.2 g0_s0_multicast_port:5002 \
  g0_s1_rtmp_publish_enable:1 g0_s1_rtmp_publish_uri:rtsp://pusher:pushsecret@127.0.0.1:8555/push
e2e_start "$encoderd"
listen_for_push &
LISTEN_PID=$!

found=$(codecs_of "$PEER_NS" rtp://239.1.1.2:5002 20)
check "RTP multicast TS reaches the peer as H.264 and AAC ($found)" test "$found" = "aac,h264"
for ((i = 0; i < 90; i++)); do ls "$WORK"/push*.mkv >/dev/null 2>&1 && ! kill -0 "$LISTEN_PID" 2>/dev/null && break; sleep 1; done
pushed=$(ls -S "$WORK"/push*.mkv 2>/dev/null | head -n 1)
found=$([ -n "$pushed" ] && codecs_of "" "$pushed" 10)
check "RTSP push reaches ffmpeg's listener as H.264 and AAC ($found)" test "$found" = "aac,h264"
check "the daemon keeps running" kill -0 "$DAEMON_PID"
check "the sanitizers found nothing" sh -c "! grep -aq 'runtime error\|AddressSanitizer' '$SANDBOX/daemon.log'"
check "no message names the push password" sh -c "! grep -aq pushsecret '$SANDBOX/daemon.log'"
e2e_finish
