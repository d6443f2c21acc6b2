#!/usr/bin/env bash
# With httpts_password_enable, HTTP-TS and HLS playlists need the login: ffprobe
# with the credentials in its URL plays, a bare request is refused; FLV stays free.
. "$(dirname "$0")/http_lib.sh"
http_install "$1"
e2e_network
pw=tsPass9
http_settings "html_password:$pw" "httpts_password_enable:1" "g0_s1_http_ts_enable:1" "g0_s1_venc_bitrate:1000"
e2e_start "$ENCODERD"
check "the server answers" http_wait "$URL/index.html" 30
check "a bare HTTP-TS request is refused" is_code 401 "$URL/1.ts"
check "a bare playlist request is refused" is_code 401 "$URL/1.m3u8"
ts=$(peer timeout 30 ffprobe -v fatal -rw_timeout 10000000 -show_entries stream=codec_name -of csv=p=0 \
  "http://vomut:$pw@$DEVICE_IP/1.ts" 2>&1 | sort -u | tr '\n' ' ')
check "ffprobe http://user:pass@.../1.ts plays ($ts)" sh -c "echo '$ts' | grep -q h264"
bad=$(peer timeout 30 ffprobe -v error -rw_timeout 5000000 "http://vomut:wrong@$DEVICE_IP/1.ts" 2>&1)
check "ffprobe answered the Digest challenge" grep -q 'digest user:vomut uri:/1.ts$' "$SANDBOX/daemon.log"
check "a wrong password is refused" sh -c "echo '$bad' | grep -q '401'"
check "FLV stays free" sh -c "ip netns exec $PEER_NS curl -s -m 3 -D - -o /dev/null $URL/1.flv | grep -q '^HTTP/1.1 200 OK'"
check "the password never reaches the log" sh -c "! grep -q -- '$pw' '$SANDBOX/daemon.log'"
check "the daemon keeps running" kill -0 "$DAEMON_PID"
e2e_finish
