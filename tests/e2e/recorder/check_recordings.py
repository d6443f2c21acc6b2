#!/usr/bin/env python3
"""Checks recording files of one run, given in the order they were written.

Each file: whole 188-byte packets, H.264 or H.265 video and the expected audio
codec, decodes without an error, its first video packet is a key frame and the
continuity counters of every stream are clean (tsreport -cnt). Consecutive
files adjoin: the first packet of a stream in one file follows the last of the
file before by no more than the steps inside the files, so no frame was lost
or repeated at a split.
Prints one "ok"/"FAILED" line per check; exit status 1 on any failure.

Usage: check_recordings.py <audio codec> <file>...   (the last file may be cut
short by a removal: it is checked on its own, without the adjoining check
after it)
"""
import concurrent.futures
import json
import os
import statistics
import subprocess
import sys
import tempfile

failures = 0


def check(what, good, detail=""):
    global failures
    print(("ok: " if good else "FAILED: ") + what + (f" ({detail})" if detail and not good else ""))
    if not good:
        failures += 1


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_packets", "-of", "json", path],
                         capture_output=True, text=True, check=False).stdout
    return json.loads(out or "{}")


def decode_errors(path):
    # Frames keep their own times: the stand-in's frames do not come at a constant rate.
    return subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0", "-enc_time_base", "-1", "-f", "null", "-"],
                          capture_output=True, text=True, check=False).stderr.strip()


def counters_clean(path, pid):
    """tsreport -cnt writes every counter value of the PID to continuity_counter.txt."""
    with tempfile.TemporaryDirectory() as work:
        subprocess.run(["tsreport", "-cnt", str(pid), os.path.abspath(path)], cwd=work,
                       capture_output=True, check=False)
        try:
            with open(os.path.join(work, "continuity_counter.txt")) as f:
                values = [int(v) for v in f.read().split()]
        except OSError:
            return False, "no counter list"
    for before, after in zip(values, values[1:]):
        if after not in ((before + 1) % 16, before):
            return False, f"{before} then {after}"
    return len(values) > 0, f"{len(values)} packets"


def main():
    audio_codec, files = sys.argv[1], sys.argv[2:]
    # The probes of all files at once; the checks below in file order.
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(files) or 1) as pool:
        probes = list(pool.map(probe, files))
        decodes = list(pool.map(decode_errors, files))
    previous = None
    for index, path in enumerate(files):
        name = os.path.basename(path)
        size = os.path.getsize(path)
        check(f"{name}: {size} bytes, whole packets", size > 0 and size % 188 == 0)
        info = probes[index]
        codecs = sorted({s.get("codec_name") for s in info.get("streams", [])})
        video = [s for s in info.get("streams", []) if s.get("codec_type") == "video"]
        check(f"{name}: video and {audio_codec} ({codecs})",
              bool(video) and video[0]["codec_name"] in ("h264", "hevc") and audio_codec in codecs)
        errors = decodes[index]
        check(f"{name}: decodes without an error", errors == "", errors[:200])
        packets = {}
        for p in info.get("packets", []):
            if "pts" in p:
                packets.setdefault(p["codec_type"], []).append(p)
        first_video = packets.get("video", [{}])[0]
        check(f"{name}: starts at a key frame", "K" in first_video.get("flags", ""), str(first_video.get("flags")))
        for s in info.get("streams", []):
            good, detail = counters_clean(path, int(s["id"], 16))
            check(f"{name}: continuity counters of PID {s['id']}", good, detail)
        if previous is not None:
            for kind in ("video", "audio"):
                before, after = previous.get(kind, []), packets.get(kind, [])
                if len(before) < 2 or not after:
                    check(f"{name}: {kind} on both sides of the split", False)
                    continue
                times = [int(p["pts"]) for p in before]
                inside = [b - a for a, b in zip(times, times[1:])]
                later = [int(p["pts"]) for p in after]
                inside += [b - a for a, b in zip(later, later[1:])]
                # No wider than the widest step inside the files (the source's own jitter).
                limit = max(1.5 * statistics.median(inside), max(inside))
                gap = int(after[0]["pts"]) - times[-1]
                check(f"{name}: {kind} adjoins the file before (gap {gap}, limit {limit:.0f})", 0 < gap <= limit)
        previous = packets if index + 1 < len(files) else None
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
