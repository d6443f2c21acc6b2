#!/usr/bin/env bash
# The 4G modem and the Wi-Fi files against real peers. A python3 modem on two
# pseudo-terminals answers the AT commands; the data link "usb0" is a veth whose
# far end sits in a carrier namespace served by busybox udhcpd, and exec rows
# let the daemon run udhcpc, ifconfig and route there. Then Debian's
# wpa_supplicant and hostapd parse the files the daemon wrote for a stand-in "wlan0".
. "$(dirname "$0")/lib.sh"
encoderd=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
CARRIER_NS=enc_carrier_$E2E_ID
SIM_PID=
UDHCPD_PID=

test_cleanup() {
  local pid stopped=0
  if [ -n "$DAEMON_PID" ]; then e2e_stop_daemon || stopped=1; fi
  for pid in $SIM_PID $UDHCPD_PID; do kill "$pid" 2>/dev/null; done
  for pid in $(ip netns pids "$DEV_NS" 2>/dev/null) $(ip netns pids "$CARRIER_NS" 2>/dev/null); do
    kill -9 "$pid" 2>/dev/null
  done
  ip netns del "$CARRIER_NS" 2>/dev/null
  e2e_cleanup
  [ "$stopped" = 0 ] || exit 1
}
trap test_cleanup EXIT
trap 'exit 1' INT TERM

journal_count() { grep -cF -- "$1" "$SANDBOX/.platform/commands.journal" 2>/dev/null; }
modem_got() { grep -qF -- "$2" "$SANDBOX/modem.$1" 2>/dev/null; }
resolver_is() { [ "$(cat "$SANDBOX/etc/resolv.conf" 2>/dev/null)" = "$1" ]; }
no_line_errors() { ! grep -q 'Line [0-9]' <<<"$1"; }

stop_daemon() {
  e2e_stop_daemon || failures=$((failures + 1))
}

e2e_network
ip netns add "$CARRIER_NS"
ip link add usb0 netns "$DEV_NS" type veth peer name lte0 netns "$CARRIER_NS"
ip netns exec "$CARRIER_NS" ip link set lo up
ip netns exec "$CARRIER_NS" ip addr add 10.64.64.1/24 dev lte0
ip netns exec "$CARRIER_NS" ip link set lte0 up
cat >"$SANDBOX/carrier.conf" <<CONF
start 10.64.64.20
end 10.64.64.30
interface lte0
lease_file $SANDBOX/carrier.leases
pidfile $SANDBOX/carrier.pid
option subnet 255.255.255.0
option router 10.64.64.1
option dns 10.64.0.53
option lease 3600
CONF
touch "$SANDBOX/carrier.leases"
ip netns exec "$CARRIER_NS" udhcpd -f "$SANDBOX/carrier.conf" >"$SANDBOX/carrier.log" 2>&1 &
UDHCPD_PID=$!

mkdir -p "$SANDBOX/enc" "$SANDBOX/tmp" "$SANDBOX/dev" "$SANDBOX/.platform"
install -m 0755 "$top/platform/host/udhcpc.script" "$SANDBOX/tmp/udhcpc.script"
"$top/tests/e2e/modem/modem_sim.py" "$SANDBOX/dev/ttyUSB0" "$SANDBOX/dev/ttyUSB2" "$SANDBOX/modem" &
SIM_PID=$!
e2e_wait_file "$SANDBOX/modem.ready" 10 || echo "modem simulator did not start"

cat >"$SANDBOX/enc/enc.ini" <<INI
ip:$DEVICE_IP
netmask:255.255.255.0
gateway:$PEER_IP
ntp_enable:0
g4_enable:1
g4_apn:cmnet
g4_username:user
g4_password:pa55word
g4_dns_order:2
INI
printf 'exec\tudhcpc -i usb0\t\nexec\tifconfig usb0\t\nexec\troute\t\n' >"$SANDBOX/.platform/commands.script"
e2e_start "$encoderd"

