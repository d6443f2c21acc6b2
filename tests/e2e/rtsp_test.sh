#!/usr/bin/env bash
# The RTSP server against real clients in the peer namespace: ffprobe, ffmpeg
# (-rtsp_transport udp and tcp) and GStreamer's rtspsrc (udp and tcp) receive
# H.264, H.265 and MJPEG with AAC on ports 554 and rtsp_port; every frame the
# server was given arrives, time stamps increase, and the UDP streams captured
# with tshark have no sequence gaps. Also TS over RTSP and the login.
#
# Two media sides: tests/e2e/rtsp/rtsp_fixture (the device's RTSP server fed
# with a known clip through the RTP outputs, so frame counts are exact), and
# the whole daemon with its stand-in pipeline (stream 0, H.264 and AAC).
. "$(dirname "$0")/lib.sh"
encoderd=$(realpath "$1")
fixture=$(dirname "$encoderd")/../bench/rtsp_fixture
[ -x "$fixture" ] || { echo "FAILED: no fixture at $fixture"; exit 1; }
for tool in ffmpeg ffprobe gst-launch-1.0 tshark; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (tools/packages/test-rtsp.txt)"; exit 1; }
done

peer() { ip netns exec "$PEER_NS" "$@"; }

# wait_for <file> <pattern> <seconds>: while the server runs.
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$DAEMON_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# start_fixture <name> <args...>: the fixture in the device namespace, up once it prints "ready".
start_fixture() {
  local name=$1
  shift
  FIXTURE_LOG=$SANDBOX/$name.log
  ENCODERD_ROOT=$SANDBOX ip netns exec "$DEV_NS" "$fixture" "$@" >"$FIXTURE_LOG" 2>&1 &
  DAEMON_PID=$!
  wait_for "$FIXTURE_LOG" '^ready' 60 && return 0
  echo "fixture $name did not start:"
  tail -n 20 "$FIXTURE_LOG"
  failures=$((failures + 1))
  return 1
}

# The fixture's end: it exits 0 with no sanitizer report in its log.
fixture_ended() {  # exit status
  local what="fixture ${FIXTURE_LOG##*/}: exits cleanly (status $1)"
  if [ "$1" -eq 0 ] && ! grep -qE 'Sanitizer|runtime error:' "$FIXTURE_LOG"; then
    echo "ok: $what"
    return
  fi
  echo "FAILED: $what"
  failures=$((failures + 1))
  grep -A 40 -E 'Sanitizer|runtime error:' "$FIXTURE_LOG" | head -n 60
}

stop_server() {
  [ -n "$DAEMON_PID" ] || return
  kill "$DAEMON_PID" 2>/dev/null
  wait "$DAEMON_PID" 2>/dev/null
  fixture_ended $?
  DAEMON_PID=
}

# Codec names ffprobe finds at a URL (programs list their streams again), sorted, on one line.
probe() {  # url, transport
  peer timeout 20 ffprobe -v quiet -timeout 5000000 -rtsp_transport "$2" -show_entries stream=codec_name -of csv=p=0 "$1" 2>/dev/null |
    grep -v '^$' | sort -u | tr '\n' ' ' | sed 's/ $//'
}

# framecrc packets of one stream index: "count increasing" (1 when every dts grows).
crc_summary() {  # file, stream index
  awk -F', *' -v s="$2" '!/^#/ && $1 == s {n++; if (n > 1 && $2 <= last) bad = 1; last = $2}
    END {printf "%d %d", n, bad ? 0 : 1}' "$1" 2>/dev/null
}

# A stream of a framecrc file with at least <least> packets and growing dts.
crc_growing() {  # file, stream index, least
  local got
  got=$(crc_summary "$1" "$2")
  [ "${got#* }" = 1 ] && [ "${got% *}" -ge "$3" ] && return 0
  echo "packets and growing: $got"
  return 1
}

# RTP sequence numbers of every UDP flow the device sent in a capture, each without a gap.
rtp_gapless() {  # pcap
  local fields
  fields=$(tshark -r "$1" -o rtp.heuristic_rtp:TRUE -Y "rtp && ip.src == $DEVICE_IP" -T fields -e udp.dstport -e rtp.seq 2>/dev/null)
  [ -n "$fields" ] || { echo "no RTP in the capture"; return 1; }
  echo "$fields" | awk '{ if (($1 in last) && $2 != (last[$1] + 1) % 65536) { gaps++; print "gap on port " $1 ": " last[$1] " -> " $2 }
    last[$1] = $2; flows[$1] = 1 } END { n = 0; for (f in flows) n++; if (n < 2) { print n " flows"; exit 1 } exit gaps ? 1 : 0 }'
}


# A client in the peer namespace that ends cleanly on SIGINT: run it as
# "( viewer ... ) &" so that $! is the process that gets the signal.
viewer() { exec ip netns exec "$PEER_NS" timeout --foreground 60 "$@"; }

