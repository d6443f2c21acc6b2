#!/usr/bin/env bash
# The web server against curl and raw sockets from another namespace: static
# files, the 401 and 404 replies, keep-alive and pipelined requests, the three
# logins, paths that may not leave the web folder, stream URIs that must not
# free other paths, uploads judged on their header, connections that end after
# their reply (replies over the send queue's limit and refused uploads too),
# bodies over the limit, and no password in the log.
. "$(dirname "$0")/http_lib.sh"
http_install "$1"
e2e_network
pw=Pa55-word
# A stream URI on a UI path and one on a protected file: neither may free it.
http_settings "html_password:$pw" "g0_s1_http_flv_uri:/debug" "g1_s0_http_jpg_uri:/settings.ini"
ln -s ../nosig.yuv "$SANDBOX/bin/web/outside.html"
e2e_start "$ENCODERD"
check "the server answers on port 80" http_wait "$URL/index.html" 30

check "a page is served as it is" test "$(peer curl -s "$URL/index.html")" = "$(cat "$WEB_FIXTURE/index.html")"
check "a page in a folder, on http_port too" is_code 200 "http://$DEVICE_IP:8086/css/site.css"
check "a script has its content type" sh -c "ip netns exec $PEER_NS curl -s -D - -o /dev/null $URL/app.js |
  grep -q '^Content-Type: application/x-javascript; charset=utf-8'"
not_found=$'HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nContent-Type: */*\r\n\r\n'
check "a missing page gets exactly the 404 reply" test \
  "$(peer curl -s -i "$URL/missing.css" | base64 -w0)" = "$(printf '%s' "$not_found" | base64 -w0)"
challenge=$(peer curl -s -i "$URL/settings.ini")
check "a protected file asks for a Digest login in realm zelk" sh -c "printf '%s' '$challenge' |
  grep -q '^HTTP/1.1 401 UNAUTHORIZED' && printf '%s' '$challenge' | grep -q 'WWW-Authenticate: Digest qop=\"auth\", realm=\"zelk\", nonce=\"[0-9a-f]\{32\}\"'"
check "query login" is_code 200 "$URL/settings.ini?user=vomut&pass=$pw"
check "query login with a wrong password" is_code 401 "$URL/settings.ini?user=vomut&pass=wrong"
check "curl -u (Basic)" is_code 200 -u "vomut:$pw" "$URL/settings.ini"
check "curl --digest" is_code 200 --digest -u "vomut:$pw" "$URL/settings.ini"
check "curl --digest with a wrong password" is_code 401 --digest -u "vomut:nope" "$URL/settings.ini"
check "curl --digest as another user" is_code 401 --digest -u "admin:$pw" "$URL/settings.ini"
check "the UI paths need a login" is_code 401 "$URL/get_sys"
check "a stream URI on /debug does not free /debug" is_code 401 "$URL/debug"
check "a stream URI on a protected file does not free it" is_code 401 "$URL/settings.ini"
check "free suffixes need no login" is_code 404 "$URL/nothing.png"

check "'..' may not leave the web folder" is_code 404 --path-as-is "$URL/../nosig.yuv?user=vomut&pass=$pw"
check "'..' inside a path neither" is_code 404 --path-as-is "$URL/css/../../nosig.yuv?user=vomut&pass=$pw"
check "a link out of the web folder is not followed" is_code 404 "$URL/outside.html"
check "a backslash path is refused" test "$(clients status "$DEVICE_IP" 80 '/css\site.css')" = 404
check "a NUL in the path is refused" test "$(clients status "$DEVICE_IP" 80 '/index.html%00.png' raw)" = 404

check "keep-alive: one connection for three requests" test \
  "$(peer curl -s -o /dev/null -o /dev/null -o /dev/null -w '%{num_connects}' "$URL/index.html" "$URL/app.js" "$URL/css/site.css")" = 100
pipelined=$(clients pipeline "$DEVICE_IP" 80 /app.js /missing.htm /settings.ini /index.html)
check "pipelined requests are answered in order ($pipelined)" test "$pipelined" = \
  "200:$(stat -c %s "$WEB_FIXTURE/app.js") 404:0 401:0 200:$(stat -c %s "$WEB_FIXTURE/index.html")"
check "a request that arrives in pieces is answered once whole" test "$(clients split "$DEVICE_IP" 80 /app.js)" = 200

