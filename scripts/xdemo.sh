#!/usr/bin/env bash
# The token-secured family on one machine, as the README shows it: the oauth2 mode as provider,
# an x:gateway serving TLS, an x:server next to a resource and an x:client. The x:client listens on
# the resource's own address, which only works on another host: here it runs in a network namespace
# of its own (unshare -n), joined to the gateway and the provider by socat relays over Unix sockets.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BN_BUILD_DIR:-$ROOT/build}"
[ -n "${BN_NO_BUILD:-}" ] || "$ROOT/scripts/build.sh" >/dev/null
BIN="$BUILD/bin"
WORK="$(mktemp -d)"
step() { printf '\n== %s\n' "$*"; }
source "$ROOT/scripts/tunnel.sh"
source "$ROOT/scripts/xtunnel.sh"
trap 'xtunnel_stop; rm -rf "$WORK"' EXIT

xtunnel_start
xtunnel_load

step "a consumer reaches the resource through the client (1 MiB echoed back)"
"$BIN/netprobe" echo "127.0.0.1:$XCLIENT_PORT" 1048576
grep -h "successful added resource" "$WORK/server.log" | tail -n 1

step "stopping everything"
kill -INT "$XCLIENT_PID"
xtunnel_stop
echo "done"
