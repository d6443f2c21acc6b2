#!/usr/bin/env bash
# The recorder's end-to-end test with stream 0's TS made by the TS multiplexer
# core instead of libavformat: its split files must play and adjoin the same way.
ENCODERD_VLC_MUXER=0 exec "$(dirname "$0")/recorder_test.sh" "$@"
