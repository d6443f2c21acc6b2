#!/usr/bin/env bash
# GB28181 end to end: SIPp plays the platform in the peer namespace, and the
# push driver (one libvsipreg handle fed with H.264 and G.711 A-law in real
# time, as encoderd feeds it) runs in the device namespace. The device
# registers with digest, keeps alive, answers a Catalog query and a call, and
# its media arrives as a decodable program stream over RTP until the BYE.
# Argument: the encoderd binary; the driver is found beside the library in the
# same build tree (or through VSIPREG_PUSH).
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
driver=${VSIPREG_PUSH:-$(dirname "$1")/../libvsipreg/vsipreg_push}
scenarios=$here/gb28181

PLATFORM_ID=34020000002000000001
DEVICE_ID=34020000001320000001
PASSWORD=12345678
MEDIA_PORT=30000
STRANGER_IP=192.0.2.2
CAPTURE=$SANDBOX/capture.pcapng
CAPTURE_PID=
DRIVER_PID=

for tool in sipp tshark ffmpeg ffprobe xxd ss; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is not installed (tools/packages/test-vsipreg.txt)"; exit 1; }
done
[ -x "$driver" ] || { echo "FAILED: no push driver at $driver"; exit 1; }

gb_cleanup() {
  [ -n "$DRIVER_PID" ] && kill "$DRIVER_PID" 2>/dev/null && wait "$DRIVER_PID" 2>/dev/null
  [ -n "$CAPTURE_PID" ] && kill "$CAPTURE_PID" 2>/dev/null && wait "$CAPTURE_PID" 2>/dev/null
  e2e_cleanup
}
trap gb_cleanup EXIT

# Media made here: a noisy 720p picture, so the key frame is larger than one
# PES can hold, and a tone in A-law.
ffmpeg -v error -f lavfi -i "testsrc=size=1280x720:rate=25,noise=alls=20" -t 2 -c:v libx264 \
  -profile:v baseline -qp 20 -pix_fmt yuv420p -g 50 -f h264 -y "$SANDBOX/video.h264" || exit 1
ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=8000 -t 2 -c:a pcm_alaw -f alaw \
  -y "$SANDBOX/audio.alaw" || exit 1

e2e_network
ip netns exec "$PEER_NS" ip addr add "$STRANGER_IP/24" dev eth0
mkdir -p "$SANDBOX/sdcard"

ip netns exec "$PEER_NS" tshark -q -i eth0 -f udp -w "$CAPTURE" 2>"$SANDBOX/tshark.log" &
CAPTURE_PID=$!
check "the capture runs" e2e_until 30 grep -q "Capturing on" "$SANDBOX/tshark.log"

ENCODERD_ROOT=$SANDBOX ip netns exec "$DEV_NS" "$driver" --platform "$PEER_IP" --port 5060 \
  --platform-id "$PLATFORM_ID" --device-id "$DEVICE_ID" --password "$PASSWORD" \
  --video "$SANDBOX/video.h264" --audio "$SANDBOX/audio.alaw" --seconds 14 \
  --register-period 5 --keepalive-period 2 --go-file "$SANDBOX/go" >"$SANDBOX/daemon.log" 2>&1 &
DRIVER_PID=$!

sip_port=
for _ in $(seq 50); do
  sip_port=$(ip netns exec "$DEV_NS" ss -Hulpn | grep "pid=$DRIVER_PID," | awk '{print $4}' | sed 's/.*://' | head -n 1)
  [ -n "$sip_port" ] && break
  sleep 0.1
done
check "the device listens for SIP on a port of its own choice" test -n "$sip_port"

sipp_common=(-key platform_id "$PLATFORM_ID" -key device_id "$DEVICE_ID" -key rtp_port "$MEDIA_PORT"
  -m 1 -nostdin -deadcall_wait 0 -trace_msg -trace_err "$DEVICE_IP:$sip_port")
