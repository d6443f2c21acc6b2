#!/usr/bin/env bash
# Recording stream 0 to the disk stand-in: the disk's free space shows in the
# status while idle; started with the record button while stream 0's HTTP-TS
# output is off (switched on, full restart); stopped by the button and by the
# setter at several points of the GOP, each file ending after its last whole
# frame; split every 3 s into files that ffprobe and ffmpeg read cleanly and
# that adjoin; an SD event
# changes nothing; pulling the USB disk closes the file whole and mounts the SD
# card, a small tmpfs that fills up for real and stops the next recording. An
# RTSP viewer keeps receiving through all of it. Last, a recording on the USB
# disk again that SIGTERM ends, its file as clean as the others.
. "$(dirname "$0")/lib.sh" || exit 2
[ -d "$SANDBOX" ] || exit 2  # every path below lives in the sandbox
encoderd=$(realpath "$1")
here=$(realpath "$(dirname "$0")")
usb=$SANDBOX/usb
sd=$SANDBOX/sd
journal=$SANDBOX/.platform/commands.journal
VIEWER_PID=
CTL_PID=

finish_viewer() { [ -n "$VIEWER_PID" ] && kill "$VIEWER_PID" 2>/dev/null && wait "$VIEWER_PID" 2>/dev/null; VIEWER_PID=; }
trap 'finish_viewer; [ -n "$CTL_PID" ] && kill "$CTL_PID" 2>/dev/null; e2e_cleanup' EXIT

