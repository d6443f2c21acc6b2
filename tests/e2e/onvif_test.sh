#!/usr/bin/env bash
# ONVIF and WS-Discovery against real peers in the peer namespace: the npm
# "onvif" 0.8.3 client (discovery, its start-up, stream URIs that ffprobe
# opens, device information, the clock and the reboot with and without the
# login), raw requests with curl (SOAP only by POST, nothing from a foreign
# page), Debian's wsdd (its Hello, Bye and Probes must draw nothing), a Probe
# that is not UTF-8 (no answer) beside one whose answer xmllint reads, and a
# flood of Probes that may draw only the cap.
. "$(dirname "$0")/http_lib.sh"
ONVIF_DIR=$(realpath "$(dirname "$0")/onvif")
for tool in node npm ffprobe wsdd python3 curl xmllint; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (tools/packages/test-onvif.txt)"; exit 1; }
done
if [ ! -d "$ONVIF_DIR/node_modules/onvif" ]; then
  (cd "$ONVIF_DIR" && npm ci --no-audit --no-fund --silent) || { echo "FAILED: npm ci in $ONVIF_DIR"; exit 1; }
fi
WSDD_PID=
onvif_cleanup() {
  [ -n "$WSDD_PID" ] && kill "$WSDD_PID" 2>/dev/null
  [ -n "$WSDD_PID" ] && wait "$WSDD_PID" 2>/dev/null
  e2e_cleanup
}
trap onvif_cleanup EXIT

http_install "$1"
e2e_network
pw=Onvif-Pa55
journal=$SANDBOX/.platform/commands.journal
http_settings "ip:$DEVICE_IP" "html_password:$pw" "mac:00:1A:2B:3C:4D:5E" "time_zone:8" \
  "g0_s1_rtsp_enable:1" "g0_s1_venc_prefer_width:640" "g0_s1_venc_prefer_height:360" \
  $(for g in 1 2 3 4 5 6 7; do echo "g${g}_s0_rtsp_enable:0"; done)
e2e_start "$ENCODERD"
check "the web server answers" http_wait "$URL/index.html" 30

client() { peer node "$ONVIF_DIR/client.js" "$@"; }
soap() {  # path, body element -> "status body"
  peer curl -s -m 10 -o "$SANDBOX/soap.out" -w '%{http_code}' -H 'Content-Type: application/soap+xml' \
    --data-binary "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>$2</soap:Body></soap:Envelope>" \
    "$URL$1"
  printf ' %s' "$(cat "$SANDBOX/soap.out")"
}
matches() { [[ $1 == $2 ]]; }  # text, glob pattern

# Discovery, with Debian's wsdd beside it: only the npm client's Probe may draw
# answers, counted by the device namespace's own UDP counter.
udp_sent() { ip netns exec "$DEV_NS" awk '/^Udp:/ { if (n++) print $5 }' /proc/net/snmp; }
before=$(udp_sent)
peer wsdd -i eth0 -4 -t -n wsdpeer -D -s -v -v >"$SANDBOX/wsdd.log" 2>&1 &
WSDD_PID=$!
# Discovery reopens its socket after each network step (about a second): a
# client probes again when nothing answered, and only an answered Probe counts.
for attempt in 1 2 3 4; do
  found=$(client probe)
  matches "$found" "*\"xaddrs\":\\[\"http://$DEVICE_IP/onvif/device_service\"\\]*" && break
done
check "Discovery.probe finds the device at its device service ($found)" \
  matches "$found" "*\"xaddrs\":\\[\"http://$DEVICE_IP/onvif/device_service\"\\]*"
check "its endpoint comes from the MAC" matches "$found" '*"address":"urn:uuid:99e68065-39b6-cd88-b8ea-001a:2b:3c:4d:5e"*'
for ((i = 0; i < 100; i++)); do grep -q 'Probe' "$SANDBOX/wsdd.log" && break; sleep 0.1; done
kill "$WSDD_PID"; wait "$WSDD_PID" 2>/dev/null; WSDD_PID=  # its Bye
sleep 0.5
answers=$(($(udp_sent) - before))
check "wsdd's Hello, Probes and Bye draw nothing: only the 3 answers to the npm Probe ($answers)" test "$answers" = 3
check "wsdd sent its Hello and a Probe" sh -c "grep -q Hello '$SANDBOX/wsdd.log' && grep -q Probe '$SANDBOX/wsdd.log'"