ip netns exec "$PEER_NS" sipp -sf "$scenarios/platform.xml" -oocsf "$scenarios/device_requests.xml" \
  -i "$PEER_IP" -p 5060 -timeout 60 -message_file "$SANDBOX/sipp.msg" -error_file "$SANDBOX/sipp.err" \
  "${sipp_common[@]}" >"$SANDBOX/sipp.out" 2>&1 &
sipp_pid=$!
sleep 0.5
touch "$SANDBOX/go"

sleep 4
ip netns exec "$PEER_NS" sipp -sf "$scenarios/stranger.xml" -i "$STRANGER_IP" -p 5070 -timeout 10 \
  -message_file "$SANDBOX/stranger.msg" -error_file "$SANDBOX/stranger.err" "${sipp_common[@]}" \
  >"$SANDBOX/stranger.out" 2>&1
check "SIPp as a stranger got its 403" test $? -eq 0

wait "$sipp_pid"
check "SIPp's platform scenario passed" test $? -eq 0
wait "$DRIVER_PID"
check "the driver stopped and deleted its handle" grep -q "^delete 0" "$SANDBOX/daemon.log"
DRIVER_PID=
sleep 0.5
kill -INT "$CAPTURE_PID"
wait "$CAPTURE_PID"
CAPTURE_PID=

# ---- SIP, from the capture: one file per message the device sent ----
mkdir -p "$SANDBOX/sip"
n=0
while read -r time source payload; do
  n=$((n + 1))
  echo "$payload" | xxd -r -p >"$SANDBOX/sip/$(printf %04d $n)_${time}_$source"
done < <(tshark -r "$CAPTURE" -Y "ip.src == $DEVICE_IP && udp.srcport == $sip_port" \
  -T fields -e frame.time_epoch -e ip.dst -e udp.payload 2>/dev/null)
