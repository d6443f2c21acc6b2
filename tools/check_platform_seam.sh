#!/usr/bin/env bash
# Fails when code outside platform/ runs shell commands, reboots, mounts, sets the
# clock, or opens a fixed system path without the path mapper.
set -u
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top" || exit 2
dirs=(src libvsipreg)
status=0

report() {
  echo "platform seam: $1"
  echo "$2" | sed 's/^/  /'
  status=1
}

calls=$(grep -rnE '(^|[^_[:alnum:]:.>])(::)?(system|popen|execl|execlp|execle|execv|execve|execvp|execvpe|mount|umount|umount2|reboot|settimeofday|clock_settime|stime)[[:space:]]*\(' \
  --include='*.cpp' --include='*.cc' --include='*.h' --include='*.hpp' "${dirs[@]}" 2>/dev/null |
  grep -vE '^[^:]+:[0-9]+:[[:space:]]*//')
[ -n "$calls" ] && report "only the platform layer may call these:" "$calls"

# A fixed system path literal handed to an opening call without map_path/open_path.
opens=$(grep -rnE '(\bopen|fopen|opendir|ifstream|ofstream|fstream|access|stat|unlink|rename|readlink|truncate|mkdir|rmdir)[[:space:]]*\(?[^;]*"/(dev|etc|enc|tmp|sdcard|storage|sys|mnt|var|usr|bin|sbin|lib|root|home|opt)\b' \
  --include='*.cpp' --include='*.cc' --include='*.h' --include='*.hpp' "${dirs[@]}" 2>/dev/null |
  grep -vE 'map_path|open_path|fopen_path' | grep -vE '^[^:]+:[0-9]+:[[:space:]]*//')
[ -n "$opens" ] && report "fixed system paths must go through platform::map_path:" "$opens"

[ $status -eq 0 ] && echo "platform seam: clean"
exit $status
