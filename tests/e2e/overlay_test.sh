#!/usr/bin/env bash
# Overlays and input-format following on the running daemon: group 0 encodes
# 640x360 with a red clock, a white text, a green logo and a disabled text
# over the stand-in's plain band (rows 216 to 287, dark, nothing moves there);
# the decoded main stream shows each at its place. Then the stand-in's HDMI
# receiver reports 320x180 for group 0: only group 0 restarts, at the new
# size, and the clock comes back moved inside the smaller picture.
. "$(dirname "$0")/lib.sh"
encoderd=$(realpath "$1")
ctl=$(realpath "$(dirname "$0")/media_ctl.py")
dump=$SANDBOX/tmp/stream0.h264
white=16777215
red=16711680
key=15856113  # 0xF1F1F1: transparent

# A 48x32 green 24-bit BMP.
make_logo() {
  python3 - "$1" <<'EOF'
import struct, sys
w, h = 48, 32
row = bytes([0, 255, 0]) * w  # blue, green, red
pixels = row * h
header = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
open(sys.argv[1], "wb").write(header + info + pixels)
EOF
}

# The value of a signalstats key in a crop of the last frame that decodes.
last_stat() {  # file, key, w:h:x:y
  ffmpeg -v quiet -f h264 -i "$1" -vf "crop=$3,signalstats,metadata=print:key=lavfi.signalstats.$2:file=-" -f null - |
    awk -F= '/signalstats/ {v = $2} END {printf "%d", v}'
}
last_size() {
  ffprobe -v quiet -f h264 -show_entries frame=width,height -of csv=p=0 "$1" | tail -n 1
}
# The receiver of group 0 reports a new input size; waits until the dump shows it.
report_input() {
  local answer
  answer=$(python3 "$ctl" "$SANDBOX/.platform/media.sock" input 0 "$1" "$2" 30 p 2>&1)
  check "the receiver of group 0 reports $1x$2 ($answer)" test "$answer" = ok
  for _ in $(seq 1 100); do
    [ "$(last_size "$dump")" = "$1,$2" ] && break
    sleep 0.1
  done
}
below() { [ "$1" -lt "$2" ]; }
above() { [ "$1" -gt "$2" ]; }
near() {  # value, target, tolerance
  local d=$(($1 - $2))
  [ "${d#-}" -le "$3" ]
}

mkdir -p "$SANDBOX/enc"
make_logo "$SANDBOX/enc/logo_e2e.bmp"
cat >"$SANDBOX/enc/enc.ini" <<EOF
g0_vi_cap_width:640
g0_vi_cap_height:360
g0_vi_cap_framerate:30
g0_s0_osd0_enable:1
g0_s0_osd0_type:11
g0_s0_osd0_x:8
g0_s0_osd0_y:220
g0_s0_osd0_alpha:128
g0_s0_osd0_font_size:16
g0_s0_osd0_color:$red
g0_s0_osd0_bcolor:$key
g0_s0_osd1_enable:1
g0_s0_osd1_type:0
g0_s0_osd1_x:8
g0_s0_osd1_y:248
g0_s0_osd1_font_size:16
g0_s0_osd1_color:$white
g0_s0_osd1_bcolor:$key
g0_s0_osd1_txt:OSD
g0_s0_osd2_enable:1
g0_s0_osd2_type:1
g0_s0_osd2_x:560
g0_s0_osd2_y:224
g0_s0_osd2_bmp:logo_e2e.bmp
g0_s0_osd3_enable:0
g0_s0_osd3_type:0
g0_s0_osd3_x:300
g0_s0_osd3_y:248
g0_s0_osd3_font_size:16
g0_s0_osd3_color:$white
g0_s0_osd3_bcolor:$key
g0_s0_osd3_txt:HIDDEN
EOF

e2e_network
export ENCODERD_DUMP_STREAM=0:/tmp/stream0.h264
e2e_start "$encoderd"

check "stream 0 delivers frames" e2e_wait_file "$dump" 30
# The input itself is 640x360: the receiver reports its size, which the capture takes.
report_input 640 360
sleep 3
cp "$dump" "$SANDBOX/overlays.h264"
shot=$SANDBOX/overlays.h264
check "stream 0 is 640x360 ($(last_size "$shot"))" test "$(last_size "$shot")" = "640,360"
clock=$(last_stat "$shot" VMAX 200:24:8:220)
check "the red clock shows on the band (VMAX $clock)" above "$clock" 200
text=$(last_stat "$shot" YMAX 60:28:8:248)
check "the white text shows (YMAX $text)" above "$text" 200
hidden=$(last_stat "$shot" YMAX 90:28:300:248)
check "the disabled text does not (YMAX $hidden)" below "$hidden" 100
logo=$(last_stat "$shot" VAVG 40:24:564:228)
check "the green logo sits at 560,224 (VAVG $logo)" below "$logo" 80
beside=$(last_stat "$shot" VAVG 40:24:480:228)
check "the band beside it keeps its colour (VAVG $beside)" near "$beside" 156 12

report_input 320 180
sleep 2
cp "$dump" "$SANDBOX/resized.h264"
check "stream 0 continues at 320x180 ($(last_size "$SANDBOX/resized.h264"))" \
  test "$(last_size "$SANDBOX/resized.h264")" = "320,180"
check "the frames after the change decode" ffmpeg -v error -f h264 -i "$SANDBOX/resized.h264" -f null -
check "the monitor asked for group 0" grep -q "Request Reset Group 0" "$SANDBOX/daemon.log"
check "group 0 restarted" grep -q "Restart Group 0" "$SANDBOX/daemon.log"
check "no other group restarted" bash -c "! grep 'Restart Group [1-7]' '$SANDBOX/daemon.log'"
clock=$(last_stat "$SANDBOX/resized.h264" VMAX 200:12:8:168)
check "the clock is back, moved inside the smaller picture (VMAX $clock)" above "$clock" 180
check "the daemon keeps running" kill -0 "$DAEMON_PID"
e2e_finish
