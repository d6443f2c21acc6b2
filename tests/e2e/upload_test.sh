#!/usr/bin/env bash
# Uploads and device search from the peer namespace: a firmware archive with
# its 10240 dots and climbing progress, unpacked into /tmp and its script run
# before the reboot; bad archives that change nothing; logos (BMP checks, PNG
# conversion, unsafe names); a 20 MB upload; one from a foreign page refused;
# the search protocol and an address change that survives the reboot.
. "$(dirname "$0")/http_lib.sh"
PEER_TOOL=$(realpath "$(dirname "$0")/upload/peer.py")
http_install "$1"
e2e_network
ip netns exec "$DEV_NS" ip route add 255.255.255.255/32 dev eth0
pw=Up-l0ad
http_settings "html_password:$pw" "ip:$DEVICE_IP" "netmask:255.255.255.0" "gateway:$PEER_IP"
W=$SANDBOX/work
mkdir -p "$W" "$SANDBOX/tmp" "$SANDBOX/.platform"
JOURNAL=$SANDBOX/.platform/commands.journal
SCRIPT=$SANDBOX/.platform/commands.script
TMP=$SANDBOX/tmp

# The converter the device image brings, as a PC stand-in over ffmpeg.
cat >"$TMP/png2bmp" <<'SH'
#!/bin/sh
ffmpeg -loglevel error -y -i "$1" -pix_fmt bgr24 "$2" && echo success
SH
chmod 755 "$TMP/png2bmp"
png2bmp_row="exec	/tmp/png2bmp	"
printf '%s\n' "$png2bmp_row" >"$SCRIPT"

