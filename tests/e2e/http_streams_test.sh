#!/usr/bin/env bash
# Every HTTP stream path against real players from another namespace: HTTP-TS
# and HTTP-FLV with ffprobe, a FLV viewer joining mid-stream, HLS with ffprobe
# and a whole ffmpeg copy that skips and repeats no segment, MJPEG parsed part
# by part, a JPEG snapshot and the private packet stream.
. "$(dirname "$0")/http_lib.sh"
http_install "$1"
e2e_network
# Group 0: stream 0 is MJPEG at a small size, stream 1 H.264 with every HTTP output.
http_settings "g0_s0_venc_codec:1002" "g0_s0_venc_width_height_same_as_input:0" \
  "g0_s0_venc_prefer_width:640" "g0_s0_venc_prefer_height:360" "g0_s0_venc_prefer_framerate:10" \
  "g0_s1_http_ts_enable:1" "g0_s1_http_flv_enable:1" "g0_s1_http_hls_enable:1" "g0_s1_http_private_enable:1" \
  "g0_s1_venc_bitrate:1000" "hls_splitter_time:2" "hls_buffer_number:4"
e2e_start "$ENCODERD"
check "the server answers" http_wait "$URL/index.html" 30

probe() { peer timeout 30 ffprobe -v fatal -rw_timeout 10000000 -show_entries stream=codec_name -of csv=p=0 "$1" 2>&1 | sort -u | tr '\n' ' '; }
ts=$(probe "$URL/1.ts")
check "ffprobe reads HTTP-TS ($ts)" sh -c "echo '$ts' | grep -q h264"
flv=$(probe "$URL/1.flv")
check "ffprobe reads HTTP-FLV ($flv)" sh -c "echo '$flv' | grep -q h264"
sleep 1.5  # join between key frames
joined=$(clients flv "$DEVICE_IP" 80 /1.flv)
check "a FLV viewer joining mid-stream gets the header tags, then a key frame ($joined)" \
  sh -c "echo '$joined' | grep -q '^flv ok'"

check "the HLS playlist appears" http_wait "$URL/1.m3u8" 30
hls=$(probe "$URL/1.m3u8")
check "ffprobe reads HLS ($hls)" sh -c "echo '$hls' | grep -q h264"
mark=$(stat -c %s "$SANDBOX/daemon.log")
copy_log=$SANDBOX/hls_copy.log
peer timeout 60 ffmpeg -nostdin -v warning -i "$URL/1.m3u8" -t 14 -c copy -f null - >"$copy_log" 2>&1
check "ffmpeg copies 14 s of HLS without an error" sh -c "! grep -qiE 'error|skipping|expired' '$copy_log'"
tail -c +$((mark + 1)) "$SANDBOX/daemon.log" >"$SANDBOX/hls_requests.log"
order=$(clients segments "$SANDBOX/hls_requests.log" /1_)
check "ffmpeg asked for every segment once, in order ($order)" sh -c "echo '$order' | grep -q '^hls ok'"

parts=$(clients mjpeg "$DEVICE_IP" 80 /0.mjpg 5)
check "MJPEG: five parts with boundary mjpeg88888888 ($parts)" sh -c "echo '$parts' | grep -q '^mjpeg ok'"
peer curl -s -m 10 -o "$SANDBOX/snapshot.jpg" "$URL/0.jpg"
snap=$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$SANDBOX/snapshot.jpg" 2>&1)
check "a JPEG snapshot of the MJPEG stream ($snap)" test "$snap" = "mjpeg,640,360"
# Its size comes from the pictures themselves, not from the SDP.
rtsp_mjpeg() { test "$(peer timeout 10 ffprobe -v quiet -rtsp_transport tcp -select_streams v:0 \
  -show_entries stream=codec_name,width,height -of csv=p=0 "rtsp://$DEVICE_IP/0")" = "mjpeg,640,360"; }
check "RTSP carries the MJPEG stream's pictures" e2e_until 60 rtsp_mjpeg

packets=$(clients private "$DEVICE_IP" 80 /1.pte 60)
check "the private stream's packets carry their headers ($packets)" \
  sh -c "echo '$packets' | grep -q '^private ok: types \[(100, [0-9]*)' && echo '$packets' | grep -q 'stream \[1\]\|stream \[0, 1\]'"
check "the daemon keeps running" kill -0 "$DAEMON_PID"
e2e_finish
