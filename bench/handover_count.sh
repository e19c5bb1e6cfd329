#!/usr/bin/env bash
# Hand-overs of work inside the three roles (posts, dispatches, spawns, queue deliveries, pool hops;
# src/util/handover.hpp) per tunnel set-up, from a build that counts them.
#
#   BN_BUILD_DIR=build-count bench/handover_count.sh [count]     (default 300 set-ups)
#
# The build must count: one that keeps assertions, or one configured with -DBN_COUNT_HANDOVERS=ON.
# Runs the tunnel twice for the same time, once idle and once with [count] set-ups one after the
# other (`netprobe setup`: connect, one byte echoed, close), and charges the difference of each
# role's total to the set-ups. Then lists, per role, where in the code they happen.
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
  rm -f "${WORK:?}"/*.count
  t0=$(date +%s.%N)
  HANDOVER_DIR="$WORK" tunnel_start
  [ "$setups" = 0 ] || "$BIN/netprobe" setup "127.0.0.1:$CLIENT_PORT" "$setups" >/dev/null
  sleep "$(echo "$seconds - ($(date +%s.%N) - $t0)" | bc -l | sed 's/^-.*/0/')"
  kill -INT "$GATEWAY_PID" "$SERVER_PID" "$CLIENT_PID" 2>/dev/null || true
  for role in gateway server client; do
    for _ in $(seq 50); do [ -s "$WORK/$role.count" ] && break; sleep 0.1; done
  done
  tunnel_stop
  mkdir -p "$WORK/$setups"
  for role in gateway server client; do
    cp "$WORK/$role.count" "$WORK/$setups/" 2>/dev/null || true
    echo -n "$(head -1 "$WORK/$role.count" 2>/dev/null || echo ?) "
  done
  echo
}

SECONDS_EACH=$((5 + COUNT / 50))
read -r ig is ic <<<"$(run 0 "$SECONDS_EACH")"
read -r bg bs bc <<<"$(run "$COUNT" "$SECONDS_EACH")"
for v in "$ig" "$is" "$ic" "$bg" "$bs" "$bc"; do
  [[ $v =~ ^[0-9]+$ ]] || { echo "no count from a role: is $BUILD a counting build?" >&2; exit 1; }
done
per() { echo "scale=1; ($1 - $2) / $COUNT" | bc; }
# Where they happen: per role, each place in the code with at least 0.5 hand-overs per set-up.
for role in gateway server client; do
  echo "$role:"
  awk -v n="$COUNT" 'FNR == 1 { next } FILENAME ~ /\/0\// { idle[$2] = $1; next } { busy[$2] = $1 }
    END { for (s in busy) { d = (busy[s] - idle[s]) / n; if (d >= 0.5) printf "  %5.1f  %s\n", d, s } }' \
    "$WORK/0/$role.count" "$WORK/$COUNT/$role.count" | sort -rn
done
echo "hand-overs per set-up over $COUNT set-ups (idle run subtracted):" \
  "gateway $(per "$bg" "$ig"), server $(per "$bs" "$is"), client $(per "$bc" "$ic")," \
  "all three $(echo "scale=1; ($bg + $bs + $bc - $ig - $is - $ic) / $COUNT" | bc)"
