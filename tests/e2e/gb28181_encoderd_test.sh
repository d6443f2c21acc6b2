#!/usr/bin/env bash
# GB28181 through encoderd: group 0 has GB28181 switched on in the settings for
# its sub stream, and SIPp plays the platform in the peer namespace (the
# scenarios of the library's own end-to-end test). The daemon registers with
# digest, answers the Catalog query and the call, and that stream (encoded at a
# size of its own from the media stand-in's 1280x720 signal, with the group's
# G.711 A-law) arrives as a decodable program stream over RTP until the BYE.
# Argument: the encoderd binary.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
encoderd=$(realpath "$1")
scenarios=$here/gb28181

PLATFORM_ID=34020000002000000001
DEVICE_ID=34020000001320000001
PASSWORD=12345678
MEDIA_PORT=30000
CAPTURE=$SANDBOX/capture.pcapng
HELPER_PIDS=()

for tool in sipp tshark ffmpeg ffprobe xxd; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is not installed (tools/packages/test-vsipreg.txt)"; exit 1; }
done

gb_cleanup() {
  local pid
  for pid in "${HELPER_PIDS[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  e2e_cleanup
}
trap gb_cleanup EXIT

# wait_for <seconds> <command...>: until the command succeeds, while the daemon runs.
wait_for() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    kill -0 "$DAEMON_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

mkdir -p "$SANDBOX/enc" "$SANDBOX/sdcard"
cat >"$SANDBOX/enc/enc_persistent.ini" <<EOF
g0_gb28181_enable:1
g0_gb28181_server_addr:$PEER_IP
g0_gb28181_server_port:5060
g0_gb28181_server_id:$PLATFORM_ID
g0_gb28181_user_id:$DEVICE_ID
g0_gb28181_user_pwd:$PASSWORD
g0_gb28181_alive_time:3600
g0_gb28181_heartbeat_time:2
g0_gb28181_stream_id:1
g0_rtsp_g711:1
g0_s1_venc_prefer_width:640
g0_s1_venc_prefer_height:360
EOF

e2e_network

# The whole exchange, and apart from it the first REGISTER: the device's SIP
# port is its own choice, and SIPp must know it to send its requests.
ip netns exec "$PEER_NS" tshark -q -i eth0 -f udp -w "$CAPTURE" 2>"$SANDBOX/tshark.log" &
HELPER_PIDS+=($!)
ip netns exec "$PEER_NS" tshark -l -c 1 -i eth0 -f "udp and src host $DEVICE_IP and dst port 5060" \
  -T fields -e udp.srcport >"$SANDBOX/sip_port" 2>"$SANDBOX/tshark_port.log" &
HELPER_PIDS+=($!)
for _ in $(seq 300); do
  grep -q "Capturing on" "$SANDBOX/tshark.log" && grep -q "Capturing on" "$SANDBOX/tshark_port.log" && break
  sleep 0.1
done

e2e_start "$encoderd"
# Unanswered, the REGISTER is sent again after 0.5, 1.5, 3.5, 7.5 s ... : SIPp answers one of those.
wait_for 90 test -s "$SANDBOX/sip_port"
sip_port=$(head -n 1 "$SANDBOX/sip_port" | tr -d '[:space:]')
check "the daemon sends its REGISTER to the platform of the settings (from port ${sip_port:-none})" test -n "$sip_port"

ip netns exec "$PEER_NS" sipp -sf "$scenarios/platform.xml" -oocsf "$scenarios/device_requests.xml" \
  -i "$PEER_IP" -p 5060 -timeout 90 -message_file "$SANDBOX/sipp.msg" -error_file "$SANDBOX/sipp.err" \
  -key platform_id "$PLATFORM_ID" -key device_id "$DEVICE_ID" -key rtp_port "$MEDIA_PORT" \
  -m 1 -nostdin -deadcall_wait 0 -trace_msg -trace_err "$DEVICE_IP:${sip_port:-5060}" >"$SANDBOX/sipp.out" 2>&1
check "SIPp's platform scenario passed (registration, Catalog, INVITE, ACK, BYE)" test $? -eq 0
check "the daemon registered with its digest credentials" grep -q "EXOSIP_REGISTRATION_SUCCESS" "$SANDBOX/daemon.log"
sleep 1
kill -INT "${HELPER_PIDS[0]}"
wait "${HELPER_PIDS[0]}"

# ---- the call's answer, from the capture
mkdir -p "$SANDBOX/sip"
n=0
while read -r time payload; do
  n=$((n + 1))
  echo "$payload" | xxd -r -p >"$SANDBOX/sip/$(printf %04d $n)_$time"
done < <(tshark -r "$CAPTURE" -Y "ip.src == $DEVICE_IP && udp.srcport == ${sip_port:-0}" \
  -T fields -e frame.time_epoch -e udp.payload 2>/dev/null)
