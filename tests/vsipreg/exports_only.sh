#!/bin/sh
# libvsipreg exports its ten GB28181_ functions and its four data symbols and
# nothing else.
lib=$1
expected="GB28181_Catalog
GB28181_Keepalive
GB28181_delete
GB28181_getstate
GB28181_heartbeattime
GB28181_new
GB28181_pushaudio
GB28181_pushvideo
GB28181_registertime
GB28181_start
GB28181_stop
GB28181_version
g_manager_sps
sipc_user_agent"
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | LC_ALL=C sort)
if [ "$actual" != "$(printf '%s\n' "$expected" | LC_ALL=C sort)" ]; then
  echo "FAILED: $lib exports:"
  echo "$actual"
  exit 1
fi
echo "ok: $lib exports exactly the interface"
