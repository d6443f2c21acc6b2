#!/usr/bin/env bash
# Installs the Debian packages a build needs (tools/packages/build-*.txt) and,
# with "test", the test peers too (tools/packages/test-*.txt); apt-get runs
# only for what is missing.
set -eu
dir=$(cd "$(dirname "$0")/packages" && pwd)
lists=("$dir"/build-*.txt)
[ "${1:-}" = test ] && lists+=("$dir"/test-*.txt)

missing=()
# "package:command" installs the package only when the command is missing (a
# machine may bring its own, such as Node.js and npm from another source).
for entry in $(grep -hv '^#' "${lists[@]}"); do
  p=${entry%%:*}
  if [ "$p" != "$entry" ]; then command -v "${entry#*:}" >/dev/null && continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
