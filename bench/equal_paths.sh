#!/usr/bin/env bash
# The token-secured family (x:) against the plain one on equal paths, paired: both tunnels run side
# by side for the whole run, the plain one behind the same socat relay pair the x:client's network
# namespace needs, and their bulk transfers alternate, so that a busy moment of the machine weighs
# on both. Prints each pair and the median share of x: per direction.
#   bench/equal_paths.sh [bytes] [rounds]     (default 256 MiB, 5 rounds)
#   BN_OPENSSL_RECORDS=1 bench/equal_paths.sh  the same build with every TLS record on OpenSSL (the
#                                              multi-buffer library made to look unusable)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(realpath "${BN_BUILD_DIR:-$ROOT/build}")"
BYTES="${1:-268435456}"
ROUNDS="${2:-5}"
[ -n "${BN_NO_BUILD:-}" ] || "$ROOT/scripts/build.sh" >/dev/null
command -v socat >/dev/null || apt-get install -y -qq socat >/dev/null
BIN="$BUILD/bin"
WORK="$(mktemp -d)"
source "$ROOT/scripts/tunnel.sh"
source "$ROOT/scripts/xtunnel.sh"
RELAYS=()
cleanup() {
  for p in "${RELAYS[@]}"; do kill "$p" 2>/dev/null || true; done
  xtunnel_stop
  tunnel_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
if [ -n "${BN_OPENSSL_RECORDS:-}" ]; then
  echo 'int imb_get_errno(void *mgr) { (void)mgr; return 1; }' >"$WORK/no_imb.c"
  cc -shared -fPIC -o "$WORK/no_imb.so" "$WORK/no_imb.c"
  export LD_PRELOAD="$WORK/no_imb.so"
fi

tunnel_start >/dev/null
HOP_PORT=$(free_port)
socat -b 131072 "UNIX-LISTEN:$WORK/hop.sock,fork,backlog=128" "TCP:127.0.0.1:$CLIENT_PORT" &
RELAYS+=($!)
socat -b 131072 "TCP-LISTEN:$HOP_PORT,bind=127.0.0.1,reuseaddr,fork,backlog=128" "UNIX-CONNECT:$WORK/hop.sock" &
RELAYS+=($!)
xtunnel_start >/dev/null
xtunnel_load
sleep 0.5

num() { grep -o '[0-9.]*' <<<"$1" | head -n 1; }
declare -A SHARES
for i in $(seq "$ROUNDS"); do
  for d in up down; do
    p=$(num "$("$BIN/netprobe" "$d" "127.0.0.1:$HOP_PORT" "$BYTES")")
    x=$(num "$(nsenter -t "$XCLIENT_PID" -n "$BIN/netprobe" "$d" "$XRESOURCE" "$BYTES")")
    share=$(echo "scale=3; $x / $p" | bc)
    SHARES[$d]+="$share "
    printf '%-4s plain %7.1f MiB/s  x: %7.1f MiB/s  share %s\n' "$d" "$p" "$x" "$share"
  done
done
for d in up down; do
  echo "median share of x: $d: $(tr ' ' '\n' <<<"${SHARES[$d]}" | grep . | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')"
done
