#!/usr/bin/env bash
# Where the time of a tunneled connection's set-up goes, from the packets on loopback.
#
#   bench/setup_trace.sh [count]      (default 100 set-ups; needs tcpdump, installed when missing)
#
# Starts the tunnel as tunnel_bench.sh does, records every TCP segment on lo while `netprobe setup`
# opens [count] connections one after the other, then follows each set-up from the consumer's SYN
# to the echoed byte. Each segment that carries a payload (or opens a connection) is charged the
# time since the segment before it to the process that sent it, so the sums per process add up to
# the set-up time. It prints the median of those sums, the median number of segments each process
# sent, and the chain of one set-up close to the median.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BN_BUILD_DIR:-$ROOT/build}"
COUNT="${1:-100}"
"$ROOT/scripts/build.sh" >/dev/null
command -v tcpdump >/dev/null || apt-get install -y -qq tcpdump >/dev/null
BIN="$BUILD/bin"
WORK="$(mktemp -d)"
source "$ROOT/scripts/tunnel.sh"
DUMP_PID=
cleanup() {
  [ -z "$DUMP_PID" ] || kill "$DUMP_PID" 2>/dev/null || true
  tunnel_stop
  rm -rf "$WORK"
}
trap cleanup EXIT

tunnel_start
"$BIN/netprobe" setup "127.0.0.1:$CLIENT_PORT" 20 >/dev/null  # warm-up: service connections open
SERVICE_PORT="${SERVICE_URL##*:}"
SERVICE_PORT="${SERVICE_PORT%%/*}"
tcpdump -i lo -nn -tt -l "tcp" >"$WORK/dump.txt" 2>/dev/null &
DUMP_PID=$!
sleep 1
"$BIN/netprobe" setup "127.0.0.1:$CLIENT_PORT" "$COUNT"
sleep 0.5
kill "$DUMP_PID"
wait "$DUMP_PID" 2>/dev/null || true
DUMP_PID=

python3 - "$WORK/dump.txt" "$CLIENT_PORT" "$GATEWAY_PORT" "$RESOURCE_PORT" "$SERVICE_PORT" <<'PY'
import re, statistics, sys
path, client, gateway, resource, service = sys.argv[1], *map(int, sys.argv[2:])
# "1700000000.123456 IP 127.0.0.1.40000 > 127.0.0.1.8080: Flags [P.], seq 1:13, ack 1, ..., length 12"
line_re = re.compile(r"^(\d+\.\d+) IP6? [\d.:a-f]+?\.(\d+) > [\d.:a-f]+?\.(\d+): Flags \[([^\]]*)\].*length (\d+)")
segs = []
for l in open(path):
    m = line_re.match(l)
    if m:
        segs.append((float(m[1]), int(m[2]), int(m[3]), int(m[5]), m[4] == "S"))

setups, cur = [], None
for t, sp, dp, n, new in segs:
    if new and dp == client:          # a consumer opens a connection: a set-up begins
        cur = {"t0": t, "segs": [], "conns": {}}
        setups.append(cur)
    if cur is None or (n == 0 and not new):
        continue
    cur["segs"].append((t, sp, dp, n, new))
    if n > 0 and sp == client:        # the echoed byte reaches the consumer: the set-up ends
        cur["end"] = t
        cur = None

def actor(s, sp, dp, syn):
    """Names the process that sent a segment, from the connection it belongs to."""
    c = s["conns"]
    pair = (min(sp, dp), max(sp, dp))
    if pair not in c:
        if client in pair:
            kind = "consumer"
        elif gateway in pair and syn:     # the two connections a set-up opens to the gateway
            kind = "ws-client" if "ws-client" not in c.values() else "ws-bind"
        elif gateway in pair:
            kind = "super"                # the server's standing connection to the gateway
        elif resource in pair:
            kind = "resource"
        elif service in pair:
            kind = "service"
        else:
            kind = "other"
        c[pair] = kind
    kind = c[pair]
    port = {"consumer": client, "resource": resource, "service": service, "other": -1}.get(kind, gateway)
    names = {"consumer": ("client", "consumer"), "ws-client": ("gateway", "client"),
             "ws-bind": ("gateway", "server"), "super": ("gateway", "server"),
             "resource": ("resource", "server"), "service": ("stand-in service", "gateway"),
             "other": ("?", "?")}
    return names[kind][0 if sp == port else 1], kind

done = [s for s in setups if "end" in s]
if not done:
    sys.exit("no complete set-up recorded")
totals = []
per = {}
for s in done:
    s["charge"], s["chain"], last = {}, [], s["t0"]
    for t, sp, dp, n, new in s["segs"]:
        who, kind = actor(s, sp, dp, new)
        s["charge"][who] = s["charge"].get(who, 0.0) + (t - last)
        s["chain"].append((t - s["t0"], who, kind, "SYN" if new and n == 0 else f"{n} B"))
        last = t
    s["total"] = s["end"] - s["t0"]
    totals.append(s["total"])
    for who in s["charge"]:
        per.setdefault(who, [])
for s in done:
    for who in per:
        per[who].append(s["charge"].get(who, 0.0))
med = statistics.median(totals)
print(f"{len(done)} set-ups, median {med * 1e3:.3f} ms (tcpdump on lo; the capture itself adds a little)")
print(f"{'process':<18} {'median ms':>9}  share  segments sent (median)")
for who, v in sorted(per.items(), key=lambda kv: -statistics.median(kv[1])):
    m = statistics.median(v)
    sent = statistics.median([sum(1 for c in s["chain"] if c[1] == who) for s in done])
    print(f"{who:<18} {m * 1e3:9.3f} {m / med * 100:5.0f} %  {sent:g}")
# The most common chain, with the median time of each of its steps.
shape = lambda s: tuple((who, kind, what) for _, who, kind, what in s["chain"])
shapes = {}
for s in done:
    shapes.setdefault(shape(s), []).append(s)
common = max(shapes.values(), key=len)
print(f"\nthe most common chain ({len(common)} of {len(done)} set-ups): median ms since the consumer's SYN,"
      " median step, sender, connection, segment")
for i, (who, kind, what) in enumerate(shape(common[0])):
    at = statistics.median(s["chain"][i][0] for s in common)
    step = statistics.median(s["chain"][i][0] - (s["chain"][i - 1][0] if i else 0) for s in common)
    print(f"  {at * 1e3:7.3f} {step * 1e3:7.3f}  {who:<18} {kind:<9} {what}")
PY
