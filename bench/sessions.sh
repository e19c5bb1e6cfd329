#!/usr/bin/env bash
# Memory per open session. Starts the tunnel on loopback with BN_MAX_SESSIONS raised to [count]
# (default 1000), opens [count] sessions through [clients] clients (default 4; each session echoes
# once before it counts) and keeps them open and idle, then samples the resident memory of each
# role: idle before, with every session open, and the difference per session. The sessions are
# checked again (an echo each) before they close; the script fails when any did not work.
#   bench/sessions.sh [count] [clients]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(realpath "${BN_BUILD_DIR:-$ROOT/build}")"
COUNT="${1:-1000}"
CLIENTS="${2:-4}"
"$ROOT/scripts/build.sh" >/dev/null
BIN="$BUILD/bin"
WORK="$(mktemp -d)"
source "$ROOT/scripts/tunnel.sh"
trap 'tunnel_stop; rm -rf "$WORK"' EXIT
ulimit -n "$(ulimit -Hn)"  # the hold opens a descriptor per session
export BN_MAX_SESSIONS="$COUNT"
tunnel_start >/dev/null
# More clients beside the first, like it (tunnel_start's client line, other ports).
CLIENT_PORTS=("$CLIENT_PORT")
CLIENT_PIDS=("$CLIENT_PID")
for ((i = 1; i < CLIENTS; i++)); do
  port=$(free_port)
  "$BIN/agent" -mod client -hst "ws://127.0.0.1:$GATEWAY_PORT/agent" -grp demo -aid demo-client -tid demo-server \
    -lpt "127.0.0.1:$port" -tkn agent-token -hca "" >"$WORK/client$i.log" 2>&1 &
  PIDS+=($!)
  CLIENT_PIDS+=($!)
  disown $! 2>/dev/null || true
  wait_for "$WORK/client$i.log" "client is listening on port#"
  CLIENT_PORTS+=("$port")
done

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
clients_kib() { local t=0 p; for p in "${CLIENT_PIDS[@]}"; do t=$((t + $(rss_kib "$p"))); done; echo "$t"; }
# A warm-up round first, so that the idle figure includes what the first sessions allocate once.
"$BIN/netprobe" hold "127.0.0.1:$CLIENT_PORT" 50 50 >/dev/null
sleep 1
G0=$(rss_kib "$GATEWAY_PID") S0=$(rss_kib "$SERVER_PID") C0=$(clients_kib)

HOLD_SECONDS=10
HOLDERS=()
per=$((COUNT / CLIENTS))
for ((i = 0; i < CLIENTS; i++)); do
  n=$per
  [ "$i" -lt $((COUNT % CLIENTS)) ] && n=$((n + 1))
  "$BIN/netprobe" hold "127.0.0.1:${CLIENT_PORTS[$i]}" "$n" "$n" "$HOLD_SECONDS" >"$WORK/hold$i.out" 2>&1 &
  HOLDERS+=($!)
done
for ((i = 0; i < CLIENTS; i++)); do wait_for "$WORK/hold$i.out" "holding" 300; done
sleep 1
G1=$(rss_kib "$GATEWAY_PID") S1=$(rss_kib "$SERVER_PID") C1=$(clients_kib)
failed=0
for p in "${HOLDERS[@]}"; do wait "$p" || failed=1; done
cat "$WORK"/hold*.out | grep -v holding

line() { printf '%-10s %12s %14s %14s\n' "$@"; }
echo
echo "$COUNT sessions through $CLIENTS clients, held idle (resident memory, KiB):"
line role idle "$COUNT open" "per session"
line gateway "$G0" "$G1" "$(((G1 - G0) / COUNT))"
line server "$S0" "$S1" "$(((S1 - S0) / COUNT))"
line clients "$C0" "$C1" "$(((C1 - C0) / COUNT))"
[ "$failed" = 0 ] || { echo "some sessions did not work" >&2; exit 1; }
