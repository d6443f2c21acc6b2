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

e2e_cleanup() {
  [ -n "$DAEMON_PID" ] && kill "$DAEMON_PID" 2>/dev/null && wait "$DAEMON_PID" 2>/dev/null
  e2e_sweep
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
  (cd "$(dirname "$1")" && exec env ENCODERD_ROOT="$SANDBOX" ip netns exec "$DEV_NS" "$1") >"$SANDBOX/daemon.log" 2>&1 &
  DAEMON_PID=$!
}

e2e_wait_file() {  # path, seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do [ -s "$1" ] && return 0; sleep 0.1; done
  return 1
}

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
