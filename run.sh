#!/usr/bin/env bash
# Builds encoderd for the PC and runs it as an emulated device in a network
# namespace of its own, reachable from this machine like a box on the LAN.
# Runs in the foreground until interrupted; a "reboot" of the device starts it again.
set -eu
cd "$(dirname "$0")"
top=$(pwd)
./tools/install_deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DENCODERD_TESTS=OFF >/dev/null
cmake --build build

ns=encoderd
host_if=encoderd0
# The emulated LAN; another test network when this machine already uses it.
net=192.0.2
ip -4 route show | grep -q "^$net\.0/24\|via $net\." && net=198.51.100
device_ip=$net.10
host_ip=$net.1

cleanup() {
  ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  ip link del "$host_if" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cleanup
ip netns add "$ns"
ip link add "$host_if" type veth peer name eth0 netns "$ns"
ip addr add "$host_ip/24" dev "$host_if"
ip link set "$host_if" up
ip netns exec "$ns" ip link set lo up
ip netns exec "$ns" ip addr add "$device_ip/24" dev eth0
ip netns exec "$ns" ip link set eth0 up
ip netns exec "$ns" ip route add default via "$host_ip"
ip netns exec "$ns" ip route add 224.0.0.0/4 dev eth0

export ENCODERD_ROOT="$top/sandbox"
mkdir -p "$ENCODERD_ROOT/enc"
# The device's own address settings match the emulated LAN.
persistent="$ENCODERD_ROOT/enc/enc_persistent.ini"
[ -f "$persistent" ] || printf 'ip:%s\nnetmask:255.255.255.0\ngateway:%s\n' "$device_ip" "$host_ip" >"$persistent"

echo "encoderd: device at $device_ip (http://$device_ip/, rtsp://$device_ip/0), sandbox $ENCODERD_ROOT"
echo "encoderd: commands it would run are journaled in $ENCODERD_ROOT/.platform/commands.journal"
while true; do
  status=0
  (cd "$top/build/src" && exec ip netns exec "$ns" ./encoderd) || status=$?
  [ "$status" -eq 86 ] || exit "$status"
  echo "encoderd: the device rebooted; starting it again"
done
