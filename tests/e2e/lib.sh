# Shared set-up of the end-to-end tests: the device runs in a network namespace
# of its own whose "eth0" (192.0.2.10) is paired with a peer namespace (192.0.2.1)
# in which the test's clients run. Nothing is added to this machine's own network.
set -u
E2E_ID=${E2E_ID:-$$}
DEV_NS=enc_dev_$E2E_ID
PEER_NS=enc_peer_$E2E_ID
DEVICE_IP=192.0.2.10
PEER_IP=192.0.2.1
SANDBOX=$(mktemp -d /tmp/encoderd-e2e-XXXXXX)
DAEMON_PID=
failures=0

# Ends every process left in the test's namespaces, removes them, the sandbox
# and the folders made beside it ("$SANDBOX-*").
e2e_sweep() {
  local ns pid
  for ns in "$DEV_NS" "$PEER_NS"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$SANDBOX" "$SANDBOX"-*
}

# True when the daemon's log holds no sanitizer report (a leak found at exit included).
e2e_no_sanitizer_report() {
  ! grep -qE 'ERROR: (Leak|Address|Thread)Sanitizer|runtime error:' "$SANDBOX/daemon.log" 2>/dev/null
}

# Stops the daemon as a user does (SIGTERM): it must exit 0 and report no leak.
e2e_stop_daemon() {
  local i status
  kill -TERM "$DAEMON_PID" 2>/dev/null
  for ((i = 0; i < 300; i++)); do kill -0 "$DAEMON_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$DAEMON_PID" 2>/dev/null && echo "the daemon did not stop within 30 s of SIGTERM"
  wait "$DAEMON_PID" 2>/dev/null
  status=$?
  DAEMON_PID=
  if [ "$status" != 0 ] || ! e2e_no_sanitizer_report; then
    echo "FAILED: the daemon stopped on SIGTERM with status $status or a sanitizer report"
    grep -A 30 -E 'ERROR: (Leak|Address|Thread)Sanitizer|runtime error:' "$SANDBOX/daemon.log" | head -n 60
    return 1
  fi
}

# The script's own exit status stands unless the daemon's stop fails.
e2e_cleanup() {
  local stopped=0
  if [ -n "$DAEMON_PID" ]; then e2e_stop_daemon || stopped=1; fi
  e2e_sweep
  [ "$stopped" = 0 ] || exit 1
}
trap e2e_cleanup EXIT

# A killed test runs no trap: a sweeper in a session of its own waits for the
# test's end and sweeps after it whatever way it ended.
setsid -f bash -c "$(declare -f e2e_sweep)
  DEV_NS=$DEV_NS PEER_NS=$PEER_NS SANDBOX=$SANDBOX
  tail --pid=$$ -f /dev/null
  e2e_sweep" </dev/null >/dev/null 2>&1

e2e_network() {
  ip netns add "$DEV_NS"
  ip netns add "$PEER_NS"
  ip link add eth0 netns "$DEV_NS" type veth peer name eth0 netns "$PEER_NS"
  for ns in "$DEV_NS" "$PEER_NS"; do ip netns exec "$ns" ip link set lo up; done
  ip netns exec "$DEV_NS" ip addr add "$DEVICE_IP/24" dev eth0
  ip netns exec "$PEER_NS" ip addr add "$PEER_IP/24" dev eth0
  for ns in "$DEV_NS" "$PEER_NS"; do
    ip netns exec "$ns" ip link set eth0 up
    ip netns exec "$ns" ip route add 224.0.0.0/4 dev eth0
  done
}

# e2e_start <encoderd>: starts the daemon in the device namespace, output in $SANDBOX/daemon.log
# from the binary's folder, where its "nosig.yuv" and "web" folder are.
e2e_start() {
  local binary
  binary=$(realpath "$1")  # the daemon runs from its own folder
  (cd "$(dirname "$binary")" && exec env ENCODERD_ROOT="$SANDBOX" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1" \
    ip netns exec "$DEV_NS" "$binary") >"$SANDBOX/daemon.log" 2>&1 &
  DAEMON_PID=$!
}

e2e_wait_file() {  # path, seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do [ -s "$1" ] && return 0; sleep 0.1; done
  return 1
}

e2e_until() {  # seconds, command...: runs the command until it succeeds or the time is up
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do "$@" && return 0; sleep 0.2; done
  return 1
}

# Whether ffprobe in the peer namespace finds a stream at the RTSP URL. Until a
# stream's RTP outputs open, DESCRIBE answers 503 and ffmpeg does not retry:
# "e2e_until 60 e2e_rtsp_ready <url>" before a client that must play.
e2e_rtsp_ready() {  # url
  ip netns exec "$PEER_NS" timeout 10 ffprobe -v quiet -rtsp_transport tcp -show_entries stream=codec_name \
    -of csv=p=0 "$1" 2>/dev/null | grep -q .
}

# Whether the command journal holds the line exactly.
e2e_journal_has() { grep -qxF -- "$1" "$SANDBOX/.platform/commands.journal" 2>/dev/null; }

check() {  # description, command...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

e2e_finish() {
  if [ "$failures" -ne 0 ]; then
    echo "--- daemon output"; tail -n 50 "$SANDBOX/daemon.log"
    exit 1
  fi
  exit 0
}