answer=$(grep -la "^CSeq: 2 INVITE" "$SANDBOX"/sip/* 2>/dev/null | xargs -r grep -la "^SIP/2.0 200" | head -n 1)
video_port=$([ -n "$answer" ] && sed -n 's/^m=video \([0-9]*\) RTP\/AVP 96\r$/\1/p' "$answer")
check "the INVITE's 200 offers PS/90000 on a video port (${video_port:-none})" \
  sh -c "[ -n '$video_port' ] && grep -qa '^a=rtpmap:96 PS/90000' '$answer'"
bye=$(grep -la "^CSeq: 3 BYE" "$SANDBOX"/sip/* 2>/dev/null | xargs -r grep -la "^SIP/2.0 200" | head -n 1)
check "the BYE gets 200" test -n "$bye"

# ---- the media
rtp_fields() {
  tshark -r "$CAPTURE" -d "udp.port==$MEDIA_PORT,rtp" -Y "rtp && ip.src == $DEVICE_IP && udp.dstport == $MEDIA_PORT" \
    -T fields "$@" 2>/dev/null
}
rtp_fields -e frame.time_epoch -e rtp.p_type -e rtp.ssrc -e rtp.seq -e udp.srcport >"$SANDBOX/rtp.txt"
packets=$(wc -l <"$SANDBOX/rtp.txt")
check "group 0's media arrived over RTP ($packets packets)" test "$packets" -gt 100
check "  ... all with payload type 96" test "$(cut -f2 "$SANDBOX/rtp.txt" | sort -u)" = 96
check "  ... under one SSRC" test "$(cut -f3 "$SANDBOX/rtp.txt" | sort -u | wc -l)" -eq 1
check "  ... from the port the SDP named" test "$(cut -f5 "$SANDBOX/rtp.txt" | sort -u)" = "${video_port:-none}"
consecutive() { awk -F'\t' 'NR > 1 && $4 != (last + 1) % 65536 { bad++ } { last = $4 } END { exit bad > 0 }' "$SANDBOX/rtp.txt"; }
check "  ... with consecutive sequence numbers" consecutive
bye_time=$([ -n "$bye" ] && basename "$bye" | cut -d_ -f2)
last_media=$(tail -n 1 "$SANDBOX/rtp.txt" | cut -f1)
check "the media stops with the BYE" awk -v bye="${bye_time:-}" -v last="${last_media:-0}" \
  'BEGIN { exit !(bye != "" && last < bye + 1.0) }'

# The program stream from its first pack header that a system header follows (a key frame).
rtp_fields -e rtp.payload | tr -d ':\n' | xxd -r -p >"$SANDBOX/all.ps"
start=$(xxd -p "$SANDBOX/all.ps" | tr -d '\n' | grep -ob '000001ba.\{20\}000001bb' | awk -F: '$1 % 2 == 0 { print $1 / 2; exit }')
tail -c +$((${start:-0} + 1)) "$SANDBOX/all.ps" >"$SANDBOX/media.ps"
streams=$(ffprobe -v error -f mpeg -show_entries stream=codec_name,id,width,height -of csv=p=0 "$SANDBOX/media.ps" | sort | tr '\n' ' ')
check "the program stream carries the chosen stream's 640x360 H.264 as stream 0xE0 ($streams)" \
  sh -c "echo '$streams' | grep -q 'h264,640,360,0x1e0'"
# FFmpeg's PS reader does not know the map's A-law type (0x90) and names stream 0xC0 mp2.
check "  ... and its G.711 as stream 0xC0" sh -c "echo '$streams' | grep -q ',0x1c0'"
check "  ... whose video decodes without an error" \
  ffmpeg -v error -xerror -f mpeg -i "$SANDBOX/media.ps" -map 0:v -f null -
frames=$(ffprobe -v error -f mpeg -select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$SANDBOX/media.ps")
check "  ... into pictures (${frames:-0})" test "${frames:-0}" -ge 25

# Audio on the 90 kHz clock of the video: its time stamps advance with the
# A-law bytes (8000 a second), and both media end together.
last_pts() { ffprobe -v error -fflags +noparse+nofillin -f mpeg -select_streams "$1" -show_entries packet=pts -of csv=p=0 "$SANDBOX/media.ps" 2>/dev/null | tail -n 1; }
audio_clock=$(ffprobe -v error -fflags +noparse+nofillin -f mpeg -select_streams a -show_entries packet=pts,size -of csv=p=0 \
  "$SANDBOX/media.ps" 2>/dev/null | awk -F, 'NR == 1 { first = $1 } { last = $1; if (NR > 1) bytes += size; size = $2 }
  END { if (bytes > 0) printf "%.3f", (last - first) / 90000 / (bytes / 8000) }')
check "the audio time stamps count 90 kHz ticks (${audio_clock:-no} s of ticks per s of A-law)" \
  awk -v r="${audio_clock:-0}" 'BEGIN { exit !(r > 0.95 && r < 1.05) }'
video_end=$(last_pts v)
audio_end=$(last_pts a)
check "  ... and end with the video's (${audio_end:-none} and ${video_end:-none})" \
  awk -v a="${audio_end:-0}" -v v="${video_end:-1000000}" 'BEGIN { d = a - v; exit !(a > 0 && d < 45000 && d > -45000) }'

# E2E_KEEP=<folder> keeps the capture, the messages and the media for a look.
[ -n "${E2E_KEEP:-}" ] && rm -rf "$E2E_KEEP" && cp -r "$SANDBOX" "$E2E_KEEP"
if [ "$failures" -ne 0 ]; then
  echo "--- sipp"; tail -n 20 "$SANDBOX/sipp.out" "$SANDBOX/sipp.err" 2>/dev/null
fi
e2e_finish
