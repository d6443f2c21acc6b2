#!/usr/bin/env bash
# The device-wide pages with curl from another namespace: the version, the
# advanced settings (a clamped value reaches new TS readers), the status
# document (its audio figures follow the audio switch), the diagnostic
# commands as argv on a fixed list, the reboot that ends the emulated device,
# and the factory reset whose settings the next start has.
. "$(dirname "$0")/http_lib.sh"
http_install "$1"
e2e_network
subs=()
for g in 0 1 2 3 4 5 6 7; do subs+=("g${g}_s1_http_flv_enable:0" "g${g}_s1_http_private_enable:0"); done
http_settings "g0_s0_venc_width_height_same_as_input:0" "g0_s0_venc_prefer_width:640" \
  "g0_s0_venc_prefer_height:360" "g0_s0_http_hls_enable:1" "g0_s0_srt_enable:1" "g0_s0_multicast_enable:1" \
  "g0_s0_multicast_ip:238.0.0.1" "g0_s0_multicast_port:1234" "${subs[@]}"
mkdir -p "$SANDBOX/.platform"
printf '0\tping 192.0.2.1\tPING 192.0.2.1 (192.0.2.1): 56 data bytes\\n1 packets received\n' \
  >"$SANDBOX/.platform/commands.script"
e2e_start "$ENCODERD"
check "the server answers" http_wait "$URL/index.html" 30
get() { peer curl -s -m 10 -u vomut:vomut "$URL$1"; }
journal() { cat "$SANDBOX/.platform/commands.journal" 2>/dev/null; }

check "the version document" test "$(get /get_version | base64 -w0)" = \
  "$(printf '<?xml version="1.0" encoding="UTF-8"?>\r\n<version>\r\n1.56</version>\r\n' | base64 -w0)"
check "the thread list parses" sh -c "ip netns exec $PEER_NS curl -s -u vomut:vomut $URL/threads | xmllint --noout -"
check "the start page is served" test "$(get /)" = "$(cat "$WEB_FIXTURE/index.html")"

check "ts_once=500 answers succeed" test "$(get '/set_adv?ts_once=500')" = succeed
check "and stores 128" grep -qx "ts_once:128" "$SANDBOX/enc/enc.ini"
check "a new /0.ts reader decodes" sh -c "ip netns exec $PEER_NS timeout 20 ffprobe -v fatal -analyzeduration 1500000 \
  -show_entries stream=codec_name -of csv=p=0 $URL/0.ts | grep -q h264"
check "a refused value answers failed" test "$(get '/set_adv?ts_once=9&max_qp=51')" = failed
check "and changes nothing" grep -qx "ts_once:128" "$SANDBOX/enc/enc.ini"

before=$(journal | wc -l)
check "ping returns the scripted output" sh -c "ip netns exec $PEER_NS curl -s -u vomut:vomut \
  '$URL/debug?cmd=ping%20192.0.2.1' | grep -q '1 packets received'"
check "and journals exactly one argv line" test "$(journal | tail -n +$((before + 1)))" = "ping 192.0.2.1 -w 1 -W 1 -c 1"
before=$(journal | wc -l)
check "ping with a shell tail gives nothing" test -z "$(get '/debug?cmd=ping%201.2.3.4;reboot')"
check "cat of the settings gives nothing" test -z "$(get '/debug?cmd=cat&file=/enc/enc.ini')"
check "and nothing was run" test "$(journal | wc -l)" = "$before"

# The status document: fixed version texts, the stand-in's input, addresses a
# player opens, and the client counts while clients read.
status() { get /get_status | xmllint --xpath "string($1)" - 2>/dev/null; }
check "the status parses" sh -c "ip netns exec $PEER_NS curl -s -u vomut:vomut $URL/get_status | xmllint --noout -"
check "version and build time" test "$(status /status/version)/$(status /status/buildtime)" = "1.56/Mar 11 2021 17:19:52"
check "group 0 shows 1280x720 at 30" test "$(status "/status/vi[@id='0']/width")x$(status "/status/vi[@id='0']/height")@$(
  status "/status/vi[@id='0']/framerate")" = "1280x720@30"
probe() { peer timeout 20 ffprobe -v fatal -analyzeduration 1500000 -show_entries stream=codec_name -of csv=p=0 "$@" |
  grep -q h264; }
ts_url=$(status "/status/vi[@id='0']/venc[@id='0']/ts_url0")
rtsp_url=$(status "/status/vi[@id='0']/venc[@id='0']/rtsp_url0")
check "the ts address ($ts_url) opens" probe "$ts_url"
check "the rtsp address ($rtsp_url) opens" probe -rtsp_transport tcp "$rtsp_url"
# Every other playable address stream 0 shows opens too.
for element in flv_url0 hls_url0 srt_url0 multicast_url0; do
  url=$(status "/status/vi[@id='0']/venc[@id='0']/$element")
  check "the $element address (${url:-none}) opens" e2e_until 30 probe "$url"