check "the IMEI is asked on the command port" e2e_until 20 modem_got usb0 "AT+GSN"
check "the APN is set for three contexts" e2e_until 10 modem_got usb2 'AT+CGDCONT=2,"IP","cmnet"'
check "the dial carries APN and credentials" e2e_until 10 modem_got usb0 'AT^NDISDUP=1,1,"cmnet","user","pa55word",0'
check "the password never reaches the output" bash -c "! grep -q pa55word '$SANDBOX/daemon.log'"
check "the state and signal are queried" e2e_until 20 modem_got usb0 "AT^HCSQ?"
# The state is asked every 10 s; the first query may come before the first dial.
check "a down report redials once" e2e_until 30 bash -c \
  "[ \$(grep -o 'AT^NDISDUP' '$SANDBOX/modem.usb0' | wc -l) -eq 2 ]"
check "a down report restarts the data link's DHCP client once" e2e_until 10 bash -c \
  "[ \$(grep -c '^udhcpc -i usb0 ' '$SANDBOX/.platform/commands.journal') -eq 2 ]"
check "the 4G lease gives the default route" e2e_until 20 e2e_journal_has "route add default gw 10.64.64.1 dev usb0"
check "the resolver follows g4_dns_order 2" e2e_until 10 resolver_is "nameserver 10.64.0.53
nameserver 10.64.64.1
nameserver 8.8.8.8
nameserver 192.168.1.1"
check "the data link really has the leased address" bash -c \
  "ip netns exec '$DEV_NS' ip -4 addr show usb0 | grep -q 'inet 10.64.64.'"
stop_daemon
kill "$SIM_PID" 2>/dev/null
SIM_PID=

# Wi-Fi client: the generated file as wpa_supplicant reads it.
# A stand-in "wlan0" (this kernel may lack the dummy driver): one end of a veth.
ip link add wlan0 netns "$DEV_NS" type veth peer name wlan0p netns "$PEER_NS"
cat >"$SANDBOX/enc/enc.ini" <<INI
ip:$DEVICE_IP
netmask:255.255.255.0
gateway:$PEER_IP
ntp_enable:0
wifi_enable:1
wifi_ap_mode:0
ap0_essid:home "net"
ap0_psk:12345678
ap1_essid:office
ap1_psk:$(printf 'a%.0s' {1..64})
ap2_essid:short
ap2_psk:1234567
INI
: >"$SANDBOX/.platform/commands.script"
e2e_start "$encoderd"
check "the client file is written, owner only" e2e_until 20 bash -c \
  "[ \"\$(stat -c %a '$SANDBOX/tmp/wpa_supplicant.conf' 2>/dev/null)\" = 600 ]"
check "wpa_supplicant is started on the written file" e2e_until 10 \
  e2e_journal_has "./wpa_supplicant -Dwext -iwlan0 -c /tmp/wpa_supplicant.conf -d -B"
parse=$(ip netns exec "$PEER_NS" timeout 5 wpa_supplicant -i nosuch0 -D nl80211 -c "$SANDBOX/tmp/wpa_supplicant.conf" 2>&1)
echo "$parse" | head -5
check "wpa_supplicant accepts every line" no_line_errors "$parse"
check "the short key is left out" bash -c "! grep -q 'short' '$SANDBOX/tmp/wpa_supplicant.conf'"
stop_daemon

# Access point: the template substituted into the file given to hostapd.
install -m 0644 "$top/platform/host/hostapd.conf" "$SANDBOX/tmp/hostapd.conf"
cat >"$SANDBOX/enc/enc.ini" <<INI
ip:$DEVICE_IP
netmask:255.255.255.0
gateway:$PEER_IP
ntp_enable:0
wifi_enable:1
wifi_ap_mode:1
wifi_ap_mode_ip:192.168.8.8
wifi_hostap_essid:encoder
wifi_hostap_psk:secret123
wifi_hostap_hw_mode:g
wifi_hostap_channel:6
INI
: >"$SANDBOX/.platform/commands.journal"
e2e_start "$encoderd"
check "hostapd is started on the written file" e2e_until 20 e2e_journal_has "./hostapd -B /tmp/hostapd_run.conf"
check "the access point gets its address" e2e_journal_has "ifconfig wlan0 192.168.8.8"
check "the DHCP server starts" e2e_journal_has "udhcpd -fS /tmp/udhcpd.conf &"
parse=$(ip netns exec "$PEER_NS" timeout 5 hostapd "$SANDBOX/tmp/hostapd_run.conf" 2>&1)
echo "$parse" | head -5
check "hostapd accepts every line" no_line_errors "$parse"
check "the template is kept" grep -q '%%ssid%%' "$SANDBOX/tmp/hostapd.conf"

e2e_finish