# rtspsrc into Matroska; the files are finished on SIGINT. Both of rtspsrc's
# pads take the same branch (parsebin picks depayloader and parser by caps,
# one file per track), so the order in which it adds them cannot matter.
# Times come from the RTP time stamps alone (buffer-mode 0), not from arrival
# times, which a loaded machine skews: what is checked is the server's times.
# No UDP time-out (timeout=0): the fixture plays only once every viewer is in.
gst_view() {  # url, protocols, output name
  viewer gst-launch-1.0 -e rtspsrc location="$1" protocols="$2" latency=200 buffer-mode=0 timeout=0 name=s \
    s. ! queue ! parsebin ! matroskamux ! filesink location="$3_1.mkv" \
    s. ! queue ! parsebin ! matroskamux ! filesink location="$3_2.mkv" >"$3.log" 2>&1
}

# Four viewers (ffmpeg and GStreamer, UDP on 554 and TCP on 8554) and a capture
# of the peer's UDP traffic, into <dir>; stop_viewers ends them.
start_viewers() {  # codec, dir
  local url=rtsp://$DEVICE_IP:554/0 alt=rtsp://$DEVICE_IP:8554/0
  mkdir -p "$2"
  peer tshark -q -i eth0 -f "udp and not port 5353" -w "$2/udp.pcap" >"$2/tshark.log" 2>&1 &
  CAPTURE_PID=$!
  wait_for "$2/tshark.log" "Capturing on" 30 || echo "note: tshark did not say it captures"
  (viewer ffmpeg -nostdin -v error -rtsp_transport udp -i "$url" -map 0 -c copy -flush_packets 1 -f framecrc "$2/udp.crc") &
  FFMPEG_PIDS=$!
  (viewer ffmpeg -nostdin -v error -rtsp_transport tcp -i "$alt" -map 0 -c copy -flush_packets 1 -f framecrc "$2/tcp.crc") &
  FFMPEG_PIDS="$FFMPEG_PIDS $!"
  (gst_view "$url" udp "$2/gst_udp") &
  GST_PIDS=$!
  (gst_view "$alt" tcp "$2/gst_tcp") &
  GST_PIDS="$GST_PIDS $!"
}

# stop_viewers <dir> [close]: SIGINT ends the viewers; with "close" the server
# (the fixture) then closes the connections: ffmpeg waiting for packets after
# the clip ends at that, having written everything it received.
stop_viewers() {
  # shellcheck disable=SC2086
  kill -INT $FFMPEG_PIDS $GST_PIDS 2>/dev/null
  # shellcheck disable=SC2086
  wait $GST_PIDS
  [ "${2:-}" = close ] && kill "$DAEMON_PID" 2>/dev/null
  # shellcheck disable=SC2086
  wait $FFMPEG_PIDS
  sleep 0.5  # the last datagrams reach the capture
  kill "$CAPTURE_PID" 2>/dev/null
  wait "$CAPTURE_PID" 2>/dev/null
  local t
  for t in udp tcp; do
    ffmpeg -v error -i "$1/gst_${t}_1.mkv" -i "$1/gst_${t}_2.mkv" -map "0:v?" -map "1:v?" -map "0:a?" -map "1:a?" \
      -c copy -f framecrc "$1/gst_$t.crc" || { echo "--- GStreamer over $t:"; tail -n 15 "$1/gst_$t.log"; }
  done
}

# One played clip to the four viewers: exact frame counts, for each video codec.
count_frames() {  # codec, video codec name at the client
  local codec=$1 name=$2 dir=$SANDBOX/$1
  start_fixture "count_$codec" --codec "$codec" --seconds 4 --viewers 4 --linger 20 || return
  start_viewers "$codec" "$dir"
  wait_for "$FIXTURE_LOG" '^delivered' 60
  stop_viewers "$dir" close
  wait "$DAEMON_PID"
  fixture_ended $?
  DAEMON_PID=
  local delivered video audio
  delivered=$(sed -n 's/^delivered //p' "$FIXTURE_LOG")
  video=$(echo "$delivered" | sed -n 's/.*video=\([0-9]*\).*/\1/p')
  audio=$(echo "$delivered" | sed -n 's/.*audio=\([0-9]*\).*/\1/p')
  check "$codec: the fixture played to four viewers ($delivered)" test -n "$video"
  [ -n "$video" ] || return
  local t got client file
  for t in udp tcp; do
    for client in ffmpeg GStreamer; do
      file=$dir/$t.crc
      [ $client = GStreamer ] && file=$dir/gst_$t.crc
      got=$(crc_summary "$file" 0)
      check "$codec: $client over $t got every video frame in order ($got, want $video 1)" test "$got" = "$video 1"
      got=$(crc_summary "$file" 1)
      check "$codec: $client over $t got every audio frame in order ($got, want $audio 1)" test "$got" = "$audio 1"
    done
  done
  check "$codec: the captured UDP flows have no RTP sequence gaps" rtp_gapless "$dir/udp.pcap"
  check "$codec: the stream arrived as $name" grep -q "^#codec_id 0: $name" "$dir/tcp.crc"
}

