#!/usr/bin/env bash
# Fails when a file of the program includes one from a higher layer. Layers,
# bottom to top: platform, core, media and device, delivery and vlc, web, app.
set -u
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top" || exit 2

grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' --include='*.cpp' --include='*.h' src |
  awk '
    BEGIN {
      rank["platform"] = 0; rank["core"] = 1; rank["media"] = 2; rank["device"] = 2
      rank["delivery"] = 3; rank["vlc"] = 3; rank["web"] = 4; rank["app"] = 5
      status = 0
    }
    {
      split($0, at, ":"); file = at[1]
      sub(/^src\//, "", file); own = file; sub(/\/.*/, "", own)
      included = $0; sub(/^[^"]*"/, "", included); sub(/\/.*/, "", included)
      if (!(own in rank) || !(included in rank)) next
      if (rank[included] > rank[own]) {
        if (status == 0) print "layers: these includes point up (platform < core < media, device < delivery, vlc < web < app):"
        print "  " $0
        status = 1
      }
    }
    END {
      if (status == 0) print "layers: clean"
      exit status
    }'
