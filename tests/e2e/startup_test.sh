#!/usr/bin/env bash
# The daemon starts on the emulated device, writes its settings inside its
# sandbox, keeps running without spinning a core, and touches nothing outside.
. "$(dirname "$0")/lib.sh"
encoderd=$1

host_state() { md5sum /etc/TZ /etc/resolv.conf 2>&1; ip -4 addr; ip route; }
before=$(host_state)
e2e_network
dev_before=$(ip netns exec "$DEV_NS" sh -c 'ip -4 addr; ip route')
e2e_start "$encoderd"

check "enc.ini is written under the sandbox" e2e_wait_file "$SANDBOX/enc/enc.ini" 20
check "the web copies are written" test -s "$SANDBOX/tmp/web/enc.ini" -a -s "$SANDBOX/tmp/web/enc_persistent.ini"
check "enc.ini ends with the mac line" sh -c "tail -n 1 '$SANDBOX/enc/enc.ini' | grep -q '^mac:'"
check "enc.ini is readable by its owner only" test "$(stat -c %a "$SANDBOX/enc/enc.ini")" = 600
cpu_ticks() { awk '{print $14 + $15}' "/proc/$DAEMON_PID/stat" 2>/dev/null || echo 0; }
sleep 2
first=$(cpu_ticks)
sleep 4
check "the daemon keeps running" kill -0 "$DAEMON_PID"
ticks=$(($(cpu_ticks) - first))
# The default run (16 streams, one live input) stays well under one core. CPU
# time is only a fair figure on a machine that is not busy with other work.
load=$(cut -d' ' -f1 /proc/loadavg)
if awk -v load="$load" -v cores="$(nproc)" 'BEGIN { exit !(load < cores / 2) }'; then
  check "the default run costs under 3/4 of a core ($ticks ticks in 4 s)" test "$ticks" -lt 300
else
  echo "skipped: the CPU figure ($ticks ticks in 4 s) on a busy machine (load $load)"
fi
check "the host's files and network are unchanged" test "$before" = "$(host_state)"
check "the device's network is unchanged" test "$dev_before" = "$(ip netns exec "$DEV_NS" sh -c 'ip -4 addr; ip route')"
check "no reboot was requested" sh -c "! grep -q '^reboot' '$SANDBOX/.platform/commands.journal' 2>/dev/null"
e2e_finish