sent() { grep -l -a "$@" "$SANDBOX"/sip/* 2>/dev/null; }  # files of the device's messages that match
body() { sed '1,/^\r$/d' "$1"; }
first_line() { head -n 1 "$1" | tr -d '\r'; }

registers=($(sent -E "^REGISTER "))
check "the first REGISTER carries no credentials" sh -c "! grep -qa '^Authorization:' '${registers[0]}'"
authorization=$(grep -a "^Authorization:" "${registers[1]}" | tr -d '\r')
digest_has() { case "$authorization" in *"$1"*) return 0 ;; esac; echo "  not in: $authorization"; return 1; }
for part in 'Digest username="'$DEVICE_ID'"' 'realm="3402000000"' 'uri="sip:'$PEER_IP':5060"' 'algorithm=MD5' \
  'qop=auth' 'nc=00000001' 'cnonce="' 'opaque="gbop"' 'response="'; do
  check "the REGISTER after the 401 answers the digest: $part" digest_has "$part"
done
check "the platform accepted the credentials" grep -qa "EXOSIP_REGISTRATION_SUCCESS" "$SANDBOX/daemon.log"
call_ids=$(grep -ah "^Call-ID:" "${registers[@]}" | sort -u | wc -l)
check "refreshes keep one registration (one Call-ID over ${#registers[@]} REGISTERs)" test "$call_ids" -eq 1 -a "${#registers[@]}" -ge 3
check "the un-REGISTER comes at the end" grep -qa "^Expires: 0" "${registers[-1]}"

keepalive_sns=()
for file in $(sent "<CmdType>Keepalive</CmdType>"); do
  sn=$(body "$file" | sed -n 's/.*<SN>\([0-9]*\)<\/SN>.*/\1/p')
  expected="<?xml version=\"1.0\" encoding=\"GB2312\"?><Notify><CmdType>Keepalive</CmdType><SN>$sn</SN><DeviceID>$DEVICE_ID</DeviceID><Status>OK</Status><Info></Info></Notify>"
  [ "$(body "$file")" = "$expected" ] || { echo "unexpected keepalive: $(body "$file")"; keepalive_sns+=(bad); }
  keepalive_sns+=("$sn")
done
rising() { local i; for ((i = 0; i < ${#keepalive_sns[@]}; i++)); do [ "${keepalive_sns[$i]}" = $((i + 1)) ] || return 1; done; }
check "keepalives come with rising SN (${keepalive_sns[*]})" sh -c "[ ${#keepalive_sns[@]} -ge 4 ]" && check "  ... 1, 2, 3 and on, byte-exact" rising

catalog=$(sent "<CmdType>Catalog</CmdType>" | head -n 1)
expected_catalog="<?xml version=\"1.0\" encoding=\"GB2312\"?><Response><CmdType>Catalog</CmdType><SN>17</SN><DeviceID>$DEVICE_ID</DeviceID><SumNum>1</SumNum><DeviceList Num=\"1\"><Item><DeviceID>$DEVICE_ID</DeviceID><Name>$DEVICE_ID</Name><Manufacturer>Tralvexon</Manufacturer><Model>IP Camera</Model><Owner>Owner</Owner><CivilCode>CivilCode</CivilCode><Address>Address</Address><Parental>0</Parental><ParentID>$DEVICE_ID</ParentID><SafetyWay>0</SafetyWay><RegisterWay>1</RegisterWay><Secrecy>0</Secrecy><Status>ON</Status></Item></DeviceList></Response>"
check "the Catalog query is answered byte for byte" test -n "$catalog" -a "$(body "$catalog" 2>/dev/null)" = "$expected_catalog"
check "  ... in a MESSAGE to the querying platform" test "$(first_line "$catalog")" = "MESSAGE sip:$PLATFORM_ID@$PEER_IP:5060 SIP/2.0"

answer=$(sent -E "^CSeq: 2 INVITE" | xargs grep -la "^SIP/2.0 200" | head -n 1)
video_port=$(body "$answer" | sed -n 's/^m=video \([0-9]*\) .*/\1/p')
expected_sdp=$(printf 'v=0\r\no=68245445982102925337 1017 1017 IN IP4 %s\r\ns=ipcgateway\r\nc=IN IP4 %s\r\nt=0 0\r\nm=video %s RTP/AVP 96\r\na=rtpmap:96 PS/90000\r\na=setup:active\r\na=sendonly\r\n\r\nend' \
  "$DEVICE_IP" "$DEVICE_IP" "$video_port")
check "the INVITE's 200 carries the PS/90000 sendonly SDP byte for byte" \
  test -n "$answer" -a "$(body "$answer"; echo end)" = "$expected_sdp"
check "the ACK gets no answer" test -z "$(sent -E '^CSeq: [0-9]+ ACK')"
check "the BYE gets 200" test -n "$(sent -E '^CSeq: 3 BYE' | xargs grep -la '^SIP/2.0 200')"
check "the stranger's INVITE got 403" test -n "$(ls "$SANDBOX"/sip/*_$STRANGER_IP | xargs grep -la '^SIP/2.0 403')"

# ---- media ----
rtp_fields() {
  tshark -r "$CAPTURE" -d "udp.port==$MEDIA_PORT,rtp" -Y "rtp && ip.src == $DEVICE_IP && udp.dstport == $MEDIA_PORT" \
    -T fields "$@" 2>/dev/null
}
rtp_fields -e frame.time_epoch -e rtp.p_type -e rtp.ssrc -e rtp.seq -e udp.srcport >"$SANDBOX/rtp.txt"
packets=$(wc -l <"$SANDBOX/rtp.txt")
check "media arrived over RTP ($packets packets)" test "$packets" -gt 500
check "  ... all with payload type 96" test "$(cut -f2 "$SANDBOX/rtp.txt" | sort -u)" = 96
check "  ... under one SSRC" test "$(cut -f3 "$SANDBOX/rtp.txt" | sort -u | wc -l)" -eq 1
check "  ... from the port the SDP named" test "$(cut -f5 "$SANDBOX/rtp.txt" | sort -u)" = "$video_port"
consecutive() { awk -F'\t' 'NR > 1 && $4 != (last + 1) % 65536 { bad++ } { last = $4 } END { exit bad > 0 }' "$SANDBOX/rtp.txt"; }
check "  ... with consecutive sequence numbers" consecutive
check "nothing was sent to the stranger" test -z "$(tshark -r "$CAPTURE" -Y "ip.dst == $STRANGER_IP && udp.dstport == $MEDIA_PORT" 2>/dev/null)"

bye_time=$(ls "$SANDBOX"/sip/ | while read -r f; do grep -qa '^CSeq: 3 BYE' "$SANDBOX/sip/$f" && echo "$f" | cut -d_ -f2; done | head -n 1)
last_media=$(tail -n 1 "$SANDBOX/rtp.txt" | cut -f1)
check "the media stops with the BYE" awk -v bye="$bye_time" -v last="$last_media" 'BEGIN { exit !(bye != "" && last < bye + 0.3) }'

# The program stream from its first key frame (pack header, then system header).
rtp_fields -e rtp.payload | tr -d ':\n' | xxd -r -p >"$SANDBOX/all.ps"
start=$(xxd -p "$SANDBOX/all.ps" | tr -d '\n' | grep -ob '000001ba.\{20\}000001bb' | awk -F: '$1 % 2 == 0 { print $1 / 2; exit }')
tail -c +$((${start:-0} + 1)) "$SANDBOX/all.ps" >"$SANDBOX/media.ps"
streams=$(ffprobe -v error -f mpeg -show_entries stream=codec_name,id -of csv=p=0 "$SANDBOX/media.ps" | sort | tr '\n' ' ')
# FFmpeg's PS reader does not know the map's G.711 A-law type (0x90) and names
# stream 0xC0 mp2; the audio is checked byte for byte below instead.
check "the program stream holds video 0xE0 (H.264) and audio 0xC0 ($streams)" \
  test "$(echo "$streams" | grep -o 'h264,0x1e0\|,0x1c0' | tr -d '\n')" = "h264,0x1e0,0x1c0"
check "  ... whose video decodes without an error" \
  ffmpeg -v error -xerror -f mpeg -i "$SANDBOX/media.ps" -map 0:v -f null -
frames=$(ffprobe -v error -f mpeg -select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$SANDBOX/media.ps")
check "  ... into pictures ($frames)" test "${frames:-0}" -ge 50

audio_packets() {
  ffprobe -v error -fflags +noparse+nofillin -f mpeg -select_streams a -show_packets "$@" "$SANDBOX/media.ps" 2>/dev/null
}
audio_packets -show_data | sed -n 's/^[0-9a-f]\{8\}: \(.\{40\}\).*/\1/p' | xxd -r -p >"$SANDBOX/audio.received"
for _ in $(seq 20); do cat "$SANDBOX/audio.alaw"; done >"$SANDBOX/audio.looped"
received=$(stat -c %s "$SANDBOX/audio.received")
same_audio() {
  local k
  for ((k = 0; k < 100; k++)); do
    cmp -s -n "$received" <(tail -c +$((k * 160 + 1)) "$SANDBOX/audio.looped") "$SANDBOX/audio.received" && return 0
  done
  return 1
}
check "the A-law frames arrive byte for byte ($received bytes)" sh -c "[ $received -ge 16000 ]" && check "  ... as pushed" same_audio
steps=$(audio_packets -show_entries packet=pts -of csv=p=0 | awk 'NR > 1 { print $1 - last } { last = $1 }' | sort -u)
check "audio time stamps step 1800 ticks (20 ms of the 90 kHz clock)" test "$steps" = 1800

# E2E_KEEP=<folder> keeps the capture, the messages and the media for a look.
[ -n "${E2E_KEEP:-}" ] && rm -rf "$E2E_KEEP" && cp -r "$SANDBOX" "$E2E_KEEP"
if [ "$failures" -ne 0 ]; then
  echo "--- sipp"; tail -n 20 "$SANDBOX/sipp.out" "$SANDBOX/sipp.err" "$SANDBOX/stranger.err" 2>/dev/null
fi
e2e_finish