check "an upload without login is refused on its header, before its body, and closed" test \
  "$(clients upload_head "$DEVICE_IP" 80 '')" = "401 closed"
check "an upload over the size limit gets 413 and is closed" test \
  "$(clients upload_head "$DEVICE_IP" 80 "vomut:$pw" 1000000000)" = "413 closed"
head -c 1100000 /dev/zero | tr '\0' ' ' >"$SANDBOX/big.xml"
check "an ONVIF body over 1 MiB gets 413" is_code 413 -H 'Content-Type: application/soap+xml' \
  --data-binary "@$SANDBOX/big.xml" "$URL/onvif/device_service"
check "Connection: close ends the connection right after the reply" test \
  "$(clients ends_after_reply "$DEVICE_IP" 80 1.1 close)" = "200 close closed"
check "so does HTTP/1.0" test "$(clients ends_after_reply "$DEVICE_IP" 80 1.0)" = "200 close closed"
check "HTTP/1.0 with keep-alive stays open and is told so" test \
  "$(clients ends_after_reply "$DEVICE_IP" 80 1.0 keep-alive)" = "200 keep-alive open"
check "HTTP/1.1 stays open" test "$(clients ends_after_reply "$DEVICE_IP" 80 1.1)" = "200 - open"
large=$SANDBOX/bin/web/large.js  # over the send queue's 4 MiB
head -c $((6 << 20)) /dev/urandom >"$large"
check "a reply over the send queue's limit arrives whole by curl -0" sh -c "ip netns exec $PEER_NS \
  curl -s -0 -m 20 -o '$SANDBOX/large.got' '$URL/large.js' && cmp -s '$large' '$SANDBOX/large.got'"
check "and with Connection: close" sh -c "ip netns exec $PEER_NS curl -s -m 20 -H 'Connection: close' \
  -o '$SANDBOX/large.got' '$URL/large.js' && cmp -s '$large' '$SANDBOX/large.got'"
got=$(clients urllib "$URL/large.js" "$large")
check "and by Python's urllib ($got)" test "$got" = "$((6 << 20)) same"
check "then end-of-file within a second, by HTTP/1.0" test \
  "$(clients ends_after_reply "$DEVICE_IP" 80 1.0 '' /large.js)" = "200 close closed"
check "an upload from a foreign page ends its connection at once" test \
  "$(clients refused_upload_then_get "$DEVICE_IP" 80 "vomut:$pw" http://evil.example)" = "403 close closed"
check "so does an upload without login" test \
  "$(clients refused_upload_then_get "$DEVICE_IP" 80 '')" = "401 close closed"
check "a refused upload's body sent for seconds goes out whole, then the 401 is read" test \
  "$(clients refused_upload_body "$DEVICE_IP" 80 $((8 << 20)) $((2 << 20)))" = "sent 401 closed"
check "a refused setter leaves its connection to the next request" test "$(peer curl -s -m 10 -u "vomut:$pw" \
  -H 'Origin: http://evil.example' -o /dev/null -o /dev/null -w '%{http_code}:%{num_connects} ' \
  "$URL/set_osd?txt=x" "$URL/get_status")" = "403:1 200:0 "
check "a request the server cannot read closes the connection" test "$(clients garbage "$DEVICE_IP" 80)" = closed

# Stream 0 keeps the input's own size, which the receiver reports from power-on.
size0() {
  peer timeout 20 ffprobe -v fatal -rw_timeout 10000000 -select_streams v:0 -show_entries stream=width,height \
    -of csv=p=0 "$URL/0.ts" 2>/dev/null | head -n 1
}
for ((i = 0; i < 20; i++)); do
  size=$(size0)
  [ "$size" = "1280,720" ] && break
  sleep 0.5
done
check "stream 0 runs at the input's own 1280x720 ($size)" test "$size" = "1280,720"

check "the password never reaches the log" sh -c "! grep -q -- '$pw' '$SANDBOX/daemon.log'"
ha1=$(printf '%s' "vomut:zelk:$pw" | md5sum | cut -c1-32)
check "nor the Digest HA1" sh -c "! grep -q '$ha1' '$SANDBOX/daemon.log'"
check "the daemon keeps running" kill -0 "$DAEMON_PID"
e2e_finish
