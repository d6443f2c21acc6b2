#!/usr/bin/env bash
# Installs the Debian packages a build (and, with "test", the test peers) needs;
# runs apt-get only for what is missing.
set -eu
build_packages=(cmake ninja-build g++ pkg-config iproute2 procps
  libboost-thread-dev libboost-regex-dev libboost-date-time-dev libboost-system-dev)
test_packages=(libgtest-dev libgmock-dev)

wanted=("${build_packages[@]}")
[ "${1:-}" = test ] && wanted+=("${test_packages[@]}")

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