read -r answered others broken <<<"$(peer python3 "$ONVIF_DIR/probe.py" "$DEVICE_IP" "$SANDBOX/probe.xml")"
check "a normal Probe is answered ($answered answers)" test "$answered" -ge 1
check "a Probe whose MessageID is not UTF-8 draws nothing ($others answers)" test "$others" = 0
check "every answer is UTF-8 ($broken are not)" test "$broken" = 0
check "xmllint reads the ProbeMatches" xmllint --noout "$SANDBOX/probe.xml"

flood=$(peer python3 "$ONVIF_DIR/flood.py" "$DEVICE_IP" 1000 1 urn:uuid:X)
read -r drawn took related <<<"$flood"
cap=$((20 * (${took%.*} + 1)))
check "1000 Probes in a second draw at most the cap ($drawn answers in $took s, cap $cap)" \
  test "$drawn" -ge 3 -a "$drawn" -le "$cap"
check "MessageID urn:uuid:X gets RelatesTo urn:uuid:X, three times ($related)" test "$related" = 3

# The client's start-up and media.
conn=$(client connect "$DEVICE_IP" "$pw")
echo "  connect: $conn"
eval "$(printf '%s' "$conn" | python3 -c 'import json, shlex, sys
d = json.loads(sys.stdin.readline() or "{}")
profiles = d.get("profiles", [])
print("serial=%s" % shlex.quote(str(d.get("serial"))))
print("uris=%s" % shlex.quote(" ".join(sorted(p["token"] + "=" + p["uri"] for p in profiles))))
print("rows=%s" % shlex.quote(" ".join("%s,%sx%s" % (p["uri"], p["width"], p["height"]) for p in profiles)))')"
check "Cam.connect and getDeviceInformation: the serial from mac" test "$serial" = "001A:2B:3C:4D:5E"
check "two profiles, each with its RTSP URI" test "$uris" = "XProfile0=rtsp://$DEVICE_IP/0 XProfile1=rtsp://$DEVICE_IP/1"
# The video size at an RTSP URI, once its stream plays (503 until its outputs open).
video_size() {  # url
  peer timeout 20 ffprobe -v quiet -rtsp_transport tcp -select_streams v:0 -show_entries stream=width,height \
    -of csv=s=x:p=0 "$1" | grep .
}
n=0
probes=()
for row in $rows; do
  e2e_until 60 video_size "${row%,*}" >"$SANDBOX/size.$n" &
  probes+=($!)
  n=$((n + 1))
done
wait "${probes[@]}"
n=0
for row in $rows; do
  size=$(head -n 1 "$SANDBOX/size.$n")
  check "ffprobe ${row%,*} shows the size GetProfiles reported (${row#*,})" test "$size" = "${row#*,}"
  n=$((n + 1))
done

# Raw requests.
reply=$(soap /onvif/device_service '<GetServiceCapabilities xmlns="http://www.onvif.org/ver10/device/wsdl"/>')
check "GetServiceCapabilities gets the ActionNotSupported fault" matches "$reply" '500 *<SOAP-ENV:Value>ter:ActionNotSupported<*'
reply=$(soap /onvif/Media '<GetProfiles xmlns="http://www.onvif.org/ver10/media/wsdl"/>')
check "a soap:Envelope without a declaration is answered" matches "$reply" '200 *token="XProfile1"*'
reply=$(soap /onvif/device_service '<GetServices xmlns="http://www.onvif.org/ver10/device/wsdl"><IncludeCapability>false</IncludeCapability></GetServices>')
check "GetServices lists the device service under the ONVIF Core namespace" matches "$reply" \
  "200 *<tds:Namespace>http://www.onvif.org/ver10/device/wsdl</tds:Namespace><tds:XAddr>http://$DEVICE_IP/onvif/services<*"
