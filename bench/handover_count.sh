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
  HANDOVER_DIR="$WORK" tunnel_start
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
