# Shared by the HTTP end-to-end tests: the daemon runs from a copy of its own
# folder in the sandbox, with the tests' small "web" folder beside it, and is
# asked from the peer namespace with curl, ffprobe, ffmpeg and raw sockets.
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
HTTP_CLIENTS=$(realpath "$(dirname "${BASH_SOURCE[0]}")/http_clients.py")
WEB_FIXTURE=$(realpath "$(dirname "${BASH_SOURCE[0]}")/web_fixture")
URL=http://$DEVICE_IP

# http_install <encoderd>: the program's folder (program, pictures, font) and
# the fixture as its "web" folder, in $SANDBOX/bin; sets ENCODERD.
http_install() {
  local from
  from=$(dirname "$(realpath "$1")")
  mkdir -p "$SANDBOX/bin" "$SANDBOX/enc"
  find "$from" -maxdepth 1 -type f -exec cp {} "$SANDBOX/bin/" \;
  cp -r "$WEB_FIXTURE" "$SANDBOX/bin/web"
  ENCODERD=$SANDBOX/bin/encoderd
}

# http_settings <key:value>...: the settings the daemon starts with.
http_settings() { printf '%s\n' "$@" >"$SANDBOX/enc/enc_persistent.ini"; }

peer() { ip netns exec "$PEER_NS" "$@"; }
clients() { peer python3 "$HTTP_CLIENTS" "$@"; }

# The status code of one request (curl options before the URL).
code() { peer curl -s -o /dev/null -m 10 -w '%{http_code}' "$@"; }
is_code() {  # expected, curl arguments...
  local want=$1 got
  shift
  got=$(code "$@")
  [ "$got" = "$want" ] || { echo "  got $got for $*"; return 1; }
}

# Waits until the URL answers 200 (seconds).
http_wait() {
  local i
  for ((i = 0; i < $2 * 5; i++)); do
    [ "$(code "$1")" = 200 ] && return 0
    sleep 0.2
  done
  return 1
}
