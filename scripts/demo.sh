#!/usr/bin/env bash
# Builds the agent and shows its main job on loopback: a consumer reaches a private TCP resource
# through client -> gateway -> server, with the stand-in connectivity service deciding who may.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BN_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/build.sh" >/dev/null
BIN="$BUILD/bin"
WORK="$(mktemp -d)"
source "$ROOT/scripts/tunnel.sh"
trap 'tunnel_stop; rm -rf "$WORK"' EXIT

step() { printf '\n== %s\n' "$*"; }

step "starting the stand-in service, a resource, a gateway, a server and a client on loopback"
tunnel_start
echo "service $SERVICE_URL, resource :$RESOURCE_PORT, gateway :$GATEWAY_PORT, client :$CLIENT_PORT"

step "the server's super connection to the gateway"
grep -h "super connection established" "$WORK/server.log"

step "a consumer talks to the resource through the client's port (1 MiB echoed back)"
"$BIN/netprobe" echo "127.0.0.1:$CLIENT_PORT" 1048576

step "bulk transfer through the tunnel (64 MiB each way)"
"$BIN/netprobe" up "127.0.0.1:$CLIENT_PORT" 67108864
"$BIN/netprobe" down "127.0.0.1:$CLIENT_PORT" 67108864

# DEMO_HOLD=<seconds>: a round trip every 2 s for that long, across many of the gateway's reports.
if [ -n "${DEMO_HOLD:-}" ]; then
  step "a round trip every 2 s for $DEMO_HOLD s"
  trips=0 failed=0 end=$((SECONDS + DEMO_HOLD))
  while [ "$SECONDS" -lt "$end" ]; do
    timeout 20 "$BIN/netprobe" setup "127.0.0.1:$CLIENT_PORT" 1 >/dev/null 2>&1 || failed=$((failed + 1))
    trips=$((trips + 1))
    sleep 2
  done
  echo "$trips round trips, $failed failed"
  [ "$failed" -eq 0 ]
fi

step "what the roles logged about the last session"
grep -h "session#" "$WORK/server.log" | tail -n 2
grep -h "sessionId" "$WORK/gateway.log" | tail -n 1

step "stopping everything"
tunnel_stop
echo "done"
