#!/usr/bin/env bash
# The settings pages' contract with curl from another namespace: the five
# documents parse (also after texts with markup characters and non-ASCII were
# stored), every route needs the login, setters refuse foreign origins, the
# documents posted back change nothing, and the setters reach the running
# pipeline: a bit rate in place, a codec by a group restart that leaves the
# other group's readers alone, a new FLV path at once, a rotation by a full restart.
. "$(dirname "$0")/http_lib.sh"
http_install "$1"
e2e_network
# Group 0's main stream small, the sub streams off: the machine may be loaded.
subs=()
for g in 0 1 2 3 4 5 6 7; do subs+=("g${g}_s1_http_flv_enable:0" "g${g}_s1_http_private_enable:0"); done
http_settings "g0_s0_venc_width_height_same_as_input:0" "g0_s0_venc_prefer_width:640" \
  "g0_s0_venc_prefer_height:360" "${subs[@]}"
export ENCODERD_DUMP_STREAM=0:/tmp/stream0.h264
READER_PID=
ui_cleanup() {
  [ -n "$READER_PID" ] && kill "$READER_PID" 2>/dev/null && wait "$READER_PID" 2>/dev/null
  e2e_cleanup
}
trap ui_cleanup EXIT
e2e_start "$ENCODERD"
check "the server answers" http_wait "$URL/index.html" 30

basic=(-u vomut:vomut)
digest=(--digest -u vomut:vomut)
get() { peer curl -s -m 10 "${basic[@]}" "$URL$1"; }
# setter <path> <name=value>...: the values URL-encoded as a page sends them.
setter() {
  local path=$1 args=() pair
  shift
  for pair in "$@"; do args+=(--data-urlencode "$pair"); done
  peer curl -s -m 10 "${digest[@]}" -G "${args[@]}" "$URL$path"
}
parses() { get "$1" | xmllint --noout - 2>&1; }
log_since() { tail -c +$(($1 + 1)) "$SANDBOX/daemon.log"; }
log_mark() { stat -c %s "$SANDBOX/daemon.log"; }
wait_log() {  # mark, pattern, seconds
  local i
  for ((i = 0; i < $3 * 10; i++)); do log_since "$1" | grep -q "$2" && return 0; sleep 0.1; done
  return 1
}
stream_field() {  # url, entry (width, height, codec_name)
  peer timeout 20 ffprobe -v fatal -rw_timeout 10000000 -analyzeduration 1500000 -select_streams v:0 \
    -show_entries "stream=$2" \
    -of csv=p=0 "$1" 2>/dev/null | head -n 1
}

enc_before=$(md5sum <"$SANDBOX/enc/enc.ini")
routes=(/get_sys /get_adv /get_input /get_output /get_osd /set_input /set_output /set_osd)
unauthorised=0
for r in "${routes[@]}"; do [ "$(code "$URL$r?input=1&venc_bitrate=1000")" = 401 ] || unauthorised=1; done
check "every route answers 401 without the login" test "$unauthorised" = 0
check "enc.ini is unchanged by them" test "$enc_before" = "$(md5sum <"$SANDBOX/enc/enc.ini")"
check "Digest reads the output document" sh -c "ip netns exec $PEER_NS curl -s --digest -u vomut:vomut \
  '$URL/get_output?input=1' | grep -q '<venc_codec_supported>H.265,H.264,MJPEG</venc_codec_supported>'"
check "a setter from a foreign page gets 403" \
  is_code 403 "${basic[@]}" -H "Origin: http://evil.example" "$URL/set_osd?txt=x"
check "an <img> of a foreign page (Sec-Fetch-Site: cross-site, no Origin or Referer) gets 403" \
  is_code 403 "${basic[@]}" -H "Sec-Fetch-Site: cross-site" "$URL/set_osd?txt=x"
check "enc.ini is unchanged by them" test "$enc_before" = "$(md5sum <"$SANDBOX/enc/enc.ini")"

# The documents posted back under the setters' names change nothing.
declare -A rename=([vi_rotate]=rotate [vi_flip_mirror]=flip_mirror [vi_crop_enable]=crop_enable [vi_crop_x]=crop_x
  [vi_crop_y]=crop_y [vi_crop_width]=crop_width [vi_crop_height]=crop_height [venc_min_qp]=min_qp
  [venc_max_qp]=max_qp [aenc_samplerate_same_as_input]=samplerate_same_as_input)
post_back() {  # document path, setter path
  local pairs=() name value
  while IFS=$'\t' read -r name value; do pairs+=("${rename[$name]:-$name}=$value"); done < <(
    get "$1" | tr -d '\r' | sed -n 's#^<\([a-z0-9_]*\)>\(.*\)</\1>$#\1\t\2#p')
  setter "$2" "${pairs[@]}"
}
# The capture size follows the receiver's report (in memory; any save writes it).
settings_kept() { grep -v '_vi_cap_' "$SANDBOX/enc/enc.ini"; }
enc_before=$(settings_kept)
mark=$(log_mark)
check "the output document posted back succeeds" test "$(post_back '/get_output?input=1' /set_output)" = succeed
check "the overlay document posted back succeeds" \
  test "$(post_back '/get_osd?input=1&enc_chn=0&osd_chn=1' '/set_osd?input=1&enc_chn=0&osd_chn=1')" = succeed
check "enc.ini stays byte-identical but for the reported capture size" test "$enc_before" = "$(settings_kept)"
check "no group restart was asked for" sh -c "! tail -c +$((mark + 1)) '$SANDBOX/daemon.log' | grep -q 'Request Reset Group'"

