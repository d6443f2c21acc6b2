#!/usr/bin/env bash
# Fails when a file of the program includes one from a higher layer. Layers,
# bottom to top: platform, core, media and device, delivery and vlc, web, app.
set -u
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top" || exit 2

rank() {
  case $1 in
    platform) echo 0 ;;
    core) echo 1 ;;
    media | device) echo 2 ;;
    delivery | vlc) echo 3 ;;
    web) echo 4 ;;
    app) echo 5 ;;
    *) echo -1 ;;
  esac
}

status=0
while IFS= read -r line; do
  file=${line%%:*}
  layer=${file#src/}
  layer=${layer%%/*}
  included=$(sed -E 's/.*#include[[:space:]]+"([a-z_]+)\/.*/\1/' <<<"$line")
  own=$(rank "$layer")
  other=$(rank "$included")
  [ "$own" -lt 0 ] || [ "$other" -lt 0 ] && continue
  if [ "$other" -gt "$own" ]; then
    [ $status -eq 0 ] && echo "layers: these includes point up (platform < core < media, device < delivery, vlc < web < app):"
    echo "  $line"
    status=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/' --include='*.cpp' --include='*.h' src)

[ $status -eq 0 ] && echo "layers: clean"
exit $status
