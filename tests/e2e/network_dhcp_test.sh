#!/usr/bin/env bash
# Real DHCP: busybox udhcpd serves the peer namespace; exec rows let the daemon
# run Debian's udhcpc with the project's PC copy of /tmp/udhcpc.script, and
# ifconfig and route inside the device namespace. The daemon applies the lease,
# the peer pings the leased address, and a renewal with a new DNS server
# rewrites the resolver file. This machine's own network and files stay as they were.
. "$(dirname "$0")/lib.sh"
encoderd=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
LEASED_IP=192.0.2.100
UDHCPD_PID=

host_state() { md5sum /etc/TZ /etc/resolv.conf 2>&1; ip -4 addr; ip route; }

net_cleanup() {
  # The daemon first, as a user stops it; then what it left running.
  if [ -n "$DAEMON_PID" ]; then e2e_stop_daemon || failures=$((failures + 1)); fi
  [ -n "$UDHCPD_PID" ] && kill "$UDHCPD_PID" 2>/dev/null && wait "$UDHCPD_PID" 2>/dev/null
  UDHCPD_PID=
  # udhcpc outlives the daemon in the device namespace: end what runs there.
  local pid
  for pid in $(ip netns pids "$DEV_NS" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  e2e_cleanup
}
trap net_cleanup EXIT
trap 'exit 1' INT TERM  # so that the cleanup runs when the test is killed

start_udhcpd() {  # dns server
  [ -n "$UDHCPD_PID" ] && kill "$UDHCPD_PID" 2>/dev/null && wait "$UDHCPD_PID" 2>/dev/null
  cat >"$SANDBOX/udhcpd.conf" <<CONF
start $LEASED_IP
end 192.0.2.110
interface eth0
lease_file $SANDBOX/udhcpd.leases
pidfile $SANDBOX/udhcpd.pid
static_lease $DEVICE_MAC $LEASED_IP
option subnet 255.255.255.0
option router $PEER_IP
option dns $1
option lease 3600
CONF
  ip netns exec "$PEER_NS" udhcpd -f "$SANDBOX/udhcpd.conf" >>"$SANDBOX/udhcpd.log" 2>&1 &
  UDHCPD_PID=$!
}


peer_pings() { ip netns exec "$PEER_NS" ping -c 1 -W 1 "$1" >/dev/null 2>&1; }
resolver_is() { [ "$(cat "$SANDBOX/etc/resolv.conf" 2>/dev/null)" = "nameserver $1" ]; }

before=$(host_state)
e2e_network
DEVICE_MAC=$(ip netns exec "$DEV_NS" cat /sys/class/net/eth0/address)
touch "$SANDBOX/udhcpd.leases"
start_udhcpd 192.0.2.53

mkdir -p "$SANDBOX/enc" "$SANDBOX/tmp" "$SANDBOX/.platform"
install -m 0755 "$top/platform/host/udhcpc.script" "$SANDBOX/tmp/udhcpc.script"
cat >"$SANDBOX/enc/enc.ini" <<INI
ip:$DEVICE_IP
netmask:255.255.255.0
gateway:$PEER_IP
dhcp_enable:1
hostname:Encoder_12
dns0:8.8.8.8
dns1:192.168.1.1
ntp_enable:0
mac:$DEVICE_MAC
INI
printf 'exec\tudhcpc\t\nexec\tifconfig\t\nexec\troute\t\n' >"$SANDBOX/.platform/commands.script"
e2e_start "$encoderd"

check "udhcpc starts with the host name" e2e_until 20 \
  e2e_journal_has "udhcpc -i eth0 -s /tmp/udhcpc.script -p /tmp/pid_eth0 -x hostname:Encoder_12 &"
check "the leased address is applied within 10 s" e2e_until 10 \
  e2e_journal_has "ifconfig eth0 $LEASED_IP netmask 255.255.255.0"
check "the default route follows the lease" e2e_journal_has "route add default gw $PEER_IP dev eth0"
check "the peer pings the leased address" e2e_until 10 peer_pings "$LEASED_IP"
check "the resolver file holds the leased DNS server" e2e_until 10 resolver_is 192.0.2.53

# A renewal that changes only the DNS server.
# The renewal is asked again every 3 s in case it met the server still starting.
polls=0
renewed() {
  resolver_is 192.0.2.54 && return 0
  (((polls++) % 15 == 0)) && kill -USR1 "$(cat "$SANDBOX/tmp/pid_eth0")" 2>/dev/null
  return 1
}
start_udhcpd 192.0.2.54
check "a renewal with a new DNS server rewrites the resolver file" e2e_until 20 renewed
check "the PID file names the running udhcpc" \
  test "$(cat "/proc/$(cat "$SANDBOX/tmp/pid_eth0")/comm" 2>/dev/null)" = udhcpc

if [ "$failures" -ne 0 ]; then
  echo "--- journal"; cat "$SANDBOX/.platform/commands.journal"
  echo "--- udhcpd"; tail -n 20 "$SANDBOX/udhcpd.log"
fi
log=$(cat "$SANDBOX/daemon.log")
net_cleanup
trap - EXIT
check "this machine's resolver, zone, addresses and routes are unchanged" test "$before" = "$(host_state)"
if [ "$failures" -ne 0 ]; then
  echo "--- daemon output"; tail -n 50 <<<"$log"
  exit 1
fi
exit 0
