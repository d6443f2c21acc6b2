#!/usr/bin/env bash
# Each audio codec of the settings reaches an RTSP player of the daemon: ffprobe
# finds the video and the configured audio codec at its rate.
. "$(dirname "$0")/lib.sh"
encoderd=$1

e2e_network
mkdir -p "$SANDBOX/enc"
# aenc_codec, rtsp_g711, what ffprobe reports for the audio track
cases=("0 0 aac,48000" "4 0 mp3,48000" "6 0 mp2,48000" "10 0 opus,48000" "8 1 pcm_alaw,8000"
  "7 0 pcm_alaw,48000")  # AC-3 travels in TS; RTSP then carries G.711 at the input rate
for row in "${cases[@]}"; do
  read -r codec g711 want <<<"$row"
  printf 'ip:%s\ng0_aenc_codec:%s\ng0_rtsp_g711:%s\n' "$DEVICE_IP" "$codec" "$g711" >"$SANDBOX/enc/enc_persistent.ini"
  rm -f "$SANDBOX/enc/enc.ini"
  e2e_start "$encoderd"
  got=
  for ((i = 0; i < 40; i++)); do
    got=$(ip netns exec "$PEER_NS" timeout 10 ffprobe -v error -rtsp_transport tcp \
      -show_entries stream=codec_name,sample_rate -of csv=p=0 "rtsp://$DEVICE_IP:554/0" 2>/dev/null | tr '\n' ' ')
    case $got in *h264*,*) break ;; esac
    sleep 1
  done
  check "aenc_codec $codec: RTSP carries h264 and $want ($got)" grep -q "$want" <<<"$got"
  kill "$DAEMON_PID" 2>/dev/null
  wait "$DAEMON_PID" 2>/dev/null
  DAEMON_PID=
done
e2e_finish
