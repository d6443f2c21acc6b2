#!/usr/bin/env bash
# Fan-out of the whole daemon as users see it: the daemon (encoders running,
# audio on, stream 0 at 8 Mbit/s CBR 1080p30) pinned to two cores in a network
# namespace of its own; viewers (bench/fanout_viewer, 50 connections a process)
# in the peer namespace over the veth pair, pinned to other cores. Per protocol
# and viewer count it prints: the source rate (bytes per second of the stream's
# own clock), daemon CPU, CPU and context switches per viewer (beyond the idle
# daemon's), system calls per viewer per video frame (perf), what each viewer
# got against the source and every loss.
#
# fanout_ns_bench.sh [--quick] [--window S] [--protocols rtsp,ts,flv] [--counts "1 50"]
#                    [--daemon-cpus 2,3] [--viewer-cpus 4-7] <encoderd> [fanout_viewer]
# --quick: N = 1 and 50, a 5 s window. --threads: also the busiest threads' switches.
# A veth delivers a packet in the sender's own context: without RPS the viewers'
# TCP receive work and their wake-ups would run inside the daemon's sendmsg calls.
# The peer's eth0 therefore steers received packets to the viewers' cores (RPS),
# as separate machines would; --no-rps leaves it in the daemon's time. Root; run by hand (quick mode also from ctest).
set -u
quick=0 show_threads=0 rps=1 window=20 protocols=rtsp,ts,flv counts= daemon_cpus=2,3 viewer_cpus=4-7
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 window=5 ;;
    --threads) show_threads=1 ;;
    --no-rps) rps=0 ;;
    --window) window=$2; shift ;;
    --protocols) protocols=$2; shift ;;
    --counts) counts=$2; shift ;;
    --daemon-cpus) daemon_cpus=$2; shift ;;
    --viewer-cpus) viewer_cpus=$2; shift ;;
    *) break ;;
  esac
  shift