# A new overlay text shows on the decoded picture without a restart: white
# text on the test card's dark band (rows 216 to 287 of 360).
band_max() {  # the brightest luma of the text's place in the latest GOPs of stream 0
  tail -c 600000 "$SANDBOX/tmp/stream0.h264" >"$SANDBOX/tail.h264"
  ffmpeg -v quiet -f h264 -i "$SANDBOX/tail.h264" -vf "crop=60:28:8:248,signalstats,metadata=print:key=lavfi.signalstats.YMAX:file=-" \
    -f null - | awk -F= '/signalstats/ {v = $2} END {printf "%d", v}'
}
check "stream 0 is dumped" e2e_wait_file "$SANDBOX/tmp/stream0.h264" 20
before=$(band_max)
mark=$(log_mark)
check "a new overlay text answers succeed" test "$(setter /set_osd input=0 enc_chn=0 osd_chn=0 enable=1 type=0 x=8 \
  y=248 font_size=24 alpha=128 color=16777215 bcolor=15856113 txt=HH)" = succeed
for _ in $(seq 1 20); do [ "$(band_max)" -gt 150 ] && break; sleep 0.3; done
check "the text shows on the picture (YMAX $before, then $(band_max))" test "$(band_max)" -gt 150 -a "$before" -lt 100
check "without a restart" sh -c "! tail -c +$((mark + 1)) '$SANDBOX/daemon.log' | grep -q 'Restart Group\\|Reset Group'"

# Markup characters and non-ASCII text stored, every document still parses.
check "an overlay text with < & ' \" and UTF-8 is stored" \
  test "$(setter /set_osd input=0 enc_chn=0 osd_chn=3 "txt=a<b & 'c' \"d\" é中")" = succeed
check "a publish address with them is stored" \
  test "$(setter /set_output input=7 output=1 "rtmp_publish_uri=rtmp://h/<&'\"é")" = succeed
check "a text with a control character is refused" test "$(setter /set_osd $'txt=bad\x01')" = failed
for doc in /get_sys /get_adv "/get_input?input=1" "/get_output?input=7&output=1" "/get_osd?osd_chn=3"; do
  check "xmllint accepts $doc" parses "$doc"
done
check "the overlay text comes back escaped" sh -c "ip netns exec $PEER_NS curl -s -u vomut:vomut '$URL/get_osd?osd_chn=3' |
  grep -q '<txt>a&lt;b &amp; &apos;c&apos; &quot;d&quot; é中</txt>'"


check "/2.ts carries H.264 first" test "$(stream_field "$URL/2.ts" codec_name)" = h264
mark=$(log_mark)
check "only venc_bitrate answers succeed" test "$(setter /set_output input=1 output=0 venc_bitrate=1000)" = succeed
check "and restarts no group" sh -c "! tail -c +$((mark + 1)) '$SANDBOX/daemon.log' | grep -q 'Request Reset Group'"
check "a bit rate past 32 bits is refused" test "$(setter /set_output input=1 venc_bitrate=4294967328)" = failed

# A reader of group 0 runs over group 1's restart.
peer python3 - "$DEVICE_IP" "$SANDBOX/reader.out" "$SANDBOX/reader.stop" <<'EOF' &
import os, socket, sys, time
s = socket.create_connection((sys.argv[1], 80), timeout=5)
s.sendall(b"GET /0.ts HTTP/1.1\r\nHost: device\r\n\r\n")
last, gap, total = time.monotonic(), 0.0, 0
while not os.path.exists(sys.argv[3]):
    try:
        data = s.recv(65536)
    except socket.timeout:
        data = b"?"
        gap = max(gap, 5.0)
    if not data:
        break
    now = time.monotonic()
    gap, last, total = max(gap, now - last), now, total + len(data)
open(sys.argv[2], "w").write("%d %.2f\n" % (total, gap))
EOF
READER_PID=$!
mark=$(log_mark)
check "venc_codec=265 answers succeed" test "$(setter /set_output input=1 output=0 venc_codec=265)" = succeed
check "group 1 restarts" wait_log "$mark" "Restart Group 1" 20
check "ffprobe of /2.ts finds hevc" test "$(stream_field "$URL/2.ts" codec_name)" = hevc
check "one request and one restart of group 1" test "$(log_since "$mark" | grep -c 'Request Reset Group 1')/$(
  log_since "$mark" | grep -c 'Restart Group 1')" = 1/1

touch "$SANDBOX/reader.stop"
wait "$READER_PID"
READER_PID=
read -r bytes gap <"$SANDBOX/reader.out"
# Group 1's rebuild runs on the pump's thread, and group 0 waits for it: a
# fraction of a second, more for the sanitizer build on a loaded machine.
check "the /0.ts reader kept receiving over group 1's restart ($bytes bytes, largest gap $gap s)" \
  awk -v b="$bytes" -v g="$gap" 'BEGIN { exit !(b > 20000 && g < 3.0) }'

mark=$(log_mark)
check "a new FLV path answers succeed" test "$(setter /set_output input=0 output=0 http_flv_uri=/live/main.flv)" = succeed
check "the new FLV path is served at once" \
  test "$(stream_field "$URL/live/main.flv" codec_name)" = h264
check "the old FLV path gives 404" is_code 404 "${basic[@]}" "$URL/0.flv"

size=$(stream_field "$URL/0.ts" width,height)
check "rotate=1 answers succeed" test "$(setter /set_input input=0 rotate=1)" = succeed
turned=${size#*,},${size%,*}
for _ in $(seq 1 20); do [ "$(stream_field "$URL/0.ts" width,height)" = "$turned" ] && break; done
check "/0.ts turns from $size to $turned" test "$(stream_field "$URL/0.ts" width,height)" = "$turned"
check "the daemon keeps running" kill -0 "$DAEMON_PID"
e2e_finish
