#!/usr/bin/env bash
# The tunnel against a direct connection and against an OpenSSH reverse tunnel in the same topology
# (consumer -> ssh -L -> sshd -> ssh -R -> resource), all on loopback. Prints one line per figure.
#   bench/tunnel_bench.sh [bytes]      (default 1 GiB per bulk transfer)
# With BN_BEFORE_BUILD_DIR naming another build folder, the tunnel of that build is measured too, in
# the same run, and set beside this one.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(realpath "${BN_BUILD_DIR:-$ROOT/build}")"
BYTES="${1:-1073741824}"
[ -n "${BN_NO_BUILD:-}" ] || "$ROOT/scripts/build.sh" >/dev/null
command -v sshd >/dev/null || [ -x /usr/sbin/sshd ] || apt-get install -y -qq openssh-server >/dev/null
BIN="$BUILD/bin"
WORK="$(mktemp -d)"
source "$ROOT/scripts/tunnel.sh"
source "$ROOT/scripts/xtunnel.sh"
SSH_PIDS=()
cleanup() {
  xtunnel_stop
  for p in "${SSH_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

cpu_of() {  # utime + stime in seconds of the given pids
  local total=0 p t
  for p in "$@"; do
    t=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  echo "scale=3; $total / $(getconf CLK_TCK)" | bc
}
peak_mib() { awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
rss_mib() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
# PROBE_IN: a prefix that runs the consumer elsewhere (in the x:client's network namespace)
PROBE_IN=()
probe() { "${PROBE_IN[@]}" "$BIN/netprobe" "$@"; }

# --- our tunnel
tunnel_start
ROLES=("$GATEWAY_PID" "$SERVER_PID" "$CLIENT_PID")
DIRECT="127.0.0.1:$RESOURCE_PORT"
TUNNEL="127.0.0.1:$CLIENT_PORT"

# --- OpenSSH in its best configuration
mkdir -p /run/sshd "$WORK/ssh"
ssh-keygen -q -t ed25519 -N "" -f "$WORK/ssh/host" && ssh-keygen -q -t ed25519 -N "" -f "$WORK/ssh/user"
cp "$WORK/ssh/user.pub" "$WORK/ssh/authorized_keys"
SSHD_PORT=$(free_port); SSH_R_PORT=$(free_port); SSH_L_PORT=$(free_port)
cat >"$WORK/ssh/sshd_config" <<CFG
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $WORK/ssh/host
AuthorizedKeysFile $WORK/ssh/authorized_keys
PermitRootLogin yes
StrictModes no
UsePAM no
PidFile $WORK/ssh/sshd.pid
Ciphers aes128-gcm@openssh.com
Subsystem sftp internal-sftp
CFG
/usr/sbin/sshd -D -e -f "$WORK/ssh/sshd_config" 2>"$WORK/ssh/sshd.log" &
SSH_PIDS+=($!)
SSHD_PID=$!
sleep 0.5
SSHOPT=(-i "$WORK/ssh/user" -p "$SSHD_PORT" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null
  -o LogLevel=ERROR -c aes128-gcm@openssh.com -tt)
ssh "${SSHOPT[@]}" -R "$SSH_R_PORT:127.0.0.1:$RESOURCE_PORT" root@127.0.0.1 "sleep 86400" </dev/null >/dev/null 2>&1 &
SSH_PIDS+=($!)
SSH_R_PID=$!
ssh "${SSHOPT[@]}" -L "$SSH_L_PORT:127.0.0.1:$SSH_R_PORT" root@127.0.0.1 "sleep 86400" </dev/null >/dev/null 2>&1 &
SSH_PIDS+=($!)
SSH_L_PID=$!
for i in $(seq 50); do probe rtt "127.0.0.1:$SSH_L_PORT" 1 1 >/dev/null 2>&1 && break; sleep 0.2; done
SSH="127.0.0.1:$SSH_L_PORT"
descendants() { local p; for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done; }
# sshd does the work in the session processes it forks for each login.
sshd_pids() { echo "$SSHD_PID $(descendants "$SSHD_PID" | tr '\n' ' ')"; }
ssh_pids() { echo "$SSH_R_PID $SSH_L_PID $(sshd_pids)"; }
tunnel_pids() { echo "${ROLES[@]}"; }
no_pids() { :; }

# hop ADDR: a socat relay pair in front of ADDR (TCP, a Unix socket, TCP again, 128 KiB blocks),
# listening on HOP_PORT; the listening end runs where PROBE_IN runs the consumer.
hop() {
  HOP_PORT=$(free_port)
  socat -b 131072 "UNIX-LISTEN:$WORK/hop$HOP_PORT.sock,fork,backlog=128" "TCP:$1" &
  PIDS+=($!)
  "${PROBE_IN[@]}" socat -b 131072 "TCP-LISTEN:$HOP_PORT,bind=127.0.0.1,reuseaddr,fork,backlog=128" \
    "UNIX-CONNECT:$WORK/hop$HOP_PORT.sock" &
  PIDS+=($!)
  sleep 0.3
}

num() { grep -o '[0-9.]*' <<<"$1" | head -n 1; }
ratio() { echo "scale=2; $1 / $2" | bc; }

declare -A R
# CPU is counted over the bulk transfers only (up, down, the parallel echo), not over the round
# trips, set-ups and the ping-pong, so that it reads as seconds per GiB relayed.
# CPU of the round trips and set-ups is counted apart: microseconds per 1-byte round trip and
# milliseconds per set-up, summed over the processes of each tunnel.
PP_CONNS=50 PP_SIZE=16384 PP_SECONDS=5 RTT_COUNT=2000 SETUP_COUNT=300
measure() {  # name addr pids-function
  local name=$1 addr=$2 pids=$3 b0 b1 b2 b3
  b0=$(cpu_of $($pids))
  R[$name.up]=$(num "$(probe up "$addr" "$BYTES")")
  R[$name.down]=$(num "$(probe down "$addr" "$BYTES")")
  b1=$(cpu_of $($pids))
  local rtt1 rttk setup c0 c1 c2
  c0=$(cpu_of $($pids)); rtt1=$(probe rtt "$addr" 1 "$RTT_COUNT"); c1=$(cpu_of $($pids))
  rttk=$(probe rtt "$addr" 1024 "$RTT_COUNT")
  c2=$(cpu_of $($pids)); setup=$(probe setup "$addr" "$SETUP_COUNT"); b2=$(cpu_of $($pids))
  R[$name.rttcpu]=$(echo "scale=1; ($c1 - $c0) * 1000000 / $RTT_COUNT" | bc)
  R[$name.setupcpu]=$(echo "scale=3; ($b2 - $c2) * 1000 / $SETUP_COUNT" | bc)
  R[$name.rtt1]=$(sed -E 's/.*median ([0-9.]+).*p99 ([0-9.]+).*/\1 \2/' <<<"$rtt1")
  R[$name.rttk]=$(sed -E 's/.*median ([0-9.]+).*p99 ([0-9.]+).*/\1 \2/' <<<"$rttk")
  R[$name.setup]=$(sed -E 's/.*median ([0-9.]+).*p99 ([0-9.]+).*/\1 \2/' <<<"$setup")
  R[$name.par]=$(probe parallel "$addr" 50 $((BYTES / 50)) | sed -E 's/.*: ([0-9.]+) MiB.*, ([0-9]+) failures/\1 \2/')
  b3=$(cpu_of $($pids))
  R[$name.cpu]=$(echo "$b1 - $b0 + $b3 - $b2" | bc)
  # Ping-pong on 50 connections at once; the resident memory of the tunnel's roles is sampled
  # half-way through, when all 50 sessions are open and busy.
  probe pingpong "$addr" "$PP_CONNS" "$PP_SIZE" "$PP_SECONDS" >"$WORK/pingpong.out" 2>&1 &
  local pp=$! p
  sleep "$(echo "$PP_SECONDS / 2 + 0.5" | bc -l)"
  if [[ $name == tunnel* ]]; then
    R[$name.rss50]=$(for p in $($pids); do rss_mib "$p"; echo; done | paste -sd /)
  fi
  wait "$pp" || true
  R[$name.pp]=$(sed -nE 's/.*: ([0-9.]+) MiB\/s .*, ([0-9]+) failures/\1 \2/p' "$WORK/pingpong.out")
  [ -n "${R[$name.pp]}" ] || { cat "$WORK/pingpong.out" >&2; R[$name.pp]="0 $PP_CONNS"; }
}

measure direct "$DIRECT" no_pids
measure tunnel "$TUNNEL" tunnel_pids
R[tunnel.rss]="$(peak_mib "$GATEWAY_PID")/$(peak_mib "$SERVER_PID")/$(peak_mib "$CLIENT_PID")"
# The x: path below crosses a socat relay pair between namespaces; the plain tunnel crosses the same
# kind of pair here, in front of its client, so that the two families compare on equal paths.
hop "$TUNNEL"
R[tunnelh.up]=$(num "$(probe up "127.0.0.1:$HOP_PORT" "$BYTES")")
R[tunnelh.down]=$(num "$(probe down "127.0.0.1:$HOP_PORT" "$BYTES")")
R[tunnelh.par]=$(num "$(probe parallel "127.0.0.1:$HOP_PORT" 50 $((BYTES / 50)) | sed 's/.*B: //')")
R[tunnelh.pp]=$(num "$(probe pingpong "127.0.0.1:$HOP_PORT" "$PP_CONNS" "$PP_SIZE" "$PP_SECONDS" 2>&1 | sed -n 's/.*B: //p')")
measure ssh "$SSH" ssh_pids
R[ssh.rss]="$(peak_mib "$SSH_L_PID")/$(for p in $(sshd_pids); do peak_mib "$p"; echo; done | sort -n | tail -n 1)/$(peak_mib "$SSH_R_PID")"

# --- files: a client moving one file to and from gw:server (the server end itself, next to the
# resource), against scp to the benchmark's sshd with the same cipher. Wall time from the start of
# the client (or scp) until the file is whole at the other end.
mkdir -p "$WORK/far" "$WORK/near"
head -c "$BYTES" /dev/urandom >"$WORK/near/blob.bin"
FUSE_PORT=$(free_port)
(cd "$WORK/far" && exec "$BIN/agent" -mod gw:server -zon demo-zone -sst "$SERVICE_URL" \
  -hst "ws://127.0.0.1:$FUSE_PORT/agent" -gpt ":$FUSE_PORT" -tkn gw-token -aid demo-server -grp demo \
  -rht 127.0.0.1 -rpt "$RESOURCE_PORT" >"$WORK/fuse.log" 2>&1) &
PIDS+=($!)
wait_for "$WORK/fuse.log" "gw:server is listening on the fuse-mode port#"
transfer() {  # -fup|-fdw source:target: MiB/s
  local t0 pid log="$WORK/transfer$1.log"
  rm -f "$log"  # (a line of an earlier run must not count)
  t0=$(date +%s.%N)
  (cd "$WORK/near" && exec "$BIN/agent" -mod client -hst "ws://127.0.0.1:$FUSE_PORT/agent" -grp demo \
    -aid demo-client -tid demo-server -lpt "127.0.0.1:$(free_port)" -tkn agent-token -hca "" "$1" "$2" \
    >"$log" 2>&1) &
  pid=$!
  wait_for "$log" "file transfer request completed." 600 || return 1
  echo "scale=1; $BYTES / 1048576 / ($(date +%s.%N) - $t0)" | bc
  # (TERM: a background job of a script starts with SIGINT ignored)
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
scp_rate() {  # source target: MiB/s
  local t0
  t0=$(date +%s.%N)
  scp -q -i "$WORK/ssh/user" -P "$SSHD_PORT" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o LogLevel=ERROR -c aes128-gcm@openssh.com "$1" "$2" </dev/null
  echo "scale=1; $BYTES / 1048576 / ($(date +%s.%N) - $t0)" | bc
}
R[file.up]=$(transfer -fup blob.bin:up.bin)
wait_for "$WORK/fuse.log" "file up.bin received"
cmp -s "$WORK/near/blob.bin" "$WORK/far/up.bin" || { echo "the uploaded file differs" >&2; exit 1; }
R[file.down]=$(transfer -fdw up.bin:down.bin)
cmp -s "$WORK/near/blob.bin" "$WORK/near/down.bin" || { echo "the downloaded file differs" >&2; exit 1; }
R[scp.up]=$(scp_rate "$WORK/near/blob.bin" "root@127.0.0.1:$WORK/far/scp.bin")
R[scp.down]=$(scp_rate "root@127.0.0.1:$WORK/far/scp.bin" "$WORK/near/scp.bin")
cmp -s "$WORK/near/blob.bin" "$WORK/near/scp.bin" || { echo "the scp copy differs" >&2; exit 1; }
rm -f "$WORK"/near/*.bin "$WORK"/far/*.bin

# --- our tunnel again, each role with one I/O thread (BN_IO_THREADS=1)
tunnel_stop
rm -rf "${WORK:?}"/*.log
BN_IO_THREADS=1 tunnel_start
ROLES=("$GATEWAY_PID" "$SERVER_PID" "$CLIENT_PID")
measure tunnel1 "127.0.0.1:$CLIENT_PORT" tunnel_pids
R[tunnel1.rss]="$(peak_mib "$GATEWAY_PID")/$(peak_mib "$SERVER_PID")/$(peak_mib "$CLIENT_PID")"

# --- the token-secured family over TLS, its consumer beside the x:client in the client's network
# namespace; the x:client reaches the gateway and the provider through one socat relay pair (a Unix
# socket between two TCP legs), whose cost is measured alone afterwards: the same consumer to the
# resource through such a pair, with no tunnel.
tunnel_stop
rm -rf "${WORK:?}"/*.log
xtunnel_start >/dev/null
xtunnel_load
ROLES=("$XGW_PID" "$XSERVER_PID" "$XCLIENT_PID")
PROBE_IN=(nsenter -t "$XCLIENT_PID" -n)
measure tunnelx "$XRESOURCE" tunnel_pids
R[tunnelx.rss]="$(peak_mib "$XGW_PID")/$(peak_mib "$XSERVER_PID")/$(peak_mib "$XCLIENT_PID")"
hop "$XRESOURCE"
R[socat.up]=$(num "$(probe up "127.0.0.1:$HOP_PORT" "$BYTES")")
R[socat.down]=$(num "$(probe down "127.0.0.1:$HOP_PORT" "$BYTES")")
PROBE_IN=()
xtunnel_stop

# --- the same tunnel from another build (BN_BEFORE_BUILD_DIR), for a before-and-after in one run
if [ -n "${BN_BEFORE_BUILD_DIR:-}" ]; then
  rm -rf "${WORK:?}"/*.log
  AFTER_BIN=$BIN
  BIN="$(realpath "$BN_BEFORE_BUILD_DIR")/bin"
  tunnel_start
  ROLES=("$GATEWAY_PID" "$SERVER_PID" "$CLIENT_PID")
  measure before "127.0.0.1:$CLIENT_PORT" tunnel_pids
  R[before.rss]="$(peak_mib "$GATEWAY_PID")/$(peak_mib "$SERVER_PID")/$(peak_mib "$CLIENT_PID")"
  BIN=$AFTER_BIN
fi

# Bytes relayed in the bulk transfers: up + down + the parallel echo (both ways) = 4 x BYTES.
GIB=$(echo "scale=3; 4 * $BYTES / 1073741824" | bc)
for n in tunnel tunnel1 tunnelx ssh ${BN_BEFORE_BUILD_DIR:+before}; do R[$n.cpu]=$(echo "scale=2; ${R[$n.cpu]} / $GIB" | bc); done
line() { printf '%-26s %9s %9s | %9s %7s %6s | %9s %7s %6s\n' "$@"; }
row() {  # figure direct ssh tunnel tunnel1 (ratios left out where direct or ssh is "-")
  local f=$1 d=$2 s=$3 t=$4 t1=$5 rd rs rd1 rs1
  rd=$([ "$d" = - ] && echo "" || ratio "$t" "$d"); rs=$([ "$s" = - ] && echo "" || ratio "$t" "$s")
  rd1=$([ "$d" = - ] && echo "" || ratio "$t1" "$d"); rs1=$([ "$s" = - ] && echo "" || ratio "$t1" "$s")
  line "$f" "$d" "$s" "$t" "$rd" "$rs" "$t1" "$rd1" "$rs1"
}
echo
line "" "" "" "tunnel" "" "" "tunnel," "1 I/O" "thread"
line "figure" "direct" "openssh" "value" "x dir" "x ssh" "value" "x dir" "x ssh"
for k in up down; do
  row "throughput $k MiB/s" "${R[direct.$k]}" "${R[ssh.$k]}" "${R[tunnel.$k]}" "${R[tunnel1.$k]}"
done
for k in rtt1 rttk setup; do
  read -r dm dp <<<"${R[direct.$k]}"; read -r sm sp <<<"${R[ssh.$k]}"
  read -r tm tp <<<"${R[tunnel.$k]}"; read -r um up <<<"${R[tunnel1.$k]}"
  row "$k median ms" "$dm" "$sm" "$tm" "$um"
  row "$k p99 ms" "$dp" "$sp" "$tp" "$up"
done
read -r dpar dfail <<<"${R[direct.par]}"; read -r spar sfail <<<"${R[ssh.par]}"
read -r tpar tfail <<<"${R[tunnel.par]}"; read -r upar ufail <<<"${R[tunnel1.par]}"
row "50 parallel MiB/s each way" "$dpar" "$spar" "$tpar" "$upar"
line "50 parallel failures" "$dfail" "$sfail" "$tfail" "" "" "$ufail" "" ""
read -r dpp dppf <<<"${R[direct.pp]}"; read -r spp sppf <<<"${R[ssh.pp]}"
read -r tpp tppf <<<"${R[tunnel.pp]}"; read -r upp uppf <<<"${R[tunnel1.pp]}"
row "$PP_CONNS pingpong $((PP_SIZE / 1024)) KiB MiB/s" "$dpp" "$spp" "$tpp" "$upp"
line "$PP_CONNS pingpong failures" "$dppf" "$sppf" "$tppf" "" "" "$uppf" "" ""
row "CPU s per GiB, all roles" - "${R[ssh.cpu]}" "${R[tunnel.cpu]}" "${R[tunnel1.cpu]}"
row "CPU us per 1-byte rtt" - "${R[ssh.rttcpu]}" "${R[tunnel.rttcpu]}" "${R[tunnel1.rttcpu]}"
row "CPU ms per set-up" - "${R[ssh.setupcpu]}" "${R[tunnel.setupcpu]}" "${R[tunnel1.setupcpu]}"
echo "peak RSS MiB (gateway/server/client; ssh -L/sshd session/ssh -R):" \
  "tunnel ${R[tunnel.rss]}, tunnel with 1 I/O thread ${R[tunnel1.rss]}, openssh ${R[ssh.rss]}"
echo "RSS MiB with $PP_CONNS sessions open (gateway/server/client, half-way through the pingpong):" \
  "tunnel ${R[tunnel.rss50]}, tunnel with 1 I/O thread ${R[tunnel1.rss50]}"
echo "file transfer MiB/s up / down: client -> gw:server ${R[file.up]} / ${R[file.down]}, scp ${R[scp.up]} / ${R[scp.down]}" \
  "(x scp: $(ratio "${R[file.up]}" "${R[scp.up]}") / $(ratio "${R[file.down]}" "${R[scp.down]}"))"
echo
echo "the token-secured family over TLS (x:), against the plain tunnel above:"
line "figure" "plain" "" "x:" "x plain" "" "" "" ""
xpair() { line "$1" "$2" "" "$3" "$(ratio "$3" "$2")" "" "" "" ""; }
for k in up down; do xpair "throughput $k MiB/s" "${R[tunnel.$k]}" "${R[tunnelx.$k]}"; done
for k in up down; do xpair "$k, both through socat" "${R[tunnelh.$k]}" "${R[tunnelx.$k]}"; done
for k in rtt1 rttk setup; do
  read -r pm _ <<<"${R[tunnel.$k]}"; read -r xm _ <<<"${R[tunnelx.$k]}"
  xpair "$k median ms" "$pm" "$xm"
done
read -r ppar _ <<<"${R[tunnel.par]}"; read -r xpar xfail <<<"${R[tunnelx.par]}"
xpair "50 parallel MiB/s each way" "$ppar" "$xpar"
xpair "50 parallel, via socat" "${R[tunnelh.par]}" "$xpar"
line "50 parallel failures" "" "" "$xfail" "" "" "" "" ""
read -r ppp _ <<<"${R[tunnel.pp]}"; read -r xpp xppf <<<"${R[tunnelx.pp]}"
xpair "$PP_CONNS pingpong $((PP_SIZE / 1024)) KiB MiB/s" "$ppp" "$xpp"
xpair "$PP_CONNS pingpong, via socat" "${R[tunnelh.pp]}" "$xpp"
line "$PP_CONNS pingpong failures" "" "" "$xppf" "" "" "" "" ""
xpair "CPU s per GiB, all roles" "${R[tunnel.cpu]}" "${R[tunnelx.cpu]}"
xpair "CPU us per 1-byte rtt" "${R[tunnel.rttcpu]}" "${R[tunnelx.rttcpu]}"
xpair "CPU ms per set-up" "${R[tunnel.setupcpu]}" "${R[tunnelx.setupcpu]}"
echo "the socat relay pair alone (the x: path's extra hop), up / down MiB/s: ${R[socat.up]} / ${R[socat.down]}"
echo "peak RSS MiB x: (gateway/server/client): ${R[tunnelx.rss]}; with $PP_CONNS sessions open: ${R[tunnelx.rss50]}"
if [ -n "${BN_BEFORE_BUILD_DIR:-}" ]; then
  echo
  echo "before (the roles of $BN_BEFORE_BUILD_DIR, default pool), against the tunnel column above:"
  line "figure" "before" "x ssh" "after" "x ssh" "" "" "" ""
  pair() { line "$1" "$2" "$(ratio "$2" "$3")" "$4" "$(ratio "$4" "$3")" "" "" "" ""; }
  for k in up down; do pair "throughput $k MiB/s" "${R[before.$k]}" "${R[ssh.$k]}" "${R[tunnel.$k]}"; done
  for k in rtt1 rttk setup; do
    read -r bm _ <<<"${R[before.$k]}"; read -r sm _ <<<"${R[ssh.$k]}"; read -r tm _ <<<"${R[tunnel.$k]}"
    pair "$k median ms" "$bm" "$sm" "$tm"
  done
  read -r bpar _ <<<"${R[before.par]}"; read -r spar _ <<<"${R[ssh.par]}"; read -r tpar _ <<<"${R[tunnel.par]}"
  pair "50 parallel MiB/s each way" "$bpar" "$spar" "$tpar"
  read -r bpp _ <<<"${R[before.pp]}"; read -r spp _ <<<"${R[ssh.pp]}"; read -r tpp _ <<<"${R[tunnel.pp]}"
  pair "$PP_CONNS pingpong $((PP_SIZE / 1024)) KiB MiB/s" "$bpp" "$spp" "$tpp"
  pair "CPU s per GiB, all roles" "${R[before.cpu]}" "${R[ssh.cpu]}" "${R[tunnel.cpu]}"
  pair "CPU us per 1-byte rtt" "${R[before.rttcpu]}" "${R[ssh.rttcpu]}" "${R[tunnel.rttcpu]}"
  pair "CPU ms per set-up" "${R[before.setupcpu]}" "${R[ssh.setupcpu]}" "${R[tunnel.setupcpu]}"
  echo "peak RSS MiB before (gateway/server/client): ${R[before.rss]}"
fi