done
[ $# -ge 1 ] || { echo "usage: $0 [--quick] [--window S] [--protocols rtsp,ts,flv] <encoderd> [fanout_viewer]"; exit 2; }
bench_dir=$(dirname "$(realpath "$0")")
daemon_binary=$(realpath "$1")
viewer=$(realpath "${2:-$(dirname "$daemon_binary")/../bench/fanout_viewer}")
[ -x "$viewer" ] || { echo "no viewer program at $viewer"; exit 2; }
. "$bench_dir/../tests/e2e/http_lib.sh"

per_process=50
fps=30
hz=$(getconf CLK_TCK)

http_install "$daemon_binary"
e2e_network
# One source address per viewer process: a peer address may hold only a quarter of a port's table.
for i in $(seq 21 40); do ip netns exec "$PEER_NS" ip addr add "192.0.2.$i/24" dev eth0; done
rps_mask=$(python3 -c "import sys; print('%x' % sum(1 << c for r in sys.argv[1].split(',') for c in (range(int(r.split('-')[0]), int(r.split('-')[-1]) + 1))))" "$viewer_cpus")
if [ "$rps" = 1 ]; then
  ip netns exec "$PEER_NS" sh -c "echo $rps_mask >/sys/class/net/eth0/queues/rx-0/rps_cpus" ||
    { echo "cannot steer the peer's packets (RPS)"; exit 1; }
fi
http_settings "ip:$DEVICE_IP" "g0_s0_venc_rc_mode:0" "g0_s0_venc_bitrate:8000" \
  "g0_s0_venc_width_height_same_as_input:0" "g0_s0_venc_prefer_width:1920" "g0_s0_venc_prefer_height:1080" \
  "g0_s0_venc_prefer_framerate:30" "g0_s0_rtsp_enable:1" "g0_s0_http_ts_enable:1" "g0_s0_http_flv_enable:1"
# As e2e_start, pinned: taskset and "ip netns exec" exec the daemon, so $! is its pid.
(cd "$(dirname "$ENCODERD")" && exec env ENCODERD_ROOT="$SANDBOX" taskset -c "$daemon_cpus" \
  ip netns exec "$DEV_NS" "$ENCODERD") >"$SANDBOX/daemon.log" 2>&1 &
DAEMON_PID=$!

VIEWERS=()
stop_viewers() {
  local pid
  for pid in "${VIEWERS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${VIEWERS[@]}"; do wait "$pid" 2>/dev/null; done
  VIEWERS=()
}
bench_cleanup() { stop_viewers; e2e_cleanup; }
trap bench_cleanup EXIT

ts_flows() { [ "$(peer curl -s -m 2 -o /dev/null -w '%{size_download}' "$URL/0.ts")" -gt 100000 ]; }
if ! http_wait "$URL/index.html" 60 || ! e2e_until 60 ts_flows; then
  echo "the daemon does not serve /0.ts"; tail -n 30 "$SANDBOX/daemon.log"; exit 1
fi
sleep 3  # the encoders settle

cpu_ticks() { awk '{print $14 + $15}' "/proc/$DAEMON_PID/stat"; }
switches() {
  cat /proc/"$DAEMON_PID"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s}'
}
# Context switches of each thread, "name count", the name without its digits.
thread_switches() {
  local t
  for t in /proc/"$DAEMON_PID"/task/*; do
    awk -v name="$(tr -d '0-9' 2>/dev/null <"$t/comm")" \
      '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print name, s}' "$t/status" 2>/dev/null
  done | awk '{s[$1] += $2} END {for (n in s) print n, s[n]}' | sort
}
dropped() { peer curl -s -m 5 -u vomut:vomut "$URL/get_status" | sed -n 's:.*<net_packet_dropped>\([0-9]*\)<.*:\1:p'; }

# measure <label>: one window over the daemon; sets M_CPU (% of a core), M_CSW (/s), M_SYS (/s), M_SEND (/s).
# perf attaches to every thread first (which takes a while with many), counting
# only between "enable" and "disable" on its control FIFO.
measure() {
  local c0 c1 s0 s1 t0 t1 perf_out=$SANDBOX/perf.$1 pid perf_pid= ack
  rm -f "$SANDBOX/perf.ctl" "$SANDBOX/perf.ack" && mkfifo "$SANDBOX/perf.ctl" "$SANDBOX/perf.ack"
  : >"$perf_out"
  if command -v perf >/dev/null; then
    perf stat -D -1 --control "fifo:$SANDBOX/perf.ctl,$SANDBOX/perf.ack" -x, -o "$perf_out" \
      -e raw_syscalls:sys_enter,syscalls:sys_enter_sendmsg,syscalls:sys_enter_write -p "$DAEMON_PID" 2>/dev/null &
    perf_pid=$!
  fi
  exec 7<>"$SANDBOX/perf.ctl" 8<>"$SANDBOX/perf.ack"  # read-write: opening never blocks
  ack=
  [ -n "$perf_pid" ] && echo enable >&7 && read -r -t 60 -u 8 ack
  [ "$ack" = ack ] || { kill "$perf_pid" 2>/dev/null; perf_pid=; }
  [ "$show_threads" = 1 ] && thread_switches >"$SANDBOX/threads.0"
  t0=$(date +%s.%N) c0=$(cpu_ticks) s0=$(switches)
  for pid in "${VIEWERS[@]}"; do kill -USR1 "$pid"; done
  sleep "$window"
  [ -n "$perf_pid" ] && { echo disable >&7; read -r -t 60 -u 8 ack; }
  t1=$(date +%s.%N) c1=$(cpu_ticks) s1=$(switches)
  [ "$show_threads" = 1 ] && thread_switches >"$SANDBOX/threads.1"
  for pid in "${VIEWERS[@]}"; do kill -USR2 "$pid"; done
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"
    wait "$perf_pid" 2>/dev/null
  fi
  exec 7>&- 8<&-
  local elapsed
  elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
  if [ "$show_threads" = 1 ]; then
    echo "  $1: context switches/s by thread (top 6):" $(join "$SANDBOX/threads.0" "$SANDBOX/threads.1" |
      awk -v w="$elapsed" '{printf "%s=%.0f\n", $1, ($3 - $2) / w}' | sort -t= -k2 -rn | head -n 6)
  fi
  M_CPU=$(awk -v d=$((c1 - c0)) -v hz="$hz" -v w="$elapsed" 'BEGIN {printf "%.1f", 100 * d / hz / w}')
  M_CSW=$(awk -v d=$((s1 - s0)) -v w="$elapsed" 'BEGIN {printf "%.0f", d / w}')
  M_SYS=$(awk -F, -v w="$elapsed" '$3 == "raw_syscalls:sys_enter" && $1 ~ /^[0-9]+$/ {printf "%.0f", $1 / w}' "$perf_out")
  M_SEND=$(awk -F, -v w="$elapsed" '$3 ~ /sys_enter_(sendmsg|write)$/ && $1 ~ /^[0-9]+$/ {s += $1} END {printf "%.0f", s / w}' "$perf_out")
}

idle() {
  measure idle
  IDLE_CPU=$M_CPU IDLE_CSW=$M_CSW IDLE_SYS=${M_SYS:-0} IDLE_SEND=${M_SEND:-0}
}
idle
echo "fan-out of the whole daemon: daemon on cores $daemon_cpus, viewers on $viewer_cpus, window ${window} s, RPS $([ "$rps" = 1 ] && echo "to the viewers' cores ($rps_mask)" || echo off),"
echo "stream 0 set to 8000 kbit/s CBR 1920x1080 at $fps fps with AAC audio; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "idle daemon (no viewer; measured again before each protocol): CPU ${IDLE_CPU} % of a core, ${IDLE_CSW} context switches/s, ${IDLE_SYS:-?} syscalls/s"
echo "per viewer figures are beyond the idle daemon's; syscalls from perf raw_syscalls:sys_enter over the daemon;"
echo "a frame is a video frame (${fps}/s); src = bytes per second of the stream's own clock (RTP/PCR/FLV time);"
echo "viewer/src min: the slowest viewer's bytes per second against src; media/s: media seconds per second, slowest;"
echo "lost: RTP sequence gaps, TS continuity gaps, framing errors, closed connections; drops: the daemon's dropped"
echo "records (net_packet_dropped); gaps: media time jumps over 100 ms (source or delivery), summed over viewers"
printf '%-5s %4s %8s %7s %8s %9s %9s %9s %8s %14s %8s %6s %6s %6s\n' proto N "src Mb/s" "CPU %" "CPU/v %" \
  "csw/s" "csw/v/s" "sys/v/fr" "sends/v/s" "viewer/src min" "media/s" lost drops gaps
failed=0
for proto in ${protocols//,/ }; do
  case $proto in
    rtsp) port=554 path=/0 list=${counts:-1 50 200 500} ;;
    ts) port=80 path=/0.ts list=${counts:-1 50 200} ;;
    flv) port=80 path=/0.flv list=${counts:-1 50 200} ;;
    *) echo "unknown protocol $proto"; exit 2 ;;
  esac
  [ "$quick" = 1 ] && [ -z "$counts" ] && list="1 50"
  if [ "$proto" != "${protocols%%,*}" ]; then
    idle
    printf '%-5s %4d %8s %7.1f %8s %9d\n' idle 0 - "$IDLE_CPU" - "$IDLE_CSW"
  fi
  for n in $list; do
    drops0=$(dropped)
    rm -f "$SANDBOX"/viewer.*
    left=$n p=0
    while [ "$left" -gt 0 ]; do
      k=$((left < per_process ? left : per_process))
      ip netns exec "$PEER_NS" taskset -c "$viewer_cpus" "$viewer" "$proto" "$DEVICE_IP" "$port" "$path" "$k" \
        "192.0.2.$((21 + p))" >"$SANDBOX/viewer.$p.out" 2>"$SANDBOX/viewer.$p.err" &
      VIEWERS+=($!)
      left=$((left - k)) p=$((p + 1))
    done
    all_up() { [ "$(cat "$SANDBOX"/viewer.*.out 2>/dev/null | grep -c '^up$')" = "$p" ]; }
    if ! e2e_until 60 all_up; then
      echo "$proto N=$n: not every viewer got media within 60 s"; head -n 5 "$SANDBOX"/viewer.*.err
      stop_viewers; failed=1; continue
    fi
    sleep 2  # past the joins' key frames
    measure "$proto.$n"
    for pid in "${VIEWERS[@]}"; do wait "$pid" 2>/dev/null; done
    VIEWERS=()
    drops1=$(dropped)
    cat "$SANDBOX"/viewer.*.out | grep '^stats' >"$SANDBOX/stats"
    awk -v n="$n" -v proto="$proto" -v cpu="$M_CPU" -v csw="$M_CSW" -v sys="${M_SYS:-0}" -v send="${M_SEND:-0}" \
      -v icpu="$IDLE_CPU" -v icsw="$IDLE_CSW" -v isys="$IDLE_SYS" -v isend="$IDLE_SEND" -v fps="$fps" -v w="$window" \
      -v drops=$(( ${drops1:-0} - ${drops0:-0} )) -v has_perf="${M_SYS:+1}" '
      { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        conns += v["conns"]; bytes += v["bytes_sum"]; lost += v["lost"] + v["errors"] + v["closed"]
        rate = v["bytes_min"] / v["seconds"]; if (min_rate == "" || rate < min_rate) min_rate = rate
        if (media == "" || v["media_min"] / v["seconds"] < media) media = v["media_min"] / v["seconds"]
        media_sum += v["media_sum"]; gaps += v["gaps"]; secs = v["seconds"] }
      END {
        src = bytes / media_sum  # bytes per media second, the stream at its source
        sysv = has_perf ? sprintf("%.2f", (sys - isys) / n / fps) : "n/a"
        sendv = has_perf ? sprintf("%.1f", (send - isend) / n) : "n/a"
        printf "%-5s %4d %8.2f %7.1f %8.3f %9d %9.1f %9s %9s %13.1f%% %8.3f %6d %6d %6d\n", proto, n, src * 8 / 1e6, cpu,
          (cpu - icpu) / n, csw, (csw - icsw) / n, sysv, sendv, 100 * min_rate / src, media, lost, drops, gaps
        if (conns != n) printf "  only %d of %d viewers reported\n", conns, n
      }' "$SANDBOX/stats"
    lost=$(awk '{for (i = 2; i <= NF; i++) {split($i, kv, "="); if (kv[1] ~ /^(lost|errors|closed)$/) s += kv[2]}} END {print s + 0}' "$SANDBOX/stats")
    [ "$lost" = 0 ] || [ "$quick" = 0 ] || failed=1
    sleep 2  # the daemon closes the connections
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
e2e_stop_daemon || failed=1
exit $failed