check "xmllint reads the GetServices answer" sh -c 'printf %s "${1#* }" | xmllint --noout -' sh "$reply"
# LocalDateTime is UTCDateTime moved by time_zone (8): the zone file written at
# start is the one local time follows.
reply=$(soap /onvif/device_service '<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>')
ahead=$(printf '%s' "${reply#* }" | python3 -c 'import calendar, re, sys
text = sys.stdin.read()
def at(element):
    part = text[text.index("<tt:%s>" % element):]
    n = [int(re.search("<tt:%s>([0-9]+)<" % tag, part).group(1)) for tag in ("Year", "Month", "Day", "Hour", "Minute", "Second")]
    return calendar.timegm(tuple(n) + (0, 0, 0))
print(at("LocalDateTime") - at("UTCDateTime"))')
check "GetSystemDateAndTime names the zone CST-8" matches "$reply" "200 *<tt:TZ>CST-8:00:00</tt:TZ>*"
check "its LocalDateTime is 8 hours ahead of its UTCDateTime (${ahead:-?} s)" test "${ahead:-}" = 28800
check "SystemReboot without a login gets the Digest challenge" \
  test "$(soap /onvif/device_service '<SystemReboot xmlns="http://www.onvif.org/ver10/device/wsdl"/>' | cut -c1-3)" = 401

# What a foreign page can make a logged-in browser send runs nothing.
reboot_envelope='<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body><SystemReboot xmlns="http://www.onvif.org/ver10/device/wsdl"/></s:Body></s:Envelope>'
check "an ONVIF GET with xml= gets 405 with Allow: POST" sh -c "ip netns exec $PEER_NS curl -s -m 10 -D - -o /dev/null \
  -u 'vomut:$pw' -H 'Origin: http://evil.example' -G --data-urlencode 'xml=$reboot_envelope' \
  '$URL/onvif/device_service' | tr -d '\r' | grep -qx 'Allow: POST' "
check "  ... its status is 405" is_code 405 -u "vomut:$pw" -G --data-urlencode "xml=$reboot_envelope" \
  "$URL/onvif/device_service"
check "a SystemReboot posted from a foreign page gets 403" is_code 403 -u "vomut:$pw" \
  -H 'Sec-Fetch-Site: cross-site' -H 'Content-Type: application/soap+xml' --data-binary "$reboot_envelope" \
  "$URL/onvif/device_service"
check "  ... and no reboot is journaled" sh -c "! grep -q '^reboot' '$journal'"
check "  ... and the daemon keeps running" kill -0 "$DAEMON_PID"

# The clock and the reboot (last): only with the right password.
admin=$(client admin "$DEVICE_IP" "$pw")
answered=$(date +%s)
for ((i = 0; i < 150; i++)); do kill -0 "$DAEMON_PID" 2>/dev/null || break; sleep 0.1; done
wait "$DAEMON_PID"
status=$?
DAEMON_PID=
elapsed=$(($(date +%s) - answered))
echo "  admin: $admin"
# The answers as shell variables r_<step>.
eval "$(printf '%s' "$admin" | python3 -c 'import json, shlex, sys
for k, v in json.loads(sys.stdin.readline() or "{}").items(): print("r_%s=%s" % (k, shlex.quote(str(v))))')"
check "a wrong UsernameToken may not set the clock" matches "${r_date_wrong_token:-}" 'error: *'
check "nor a wrong Digest login" matches "${r_date_wrong_digest:-}" 'error: *'
check "setSystemDateAndTime with the UsernameToken" test "${r_date_token:-}" = ok
check "setSystemDateAndTime after the 401 with HTTP Digest" test "${r_date_digest:-}" = ok
check "the date line is journaled twice, as argv" test "$(grep -c '^date -u -s 2030.01.02-03:04:05$' "$journal")" = 2
check "systemReboot with a wrong password is refused" \
  test "${r_reboot_wrong:-}" = "error: ONVIF SOAP Fault: Sender not Authorized"
check "systemReboot at /onvif/DeviceIO" test "${r_reboot:-}" = "Rebooting in 10 seconds at /onvif/DeviceIO"
check "one reboot is journaled" test "$(grep -c '^reboot -d 6' "$journal")" = 1
check "the daemon exits 86 about 6 s after the answer (status $status after ${elapsed} s)" \
  test "$status" = 86 -a "$elapsed" -ge 3 -a "$elapsed" -le 15
e2e_finish
