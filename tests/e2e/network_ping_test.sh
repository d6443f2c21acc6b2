#!/usr/bin/env bash
# Static addressing and the reachability check: the daemon journals its static
# address, route and resolver file; while a stream publishes, the check runs at
# the 28th second: web names are scripted unknown, the public DNS servers are
# really unreachable inside the namespace, and an exec row pings the peer as
# the gateway for real, so the result is 3 (only the gateway answers).
. "$(dirname "$0")/lib.sh"
encoderd=$1
trap 'exit 1' INT TERM  # so that the cleanup runs when the test is killed

host_state() { md5sum /etc/TZ /etc/resolv.conf 2>&1; ip -4 addr; ip route; }

wait_for() {  # seconds, command...
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do "$@" && return 0; sleep 0.2; done
  return 1
}

journal_has() { grep -qxF -- "$1" "$SANDBOX/.platform/commands.journal" 2>/dev/null; }
log_has() { grep -qxF -- "$1" "$SANDBOX/daemon.log" 2>/dev/null; }

before=$(host_state)
e2e_network
mkdir -p "$SANDBOX/enc" "$SANDBOX/.platform"
cat >"$SANDBOX/enc/enc.ini" <<INI
ip:$DEVICE_IP
netmask:255.255.255.0
gateway:$PEER_IP
dhcp_enable:0
dns0:8.8.8.8
dns1:192.168.1.1
ntp_enable:1
ntp_server:pool.ntp.org
time_zone:8
g0_s0_rtmp_publish_enable:1
g0_s0_rtmp_publish_uri:rtmp://$PEER_IP/live/0
INI
printf '2\tping www.\t\nexec\tping\t\n' >"$SANDBOX/.platform/commands.script"
e2e_start "$encoderd"

static_lines() {
  grep -xF -e "ifconfig eth0 $DEVICE_IP netmask 255.255.255.0" -e "route del default gw 0.0.0.0 dev eth0" \
    -e "route add default gw $PEER_IP dev eth0" "$SANDBOX/.platform/commands.journal" 2>/dev/null | head -n 3
}
expected_static=$(printf '%s\n' "ifconfig eth0 $DEVICE_IP netmask 255.255.255.0" \
  "route del default gw 0.0.0.0 dev eth0" "route add default gw $PEER_IP dev eth0")
static_done() { [ "$(static_lines)" = "$expected_static" ]; }
check "static address and default route are journaled in order" wait_for 15 static_done
check "the resolver file lists dns0 and dns1" \
  test "$(cat "$SANDBOX/etc/resolv.conf" 2>/dev/null)" = "$(printf 'nameserver 8.8.8.8\nnameserver 192.168.1.1')"
check "the zone file follows time_zone" test "$(cat "$SANDBOX/etc/TZ" 2>/dev/null)" = "ABC-8"
check "the clock is set only in the journal" journal_has "date -s 2018.03.22-22:22:22"
check "ntpd starts after the kill check" journal_has "ntpd -p pool.ntp.org &"

check "the reachability check ends with status 3" wait_for 50 log_has "ping status 3"
check "the web names were tried first" journal_has "ping www.baidu.com -4 -c 2 -W 2"
check "then the public DNS servers" journal_has "ping 114.114.114.114 -4 -c 2 -W 2"
check "then the gateway" journal_has "ping $PEER_IP -4 -c 2 -W 2"

log=$(cat "$SANDBOX/daemon.log")
e2e_cleanup
trap - EXIT
check "this machine's resolver, zone, addresses and routes are unchanged" test "$before" = "$(host_state)"
if [ "$failures" -ne 0 ]; then
  echo "--- daemon output"; tail -n 50 <<<"$log"
  exit 1
fi
exit 0