done
user_count_is() { [ "$(status "/status/user/$1")" = "$2" ]; }
ip netns exec "$PEER_NS" curl -s -m 20 -o /dev/null -u vomut:vomut "$URL/0.ts" &
reader=$!
check "ts0 is 1 while a curl reads /0.ts" e2e_until 15 user_count_is ts0 1
kill "$reader" 2>/dev/null; wait "$reader" 2>/dev/null
check "ts0 is 0 after it" e2e_until 15 user_count_is ts0 0
ip netns exec "$PEER_NS" timeout 20 ffmpeg -v quiet -rtsp_transport tcp -i "$rtsp_url" -f null - </dev/null &
player=$!
check "rtsp counts the player" e2e_until 15 user_count_is rtsp 1
kill "$player" 2>/dev/null; wait "$player" 2>/dev/null

# The audio figures: group 0's audio frame count grows while its audio plays,
# and stops with the audio indicator once video_only switches audio off.
aitick_grows() {
  local a b
  a=$(status /status/aitick)
  sleep 0.5
  b=$(status /status/aitick)
  [ -n "$a" ] && [ -n "$b" ] && [ "$b" -gt "$a" ]
}
aitick_still() {
  local a b
  a=$(status /status/aitick)
  sleep 1.5
  b=$(status /status/aitick)
  [ -n "$a" ] && [ "$a" = "$b" ]
}
audio_ok_is() { [ "$(status "/status/ai[@id='0']/audio_ok")" = "$1" ]; }
check "aitick grows while group 0's audio plays" e2e_until 15 aitick_grows
check "and the audio indicator is on" e2e_until 10 audio_ok_is 1
check "video_only=1 answers succeed" test "$(get '/set_adv?video_only=1')" = succeed
check "aitick stops growing" e2e_until 20 aitick_still
check "and the audio indicator goes off" e2e_until 10 audio_ok_is 0
check "video_only=0 answers succeed" test "$(get '/set_adv?video_only=0')" = succeed
check "aitick grows again" e2e_until 20 aitick_grows

# The login password: a wrong old one answers failed and keeps it (the rest is
# stored); the right one changes it for Basic and Digest; no password is printed.
check "a wrong old password answers failed" \
  test "$(get '/set_sys?old_password=nope&html_password=N3w-secret&hostname=renamed')" = failed
check "the host name of the same request is stored" grep -qx "hostname:renamed" "$SANDBOX/enc/enc.ini"
check "the right old password answers succeed" \
  test "$(get '/set_sys?old_password=vomut&html_password=N3w-secret')" = succeed
check "Basic with the new password" is_code 200 -u vomut:N3w-secret "$URL/get_sys"
check "Digest with the new password" is_code 200 --digest -u vomut:N3w-secret "$URL/get_sys"
check "the old password no longer works" is_code 401 -u vomut:vomut "$URL/get_sys"
check "no password in the daemon's output" sh -c "! grep -q 'N3w-secret\|nope' '$SANDBOX/daemon.log'"
get() { peer curl -s -m 10 -u vomut:N3w-secret "$URL$1"; }

start=$(date +%s)
check "reboot answers succeed" test "$(get /reboot)" = succeed
wait "$DAEMON_PID"
status=$?
DAEMON_PID=
elapsed=$(($(date +%s) - start))
check "the device ends with status 86 after about 6 s ($status, $elapsed s)" test "$status" = 86 -a "$elapsed" -ge 5
check "the reboot lines are journaled" sh -c "grep -qx 'reboot -d 6 &' '$SANDBOX/.platform/commands.journal'"

# Factory reset: the image's /tmp/enc.ini replaces the settings, the logos go,
# and a save after it (another setter) cannot write the old settings back.
mkdir -p "$SANDBOX/tmp"
printf 'hostname:Factory\nts_once:9\n' >"$SANDBOX/tmp/enc.ini"
echo BM >"$SANDBOX/enc/logo1.bmp"
e2e_start "$ENCODERD"
check "the server answers again" http_wait "$URL/index.html" 30
check "reset answers succeed" test "$(get /reset)" = succeed
check "a setter after it cannot save" test "$(get '/set_adv?ts_once=100')" = failed
wait "$DAEMON_PID"
status=$?
DAEMON_PID=
check "the device ends with status 86 ($status)" test "$status" = 86
check "the logo is gone" test ! -e "$SANDBOX/enc/logo1.bmp"
e2e_start "$ENCODERD"
check "the server answers after the reset" http_wait "$URL/index.html" 30
check "the next start has the restored settings" sh -c "ip netns exec $PEER_NS curl -s -u vomut:vomut $URL/get_sys |
  grep -q '<hostname>Factory</hostname>' && ip netns exec $PEER_NS curl -s -u vomut:vomut $URL/get_adv |
  grep -q '<ts_once>9</ts_once>'"
e2e_finish
