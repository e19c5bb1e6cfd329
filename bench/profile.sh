#!/usr/bin/env bash
# Where the tunnel's roles spend their CPU. Starts the tunnel on loopback, samples the gateway, the
# server and the client with `perf record -g` during one bulk upload and one round-trip phase, and
# prints the top symbols of each role (self time). Where perf cannot record, runs the client under
# callgrind instead, for a smaller upload, and prints its annotated top.
#   bench/profile.sh [bytes]        (upload size, default 512 MiB; callgrind uses 1/8 of it)
#   BN_PROFILE_TOOL=callgrind bench/profile.sh     skips perf
#   BN_PROFILE_FAMILY=x bench/profile.sh           the token-secured family over TLS instead (perf
#                                                  only; the consumer beside the x:client)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(realpath "${BN_BUILD_DIR:-$ROOT/build}")"
BYTES="${1:-536870912}"
TOP=25
TOOL="${BN_PROFILE_TOOL:-perf}"
FAMILY="${BN_PROFILE_FAMILY:-plain}"
[ -x "$BUILD/bin/agent" ] && [ -x "$BUILD/bin/netprobe" ] || "$ROOT/scripts/build.sh" >/dev/null
WORK="$(mktemp -d)"
BIN="$BUILD/bin"
source "$ROOT/scripts/tunnel.sh"
source "$ROOT/scripts/xtunnel.sh"
RECORDERS=()
PROBE_IN=()
ADDR=""
cleanup() {
  local p
  for p in "${RECORDERS[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  xtunnel_stop
  rm -rf "$WORK"
}
trap cleanup EXIT

if [ "$TOOL" = perf ]; then
  command -v perf >/dev/null || { apt-get update -qq && apt-get install -y -qq linux-perf; } >/dev/null 2>&1 || true
  if ! perf record -q -o "$WORK/check.data" -- true >/dev/null 2>&1; then
    echo "perf cannot record here; falling back to callgrind on the client" >&2
    TOOL=callgrind
  fi
fi
[ "$FAMILY" = plain ] || [ "$TOOL" = perf ] || { echo "the x: family is profiled with perf only" >&2; exit 1; }

workload() {  # upload bytes, round trips
  "${PROBE_IN[@]}" "$BIN/netprobe" up "$ADDR" "$1"
  "${PROBE_IN[@]}" "$BIN/netprobe" rtt "$ADDR" 1 "$2"
}

if [ "$TOOL" = perf ]; then
  if [ "$FAMILY" = x ]; then
    xtunnel_start >/dev/null
    xtunnel_load
    declare -A ROLE=([gateway]=$XGW_PID [server]=$XSERVER_PID [client]=$XCLIENT_PID)
    PROBE_IN=(nsenter -t "$XCLIENT_PID" -n)
    ADDR=$XRESOURCE
  else
    tunnel_start
    declare -A ROLE=([gateway]=$GATEWAY_PID [server]=$SERVER_PID [client]=$CLIENT_PID)
    ADDR="127.0.0.1:$CLIENT_PORT"
  fi
  for r in gateway server client; do
    perf record -g -q -o "$WORK/$r.data" -p "${ROLE[$r]}" >"$WORK/$r.perf.log" 2>&1 &
    RECORDERS+=($!)
  done
  sleep 1  # perf attaches
  workload "$BYTES" 5000
  for p in "${RECORDERS[@]}"; do kill -INT "$p"; done
  for p in "${RECORDERS[@]}"; do wait "$p" || true; done
  RECORDERS=()
  for r in gateway server client; do
    echo
    echo "== $r (pid ${ROLE[$r]}): top $TOP symbols by self time"
    for s in dso dso,symbol; do
      perf report -i "$WORK/$r.data" --stdio --no-children -g none --sort "$s" >"$WORK/$r.$s.txt" 2>&1 ||
        cat "$WORK/$r.perf.log" "$WORK/$r.$s.txt"
    done
    awk '/^ +[0-9.]+%/ {printf "%s%s %s", n++ ? ", " : "by object: ", $2, $1} END {print ""}' "$WORK/$r.dso.txt"
    # Long template names are cut; perf pads every line to the widest one.
    awk -v top="$TOP" '/^ +[0-9.]+%/ && n++ < top {sub(/[ -]+$/, ""); print substr($0, 1, 150)}' \
      "$WORK/$r.dso,symbol.txt"
  done
else
  command -v valgrind >/dev/null || apt-get install -y -qq valgrind >/dev/null
  # The client role runs under callgrind through a stand-in for the agent binary.
  mkdir "$WORK/bin"
  ln -s "$BUILD/bin/standin_service" "$BUILD/bin/netprobe" "$WORK/bin/"
  cat >"$WORK/bin/agent" <<SH
#!/bin/sh
[ "\$2" = client ] && exec valgrind -q --tool=callgrind --callgrind-out-file="$WORK/client.callgrind" "$BUILD/bin/agent" "\$@"
exec "$BUILD/bin/agent" "\$@"
SH
  chmod +x "$WORK/bin/agent"
  BIN="$WORK/bin"
  tunnel_start
  ADDR="127.0.0.1:$CLIENT_PORT"
  workload $((BYTES / 8)) 200
  kill -INT "$CLIENT_PID"
  for _ in $(seq 300); do kill -0 "$CLIENT_PID" 2>/dev/null || break; sleep 0.1; done
  echo
  echo "== client under callgrind: top $TOP functions by instructions (self)"
  callgrind_annotate "$WORK/client.callgrind" >"$WORK/client.txt" 2>&1 || cat "$WORK/client.txt"
  awk -v top="$TOP" '/^ *[0-9,]+ / && n++ <= top {print substr($0, 1, 200)}' "$WORK/client.txt"  # totals, top
fi
