#!/usr/bin/env bash
# Hand-overs of work inside the three roles (posts, dispatches, spawns, queue deliveries, pool hops;
# src/util/handover.hpp) per tunnel set-up, from a build that counts them.
#
#   BN_BUILD_DIR=build-count bench/handover_count.sh [count]     (default 300 set-ups)
#
# The build must count: one that keeps assertions, or one configured with -DBN_COUNT_HANDOVERS=ON.
# Runs the tunnel twice for the same time, once idle and once with [count] set-ups one after the
# other (`netprobe setup`: connect, one byte echoed, close), and charges the difference of each
# role's total to the set-ups.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BN_BUILD_DIR:-$ROOT/build}"
COUNT="${1:-300}"
BIN="$BUILD/bin"
WORK="$(mktemp -d)"
source "$ROOT/scripts/tunnel.sh"
trap 'tunnel_stop; rm -rf "$WORK"' EXIT

# run SETUPS SECONDS: starts the tunnel, makes SETUPS set-ups, waits until SECONDS have passed since
# the start, stops the roles and prints their totals as "gateway server client".
run() {
  local setups=$1 seconds=$2 t0 role
  rm -rf "${WORK:?}"/*
  t0=$(date +%s.%N)
  tunnel_start_role_reports
  [ "$setups" = 0 ] || "$BIN/netprobe" setup "127.0.0.1:$CLIENT_PORT" "$setups" >/dev/null
  sleep "$(echo "$seconds - ($(date +%s.%N) - $t0)" | bc -l | sed 's/^-.*/0/')"
  kill -INT "$GATEWAY_PID" "$SERVER_PID" "$CLIENT_PID" 2>/dev/null || true
  for role in gateway server client; do
    for _ in $(seq 50); do [ -s "$WORK/$role.count" ] && break; sleep 0.1; done
  done
  tunnel_stop
  echo "$(cat "$WORK/gateway.count" 2>/dev/null || echo ?) $(cat "$WORK/server.count" 2>/dev/null || echo ?)" \
    "$(cat "$WORK/client.count" 2>/dev/null || echo ?)"
}

# tunnel_start with each role writing its own report.
tunnel_start_role_reports() {
  tunnel_service || return 1
  GATEWAY_PORT=$(free_port)
  CLIENT_PORT=$(free_port)
  local gw="ws://127.0.0.1:$GATEWAY_PORT/agent"
  BN_HANDOVER_REPORT="$WORK/gateway.count" "$BIN/agent" -mod gateway -zon demo-zone -sst "$SERVICE_URL" -hst "$gw" \
    -gpt "127.0.0.1:$GATEWAY_PORT" -tkn gw-token >"$WORK/gateway.log" 2>&1 &
  PIDS+=($!); GATEWAY_PID=$!
  wait_for "$WORK/gateway.log" "gateway is listening" || return 1
  BN_HANDOVER_REPORT="$WORK/server.count" "$BIN/agent" -mod server -hst "$gw" -grp demo -aid demo-server \
    -zon demo-zone -rht 127.0.0.1 -rpt "$RESOURCE_PORT" -sst "$SERVICE_URL" -tkn agent-token -hca "" \
    >"$WORK/server.log" 2>&1 &
  PIDS+=($!); SERVER_PID=$!
  wait_for "$WORK/server.log" "super connection established" || return 1
  BN_HANDOVER_REPORT="$WORK/client.count" "$BIN/agent" -mod client -hst "$gw" -grp demo -aid demo-client \
    -tid demo-server -lpt "127.0.0.1:$CLIENT_PORT" -tkn agent-token -hca "" >"$WORK/client.log" 2>&1 &
  PIDS+=($!); CLIENT_PID=$!
  wait_for "$WORK/client.log" "client is listening on port#" || return 1
}

SECONDS_EACH=$((5 + COUNT / 50))
read -r ig is ic <<<"$(run 0 "$SECONDS_EACH")"
read -r bg bs bc <<<"$(run "$COUNT" "$SECONDS_EACH")"
for v in "$ig" "$is" "$ic" "$bg" "$bs" "$bc"; do
  [[ $v =~ ^[0-9]+$ ]] || { echo "no count from a role: is $BUILD a counting build?" >&2; exit 1; }
done
per() { echo "scale=1; ($1 - $2) / $COUNT" | bc; }
echo "hand-overs per set-up over $COUNT set-ups (idle run subtracted):" \
  "gateway $(per "$bg" "$ig"), server $(per "$bs" "$is"), client $(per "$bc" "$ic")," \
  "all three $(echo "scale=1; ($bg + $bs + $bc - $ig - $is - $ic) / $COUNT" | bc)"