e2e_network
# Captures show datagrams as they leave: the device cuts segmented UDP sends
# into single datagrams before its interface (the sends themselves stay segmented).
ip netns exec "$DEV_NS" ip link set dev eth0 gso_max_segs 1

# Serving a stream: both ports, both transports, unknown paths.
if start_fixture serve --codec h264 --serve 60; then
  check "ffprobe over TCP on 554 finds H.264 and AAC" test "$(probe "rtsp://$DEVICE_IP:554/0" tcp)" = "aac h264"
  check "ffprobe over UDP on rtsp_port 8554 finds H.264 and AAC" test "$(probe "rtsp://$DEVICE_IP:8554/0" udp)" = "aac h264"
  check "an unknown path is not served" test -z "$(probe "rtsp://$DEVICE_IP:554/none" tcp)"
  stop_server
fi

count_frames h264 h264
count_frames h265 hevc
count_frames mjpeg mjpeg

# TS over RTSP: one MPEG-TS track carrying the stream.
if start_fixture ts --codec h264 --ts --serve 40; then
  check "ffprobe over TCP finds H.264 and AAC inside the TS track" test "$(probe "rtsp://$DEVICE_IP:554/0" tcp)" = "aac h264"
  check "ffprobe over UDP finds H.264 and AAC inside the TS track" test "$(probe "rtsp://$DEVICE_IP:554/0" udp)" = "aac h264"
  stop_server
fi

# Login: DESCRIBE needs the device's user and password.
if start_fixture login --codec h264 --password 'pa55word' --serve 40; then
  answer=$(peer timeout 20 ffprobe -v error -rtsp_transport tcp "rtsp://$DEVICE_IP:554/0" 2>&1)
  check "without credentials DESCRIBE is refused with 401" grep -q 401 <<<"$answer"
  answer=$(peer timeout 20 ffprobe -v error -rtsp_transport tcp "rtsp://vomut:wrong@$DEVICE_IP:554/0" 2>&1)
  check "with a wrong password DESCRIBE is refused with 401" grep -q 401 <<<"$answer"
  check "with the right password the stream plays" test "$(probe "rtsp://vomut:pa55word@$DEVICE_IP:554/0" tcp)" = "aac h264"
  stop_server
  check "the password never reaches the log" bash -c "! grep -q pa55word '$SANDBOX/login.log'"
fi

# The whole daemon: stream 0 of the stand-in's pipeline, up to 30 frames a
# second (the stand-in's encoder skips frames when the machine is busy, so the
# counts are not exact here; the capture shows that nothing sent was lost).
cd "$(dirname "$encoderd")" || exit 1  # "nosig.yuv" is opened from the working folder
e2e_start "$encoderd"
for ((i = 0; i < 40; i++)); do
  [ "$(probe "rtsp://$DEVICE_IP:554/0" tcp)" = "aac h264" ] && break
  sleep 1
done
check "daemon: ffprobe over TCP on 554 finds H.264 and AAC" test "$(probe "rtsp://$DEVICE_IP:554/0" tcp)" = "aac h264"
check "daemon: ffprobe over UDP on 8554 finds H.264 and AAC" test "$(probe "rtsp://$DEVICE_IP:8554/0" udp)" = "aac h264"
# Lines of one stream in a growing framecrc file.
crc_lines() {
  local n
  n=$(grep -c "^$2," "$1" 2>/dev/null)
  echo "${n:-0}"
}

# The viewers watch until both ffmpeg viewers have a margin over what is
# checked (the GStreamer viewers started with them).
dir=$SANDBOX/daemon
start_viewers h264 "$dir"
for ((i = 0; i < 600; i++)); do
  enough=1
  for t in udp tcp; do
    [ "$(crc_lines "$dir/$t.crc" 0)" -ge 130 ] && [ "$(crc_lines "$dir/$t.crc" 1)" -ge 260 ] || enough=0
  done
  [ $enough = 1 ] && break
  sleep 0.1
done
stop_viewers "$dir"
for t in udp tcp; do
  for client in ffmpeg GStreamer; do
    file=$dir/$t.crc
    [ $client = GStreamer ] && file=$dir/gst_$t.crc
    check "daemon: $client over $t receives video with growing time stamps" crc_growing "$file" 0 100
    check "daemon: $client over $t receives audio with growing time stamps" crc_growing "$file" 1 200
  done
done
check "daemon: the captured UDP flows have no RTP sequence gaps" rtp_gapless "$dir/udp.pcap"
check "daemon: the daemon keeps running" kill -0 "$DAEMON_PID"
e2e_finish
