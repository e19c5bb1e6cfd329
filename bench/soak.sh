#!/usr/bin/env bash
# A soak of the tunnel on loopback: 50 sessions doing 16 KiB ping-pong through gateway, server and
# client for a long time, in rounds (each round opens its 50 sessions anew, so sessions come and go),
# with the resident memory of each role sampled every 10 s.
#   bench/soak.sh [minutes] [round seconds]      (default 30 minutes, 60 s rounds)
# Prints the memory of each role after the first round (warm-up), at the end and at its highest,
# the growth after warm-up, and the sessions that failed. The samples stay in $SOAK_CSV if set.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BN_BUILD_DIR:-$ROOT/build}"
MINUTES="${1:-30}"
ROUND="${2:-60}"
CONNS=50 SIZE=16384
"$ROOT/scripts/build.sh" >/dev/null
BIN="$BUILD/bin"
WORK="$(mktemp -d)"
source "$ROOT/scripts/tunnel.sh"
SAMPLER=""
cleanup() {
  [ -n "$SAMPLER" ] && kill "$SAMPLER" 2>/dev/null || true
  tunnel_stop
  rm -rf "$WORK"
}
trap cleanup EXIT

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

tunnel_start
CSV="${SOAK_CSV:-$WORK/rss.csv}"
echo "seconds,gateway_kib,server_kib,client_kib" >"$CSV"
(
  start=$SECONDS
  while true; do
    echo "$((SECONDS - start)),$(rss_kib "$GATEWAY_PID"),$(rss_kib "$SERVER_PID"),$(rss_kib "$CLIENT_PID")" >>"$CSV"
    sleep 10
  done
) &
SAMPLER=$!

end=$((SECONDS + MINUTES * 60))
rounds=0 failures=0 warm=""
while [ "$SECONDS" -lt "$end" ]; do
  left=$((end - SECONDS))
  secs=$((left < ROUND ? left : ROUND))
  [ "$secs" -ge 2 ] || break
  out=$("$BIN/netprobe" pingpong "127.0.0.1:$CLIENT_PORT" "$CONNS" "$SIZE" "$secs" 2>&1 || true)
  f=$(sed -nE 's/.*, ([0-9]+) failures.*/\1/p' <<<"$out")
  [ -n "$f" ] || { echo "round $rounds gave no result: $out" >&2; f=$CONNS; }
  failures=$((failures + f))
  rounds=$((rounds + 1))
  [ -n "$warm" ] || warm="$(rss_kib "$GATEWAY_PID") $(rss_kib "$SERVER_PID") $(rss_kib "$CLIENT_PID")"
  for p in "$GATEWAY_PID" "$SERVER_PID" "$CLIENT_PID"; do
    kill -0 "$p" 2>/dev/null || { echo "a role ended during the soak (pid $p)" >&2; exit 1; }
  done
done
last="$(rss_kib "$GATEWAY_PID") $(rss_kib "$SERVER_PID") $(rss_kib "$CLIENT_PID")"
kill "$SAMPLER" 2>/dev/null || true
SAMPLER=""

mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
read -r wg ws wc <<<"$warm"
read -r lg ls lc <<<"$last"
peak() { awk -F, -v c="$1" 'NR > 1 && $c > m {m = $c} END {print m + 0}' "$CSV"; }
printf 'soak: %d min, %d rounds of %d sessions, %d failed sessions, %d samples\n' \
  "$MINUTES" "$rounds" "$CONNS" "$failures" "$(($(wc -l <"$CSV") - 1))"
printf '%-8s %12s %12s %12s %14s\n' role "warm MiB" "end MiB" "peak MiB" "growth MiB"
printf '%-8s %12s %12s %12s %14s\n' gateway "$(mib "$wg")" "$(mib "$lg")" "$(mib "$(peak 2)")" "$(mib $((lg - wg)))"
printf '%-8s %12s %12s %12s %14s\n' server "$(mib "$ws")" "$(mib "$ls")" "$(mib "$(peak 3)")" "$(mib $((ls - ws)))"
printf '%-8s %12s %12s %12s %14s\n' client "$(mib "$wc")" "$(mib "$lc")" "$(mib "$(peak 4)")" "$(mib $((lc - wc)))"
[ "$failures" -eq 0 ]
