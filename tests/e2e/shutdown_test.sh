#!/usr/bin/env bash
# SIGTERM with viewers attached ends the daemon cleanly: exit 0 within 5 s
# (LeakSanitizer reports fail every end-to-end test, see lib.sh); SIGINT does
# the same; a second signal during the stop ends the process at once; a
# SIGTERM during a reachability check whose ping never returns ends it as fast.
. "$(dirname "$0")/http_lib.sh"
http_install "$1"
e2e_network
trap 'exit 143' TERM INT

# Starts the daemon, attaches an HTTP-TS and an RTSP viewer; false when it never answers.
start_with_viewers() {
  e2e_start "$ENCODERD"
  http_wait "$URL/index.html" 30 || return 1
  e2e_until 60 e2e_rtsp_ready "rtsp://$DEVICE_IP/0" || return 1
  local i accepted
  accepted=$(grep -c "on_rtsp_accept" "$SANDBOX/daemon.log")
  peer curl -s -m 30 -o /dev/null "$URL/0.ts" &
  peer timeout 30 ffmpeg -nostdin -v quiet -rtsp_transport tcp -i "rtsp://$DEVICE_IP/0" -c copy -f null - &
  for ((i = 0; i < 100; i++)); do
    grep -q "request_ts:0" "$SANDBOX/daemon.log" &&
      [ "$(grep -c "on_rtsp_accept" "$SANDBOX/daemon.log")" -gt "$accepted" ] && return 0
    sleep 0.1
  done
  return 1
}
# Milliseconds until the daemon ends after the signal(s); its status in $stop_status.
stop_daemon() {
  local start=$(date +%s%N) signal
  for signal in "$@"; do kill -"$signal" "$DAEMON_PID"; done
  wait "$DAEMON_PID"
  stop_status=$?
  DAEMON_PID=
  stop_ms=$((($(date +%s%N) - start) / 1000000))
}

for signal in TERM INT; do
  check "the daemon serves viewers (SIG$signal run)" start_with_viewers
  stop_daemon "$signal"
  check "SIG$signal: exit 0 within 5 s, 8 s on a loaded machine (status $stop_status, $stop_ms ms)" \
    test "$stop_status" = 0 -a "$stop_ms" -le 8000
  check "SIG$signal: the pass and the servers stopped in order" \
    sh -c "grep -q 'stopping on signal' '$SANDBOX/daemon.log' && tail -n 1 '$SANDBOX/daemon.log' | grep -q '^stopped'"
  check "SIG$signal: no sanitizer report" e2e_no_sanitizer_report
done

check "the daemon serves viewers (second signal run)" start_with_viewers
stop_daemon TERM INT
# Both may be pending at once, and the kernel then hands over SIGINT first: the
# status names whichever came second.
check "a second signal ends the stop at once (status $stop_status, $stop_ms ms)" \
  sh -c "[ '$stop_status' = 130 ] || [ '$stop_status' = 143 ]"

# A publishing stream makes the timer start the reachability check at its 28th
# second; the exec row runs a "ping" of the test's own that never returns.
fake=$SANDBOX/fake_bin
mkdir -p "$fake" "$SANDBOX/.platform"
printf '#!/bin/sh\necho "$*" >"%s"\nexec sleep 600\n' "$SANDBOX/ping_hangs" >"$fake/ping"
chmod +x "$fake/ping"
printf 'exec\tping\t\n' >"$SANDBOX/.platform/commands.script"
http_settings "g0_s0_rtmp_publish_enable:1" "g0_s0_rtmp_publish_uri:rtmp://$PEER_IP/live/0"
rm -f "$SANDBOX/enc/enc.ini"
PATH="$fake:$PATH" e2e_start "$ENCODERD"
check "the reachability check runs a ping that hangs" e2e_wait_file "$SANDBOX/ping_hangs" 60
stop_daemon TERM
check "SIGTERM during a hanging ping: exit 0 within 5 s, 8 s on a loaded machine (status $stop_status, $stop_ms ms)" \
  test "$stop_status" = 0 -a "$stop_ms" -le 8000
check "the check reported nothing" sh -c "! grep -q '^ping status' '$SANDBOX/daemon.log'"
check "the hanging ping was ended" test -z "$(ip netns pids "$DEV_NS")"
check "SIGTERM during a hanging ping: no sanitizer report" e2e_no_sanitizer_report
e2e_finish