# One connection to the control socket for the whole test (see ctl_shell.py).
ctl() {
  local answer
  echo "$*" >&"$ctl_in" && read -r -t 15 answer <&"$ctl_out" && echo "$answer"
}
indicator_is() { [ "$(ctl record_indicator)" = "ok $1" ]; }
in_daemon() { nsenter -t "$DAEMON_PID" -m "$@"; }
logged() { grep -q -- "$1" "$SANDBOX/daemon.log"; }
wait_for() {  # seconds, command...: polls until the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}
# As wait_for, to the millisecond.
wait_for_ms() {  # milliseconds, command...
  local deadline=$((${EPOCHREALTIME/./} / 1000 + $1))
  shift
  until "$@"; do
    [ $((${EPOCHREALTIME/./} / 1000)) -ge $deadline ] && return 1
    sleep 0.1
  done
}
get() { ip netns exec "$PEER_NS" curl -s -m 5 -u vomut:vomut "http://$DEVICE_IP$1"; }
disk_status() { get /get_status | xmllint --xpath "string(/status/disk/$1)" - 2>/dev/null; }
free_below() { local free; free=$(disk_status freespace); [ -n "$free" ] && [ "$free" -lt "$1" ]; }
free_above() { local free; free=$(disk_status freespace); [ -n "$free" ] && [ "$free" -gt "$1" ]; }
count_files() { ls "$usb"/*.ts 2>/dev/null | wc -l; }
newest_file() { ls "$usb"/*.ts 2>/dev/null | sort | tail -n 1; }
newest_passes() {  # bytes: the newest file is longer
  local file
  file=$(newest_file)
  [ -n "$file" ] && [ "$(stat -c %s "$file")" -gt "$1" ]
}
# The user's stop and start, by the record button or by the setter.
record_by() {  # button|setter, 0|1
  if [ "$1" = button ]; then press_record_button; else [ "$(get "/set_misc?file_record=$2")" = succeed ]; fi
}
whole_and_clean() {  # file: whole packets, and ffmpeg reports nothing
  local messages
  [ $(($(stat -c %s "$1") % 188)) -eq 0 ] || return 1
  messages=$(ffmpeg -nostdin -v error -i "$1" -f null - 2>&1)
  [ -z "$messages" ] || { echo "$messages" | head -n 5 | sed 's/^/  /'; return 1; }
}
at_least_files() { [ "$(count_files)" -ge "$1" ]; }
button_seen() { ctl record_button | grep -q "^ok $1 [1-9]"; }
# A press and a release, each held until the recorder has read it.
press_record_button() {
  ctl record_button 1 >/dev/null && wait_for 10 button_seen 1 &&
    ctl record_button 0 >/dev/null && wait_for 10 button_seen 0
}
grows() {  # file, seconds: the file gets longer within that time
  local before
  before=$(stat -c %s "$1" 2>/dev/null || echo 0)
  wait_for "$2" sh -c "[ \$(stat -c %s '$1' 2>/dev/null || echo 0) -gt $before ]"
}

e2e_network
mkdir -p "$usb" "$sd" "$SANDBOX/dev" "$SANDBOX/enc" "$SANDBOX/tmp/disk"
{
  # Stream 0 small, and no other group needs its encoders.
  printf '%s\n' "g0_s0_http_ts_enable:0" "file_split_time:3" "g0_s0_venc_width_height_same_as_input:0" \
    "g0_s0_venc_prefer_width:640" "g0_s0_venc_prefer_height:360" "g0_s0_venc_bitrate:1000"
  for g in 1 2 3 4 5 6 7; do printf '%s\n' "g${g}_s0_http_ts_enable:0" "g${g}_s0_rtsp_enable:0"; done
} >"$SANDBOX/enc/enc_persistent.ini"
echo "$usb 100000" >"$SANDBOX/dev/sda1"
echo "$sd 1000" >"$SANDBOX/dev/mmcblk0p1"  # 256 KiB of tmpfs that passes as 1000 MiB

# The daemon in a mount namespace of its own, where the SD card's tmpfs lives.
cd "$(dirname "$encoderd")" || exit 1
unshare -m --propagation private sh -c 'mount -t tmpfs -o size=256k tmpfs "$0" && exec "$@"' "$sd" \
  env ENCODERD_ROOT="$SANDBOX" ip netns exec "$DEV_NS" "$encoderd" >"$SANDBOX/daemon.log" 2>&1 &
DAEMON_PID=$!
coproc CTL { exec python3 "$here/recorder/ctl_shell.py" "$SANDBOX/.platform/media.sock"; }
exec {ctl_in}>&"${CTL[1]}" {ctl_out}<&"${CTL[0]}"  # subshells see these, not the coprocess's own

check "the USB disk is mounted at start-up" wait_for 30 logged "mounted /dev/sda1 on /tmp/disk/"
check "the control socket answers" indicator_is off
# The stand-in's disk is the sandbox's file system with 100000 MiB added.
free_mb=$(disk_status freespace)
check "the status shows the disk's free space ($free_mb MiB)" test "${free_mb:-0}" -gt 100000
echo "$usb 30000" >"$SANDBOX/dev/sda1"  # 70000 MiB less
check "while idle the status follows a drop in free space within 4 s" wait_for_ms 4000 free_below $((free_mb - 60000))
echo "$usb 100000" >"$SANDBOX/dev/sda1"
check "and its return within 4 s" wait_for_ms 4000 free_above $((free_mb - 10000))
# A full restart asked for before the first pass runs is not kept: start once stream 0 is served.
check "stream 0 is served over RTSP" wait_for 30 ip netns exec "$PEER_NS" timeout 10 ffprobe -v error -rtsp_transport tcp \
  -show_entries stream=codec_name -of csv=p=0 "rtsp://$DEVICE_IP/0"
if [ -n "${ENCODERD_VLC_MUXER:-}" ]; then
  check "stream 0's TS comes from the TS multiplexer core" logged "TS outputs of streams $ENCODERD_VLC_MUXER on the TS multiplexer core"
fi
check "a press of the record button is read" press_record_button
check "recording starts on a present, mounted disk" wait_for 20 logged "goto_recording 1 0 0 0"
check "the disk is made writable before the first file" grep -qx "mount -o remount,rw /tmp/disk/" "$journal"
check "stream 0's TS output comes on and files follow" wait_for 30 at_least_files 1
check "the recording indicator is lit" indicator_is on

# Stops at several points of the GOP (file sizes grow in 64 KiB writes), by the
# button and by the setter; the first round stops the recording started above.
for round in "button 0" "setter 70000" "button 140000" "setter 200000" "button 270000"; do
  read -r by bytes <<<"$round"
  if indicator_is off; then
    before=$(count_files)
    check "a start by the $by" record_by "$by" 1
    check "a new file follows" wait_for 20 at_least_files $((before + 1))
  fi
  check "the newest file passes $bytes bytes" wait_for 20 newest_passes "$bytes"
  check "a stop by the $by" record_by "$by" 0
  check "the recording ends" wait_for 10 indicator_is off
done
for file in "$usb"/*.ts; do
  check "$(basename "$file") ($(stat -c %s "$file") bytes) is whole packets and ffmpeg -v error says nothing" \
    whole_and_clean "$file"
done
rm -f "$usb"/*.ts
check "the button starts recording again" press_record_button
check "files follow" wait_for 30 at_least_files 1

finish_viewer
ip netns exec "$PEER_NS" ffmpeg -nostdin -v error -rtsp_transport tcp -i "rtsp://$DEVICE_IP/0" -map 0 -c copy \
  -f mpegts "$SANDBOX/viewer.ts" >"$SANDBOX/viewer.log" 2>&1 &
VIEWER_PID=$!
check "an SD card event while the USB disk records is answered" test "$(ctl uevent remove /devices/platform/soc/s/mmc1/block/mmcblk1)" = ok
check "the split makes new files every 3 s" wait_for 30 at_least_files 4
check "the SD event changed nothing" sh -c "! grep -q 'record stop' '$SANDBOX/daemon.log' && grep -q 'remove 0' '$SANDBOX/daemon.log'"

check "an RTSP viewer receives stream 0" grows "$SANDBOX/viewer.ts" 20

# Pulling the USB disk while a file is being written.
rm "$SANDBOX/dev/sda1"
check "the USB removal event is answered" test "$(ctl uevent remove /devices/platform/soc/u/usb1/1-1/block/sda)" = ok
check "the file is closed before the unmount" wait_for 10 logged "record stop: the USB disk was removed"
check "the gone disk is detached" wait_for 10 grep -qx "umount(2) /tmp/disk/ detach" "$journal"
check "the SD card is mounted in its place" wait_for 10 logged "mounted /dev/mmcblk0p1 on /tmp/disk/"
# The SD card fills up (below) while the USB recordings are checked.
check "a new press starts recording on the SD card" press_record_button
mapfile -t files < <(ls "$usb"/*.ts 2>/dev/null | sort)
if [ ${#files[@]} -ge 3 ]; then
  last=${files[-1]}
  unset 'files[-1]'
  python3 "$here/recorder/check_recordings.py" aac "${files[@]}" | sed 's/^/  /'
  check "every finished recording plays, starts at a key frame and adjoins the one before" \
    test "${PIPESTATUS[0]}" -eq 0
  last_size=$(stat -c %s "$last")
  check "the file cut by the removal ends at a whole packet ($last_size bytes)" test $((last_size % 188)) -eq 0
  check "the file cut by the removal is readable" \
    sh -c "ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '$last' | grep -q h264"
else
  check "recordings to check (${#files[@]})" false
fi
check "the RTSP viewer goes on through the removal" grows "$SANDBOX/viewer.ts" 10

# The SD card fills up for real.
check "the full card stops the recording" wait_for 30 logged "No space left on device; recording stopped"
sd_file=$(in_daemon sh -c "ls '$sd'/*.ts | head -n 1")
sd_size=$(in_daemon stat -c %s "$sd_file")
check "the file on the full card ends at a whole packet ($sd_size bytes)" test $((sd_size % 188)) -eq 0 -a "$sd_size" -gt 0
check "the card is left read-only" sh -c "tail -n 2 '$journal' | tr '\n' '|' | grep -qx 'sync|mount -o remount,ro /tmp/disk/|'"
check "the recording indicator is off" wait_for 5 indicator_is off
check "the RTSP viewer goes on after the card filled up" grows "$SANDBOX/viewer.ts" 10
check "the daemon keeps running" kill -0 "$DAEMON_PID"

# Back to the USB disk, and a recording that SIGTERM ends: the daemon's clean
# stop ends the file after stream 0's last whole frame.
usb_mounts() { grep -c "mounted /dev/sda1 on /tmp/disk/" "$SANDBOX/daemon.log"; }
usb_mounted_again() { [ "$(usb_mounts)" -gt "$mounts_before" ]; }
mounts_before=$(usb_mounts)  # before the card goes: the space check may see it gone first
echo "$usb 100000" >"$SANDBOX/dev/sda1"
rm "$SANDBOX/dev/mmcblk0p1"
rm -f "$usb"/*.ts
check "the SD card's removal is answered" test "$(ctl uevent remove /devices/platform/soc/s/mmc1/block/mmcblk1)" = ok
check "the USB disk is mounted again" wait_for 10 usb_mounted_again
check "a press starts recording on it" press_record_button
check "a file follows" wait_for 30 at_least_files 1
check "and passes 100000 bytes" wait_for 20 newest_passes 100000
log_lines=$(wc -l <"$SANDBOX/daemon.log")
check "SIGTERM while recording: the daemon exits 0" e2e_stop_daemon
for file in "$usb"/*.ts; do
  check "$(basename "$file") ($(stat -c %s "$file") bytes) is whole packets and ffmpeg -v error says nothing" \
    whole_and_clean "$file"
done
check "the file ended at stream 0's last frame, not where the wait for it ran out" \
  sh -c "tail -n +$((log_lines + 1)) '$SANDBOX/daemon.log' | grep -q 'close record file' &&
    ! tail -n +$((log_lines + 1)) '$SANDBOX/daemon.log' | grep -q 'stream 0 wrote no frame'"
e2e_finish
