#!/usr/bin/env bash
# The daemon brings the media pipeline up on the stand-in and delivers real
# H.264: group 0's sub stream is dumped through the host build's test hook,
# probed and decoded; when group 0's signal goes, the no-signal picture replaces
# the test card in the delivered frames.
. "$(dirname "$0")/lib.sh"
encoderd=$(realpath "$1")
ctl=$(realpath "$(dirname "$0")/media_ctl.py")
stream=1
dump=$SANDBOX/tmp/stream$stream.h264

# Mean luma of the last n frames that decode from an elementary stream file.
mean_luma() {  # file, n
  ffmpeg -v error -f h264 -i "$1" -vf "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-" -f null - |
    awk -F= '/YAVG/ {v[n++] = $2} END {s = 0; k = 0; for (i = n - '"$2"'; i < n; i++) if (i >= 0) {s += v[i]; k++} if (k) printf "%d", s / k; else print -1}'
}
differ_by() {  # a, b, at least
  local d=$(($1 - $2))
  [ "${d#-}" -ge "$3" ]
}

e2e_network
cd "$(dirname "$encoderd")" || exit 1  # "nosig.yuv" is opened from the working folder
export ENCODERD_DUMP_STREAM=$stream:/tmp/stream$stream.h264
e2e_start "$encoderd"

check "stream $stream delivers frames" e2e_wait_file "$dump" 30
sleep 3
probe=$(ffprobe -v error -f h264 -show_entries stream=codec_name,width,height -of csv=p=0 "$dump" 2>&1)
check "stream $stream is H.264 at 1280x720 ($probe)" test "$probe" = "h264,1280,720"
check "the delivered frames decode without error" ffmpeg -v error -xerror -f h264 -i "$dump" -f null -
live=$(mean_luma "$dump" 10)

answer=$(python3 "$ctl" "$SANDBOX/.platform/media.sock" signal 0 off 2>&1)
check "the control socket takes the signal off ($answer)" test "$answer" = ok
# The timer shows the picture within a second: the last frames of the dump,
# taken again until they show it (a loaded machine encodes fewer of them).
shows_nosig() {
  cp "$dump" "$SANDBOX/nosig.h264"
  nosig=$(mean_luma "$SANDBOX/nosig.h264" 5)
  differ_by "$live" "$nosig" 20
}
nosig=
e2e_until 20 shows_nosig
check "the no-signal picture replaces the test card (mean luma $live -> $nosig)" differ_by "$live" "${nosig:-$live}" 20
check "frames keep decoding after the switch" ffmpeg -v error -xerror -f h264 -i "$SANDBOX/nosig.h264" -f null -
check "the daemon keeps running" kill -0 "$DAEMON_PID"
e2e_finish