start() {
  e2e_start "$ENCODERD"
  http_wait "$URL/index.html" 30
}
# Waits for the daemon to end by itself (seconds); its exit status in ENDED.
daemon_ends() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do kill -0 "$DAEMON_PID" 2>/dev/null || break; sleep 0.1; done
  wait "$DAEMON_PID"
  ENDED=$?
  DAEMON_PID=
}
upload() {  # name, file, session, curl options...
  local name=$1 file=$2 id=$3
  shift 3
  peer curl -s -m 30 -H 'Expect:' "$@" -u "vomut:$pw" -F "upgrade=@$file;filename=$name" "$URL/x?id=$id" -o "$W/$id.reply"
}
progress() { peer curl -s -m 5 -u "vomut:$pw" "$URL/up_progress?id=$1"; }
wait_progress() {  # session, wanted text, seconds
  local i got
  for ((i = 0; i < $3 * 10; i++)); do
    got=$(progress "$1")
    [ "$got" = "$2" ] && return 0
    [ "$got" = -1 ] || [ "$got" = 1 ] && break
    sleep 0.1
  done
  echo "  session $1: $got, not $2"
  return 1
}
dots() { [ "$(tr -d . <"$W/$1.reply" | wc -c)" = 0 ] && [ "$(wc -c <"$W/$1.reply")" = 10240 ]; }
tmp_listing() { (cd "$TMP" && find . ! -name uk.rar ! -name . | sort); }
mode_755() { [ "$(stat -c %a "$1")" = 755 ]; }
# Debian's interpreter: a version manager's shim costs seconds per start on a loaded machine.
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3
tool() { peer "$PY" "$PEER_TOOL" "$@"; }
stored() { wait_progress "$1" 1 20 && cmp -s "$2" "$3"; }
refused_without_reboot() { wait_progress "$1" -1 10 && ! grep -q '^reboot' "$JOURNAL"; }
# Every progress text seen is 0, 0.xx or 1, in order, with some 0.xx and the 1.
climbed() {
  grep -q '^0\.[0-9][0-9]$' "$1" && grep -q '^1$' "$1" &&
    grep -E '^(0|0\.[0-9]+|1)$' "$1" | sed 's/^1$/1.00/' | sort -c -n
}
installed() { cmp -s "$W/tool" "$TMP/tool" && mode_755 "$TMP/tool" && mode_755 "$TMP/uk.txt" && mode_755 "$TMP/lib/x.so"; }
script_then_reboot() {
  [ "$(grep -E '^sh /tmp/uk.txt$|^reboot -d' "$JOURNAL" | head -2 | tr '\n' ' ')" = "sh /tmp/uk.txt reboot -d 2 & " ]
}
unchanged_address() {
  local i
  for ((i = 0; i < 50; i++)); do grep -q 'address change from .* refused' "$SANDBOX/daemon.log" && break; sleep 0.1; done
  grep -q "^ip:$DEVICE_IP\$" "$SANDBOX/enc/enc.ini" && kill -0 "$DAEMON_PID"
}
# The fields of the first reply line of a search, in F (no processes: they are slow on a loaded machine).
fields() {
  local pair
  declare -gA F=()
  for pair in ${1%%$'\n'*}; do F[${pair%%=*}]=${pair#*=}; done
}

e2e_start "$ENCODERD"
"$PY" "$PEER_TOOL" fixtures "$W"
http_wait "$URL/index.html" 30 || { echo "FAILED: the daemon did not start"; e2e_finish; }

# An upload that a foreign page sends with the browser's login is refused on its header.
settings_before=$(md5sum <"$SANDBOX/enc/enc_persistent.ini")
printf 'html_password:taken\n' >"$W/foreign.ini"
check "an upload with a foreign Origin gets 403" is_code 403 -H 'Expect:' -H 'Origin: http://evil.example' \
  -u "vomut:$pw" -F "upgrade=@$W/foreign.ini;filename=enc_persistent.ini" "$URL/x?id=f1"
check "  ... and enc_persistent.ini is unchanged" test "$settings_before" = "$(md5sum <"$SANDBOX/enc/enc_persistent.ini")"

# Device search.
found=$(tool search "$DEVICE_IP")
check "a search is answered twice with one 184-byte record" test -n "$found"
fields "$found"
check "the record carries 101, the tag 301, the address and the ports" test \
  "${F[command]} ${F[tag]} ${F[ip]} ${F[mask]} ${F[http]}" = "101 301 $DEVICE_IP 255.255.255.0 8086"
check "0, 183 and 185 bytes get nothing" tool silent "$DEVICE_IP"
tool set "$DEVICE_IP" 192.0.2.20 255.255.255.0 "$PEER_IP" wrong
tool set "$DEVICE_IP" 127.0.0.1 255.0.0.0 0.0.0.0
check "a mismatched or insane address request changes nothing" unchanged_address
check "the insane request is refused with a line" grep -q 'address change from 192.0.2.1:40000 refused' \
  "$SANDBOX/daemon.log"

# Logos.
upload logo1.bmp "$W/ok.bmp" l1
check "an 800x600 BMP logo is stored" stored l1 "$W/ok.bmp" "$SANDBOX/enc/logo1.bmp"
upload logo9.bmp "$W/big.bmp" l2
check "a 1000x600 BMP logo is refused" wait_progress l2 -1 10
upload logo2.png "$W/logo.png" l3
check "a $(wc -c <"$W/logo.png")-byte PNG logo ends as a BMP in /enc" wait_progress l3 1 20
check "  ... which is a BMP" test "$(head -c 2 "$SANDBOX/enc/logo2.bmp" 2>/dev/null)" = BM
upload logo3.png "$W/huge.png" l4
check "a 2000000-byte PNG logo is refused" wait_progress l4 -1 10
n=0
for name in 'logo$(reboot).png' 'logo`id`.png' 'logo|id.png' 'logo&id.png'; do
  n=$((n + 1))
  upload "$name" "$W/logo.png" "name$n"
  check "the logo name $name is refused" wait_progress "name$n" -1 10
done
upload load "$W/load" big
check "a 20 MB upload gets exactly 10240 dots" dots big
check "  ... and is stored" stored big "$W/load" "$SANDBOX/enc/load"

# Bad archives: nothing but uk.rar appears in /tmp, no script, no reboot.
before=$(tmp_listing)
for i in 1 2 3 4 5 6 7 8 9; do
  upload uk.rar "$W/b$i.rar" "b$i"
  check "bad archive $i is refused" wait_progress "b$i" -1 10
done
check "  ... /tmp holds nothing new but uk.rar" test "$(tmp_listing)" = "$before"
check "  ... no script ran and no reboot" sh -c "! grep -qE '^sh |^reboot' '$JOURNAL'"

printf '%s\n1\tsh /tmp/uk.txt\t\n' "$png2bmp_row" >"$SCRIPT"
upload uk.rar "$W/fw.rar" s0
check "a script that fails gives -1 and no reboot" refused_without_reboot s0
printf '%s\n' "$png2bmp_row" >"$SCRIPT"
: >"$JOURNAL"

# The upgrade: dots, climbing progress, files in /tmp, script, reboot.
# Polls until the upgrade is done (or 20 s pass).
(for _ in $(seq 200); do
  p=$(progress s1)
  echo "$p"
  [ "$p" = 1 ] || [ "$p" = -1 ] && break
  sleep 0.1
done) >"$W/climb" 2>/dev/null &
climber=$!
upload uk.rar "$W/fw.rar" s1 --limit-rate 400k
wait "$climber"
check "the upgrade gets exactly 10240 dots" dots s1
check "its progress climbs through 0.xx to 1" climbed "$W/climb"
daemon_ends 20
check "the upgrade reboots (exit 86)" test "$ENDED" = 86
check "its files are in /tmp with mode 0755" installed
check "the script ran before the reboot" script_then_reboot

# An address change: saved, rebooted, reported by the restarted daemon.
start || { echo "FAILED: the daemon did not restart"; e2e_finish; }
tool set "$DEVICE_IP" 192.0.2.20 255.255.255.0 192.0.2.1
daemon_ends 20
check "a matching sane address request reboots (exit 86)" test "$ENDED" = 86
check "  ... after saving it" grep -q '^ip:192.0.2.20$' "$SANDBOX/enc/enc.ini"
start || { echo "FAILED: the daemon did not restart"; e2e_finish; }
fields "$(tool search "$DEVICE_IP")"
check "the restarted daemon reports the new address" test "${F[ip]}" = 192.0.2.20
e2e_finish
