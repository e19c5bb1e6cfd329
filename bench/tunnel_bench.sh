#!/usr/bin/env bash
# The tunnel against a direct connection and against an OpenSSH reverse tunnel in the same topology
# (consumer -> ssh -L -> sshd -> ssh -R -> resource), all on loopback. Prints one line per figure.
#   bench/tunnel_bench.sh [bytes]      (default 1 GiB per bulk transfer)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BN_BUILD_DIR:-$ROOT/build}"
BYTES="${1:-1073741824}"
"$ROOT/scripts/build.sh" >/dev/null
command -v sshd >/dev/null || [ -x /usr/sbin/sshd ] || apt-get install -y -qq openssh-server >/dev/null
BIN="$BUILD/bin"
WORK="$(mktemp -d)"
source "$ROOT/scripts/tunnel.sh"
SSH_PIDS=()
cleanup() {
  tunnel_stop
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
probe() { "$BIN/netprobe" "$@"; }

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

num() { grep -o '[0-9.]*' <<<"$1" | head -n 1; }
ratio() { echo "scale=2; $1 / $2" | bc; }

declare -A R
# CPU is counted over the bulk transfers only (up, down, the parallel echo), not over the round
# trips and set-ups, so that it reads as seconds per GiB relayed.
measure() {  # name addr pids-function
  local name=$1 addr=$2 pids=$3 b0 b1 b2 b3
  b0=$(cpu_of $($pids))
  R[$name.up]=$(num "$(probe up "$addr" "$BYTES")")
  R[$name.down]=$(num "$(probe down "$addr" "$BYTES")")
  b1=$(cpu_of $($pids))
  local rtt1 rttk setup
  rtt1=$(probe rtt "$addr" 1 2000); rttk=$(probe rtt "$addr" 1024 2000); setup=$(probe setup "$addr" 200)
  R[$name.rtt1]=$(sed -E 's/.*median ([0-9.]+).*p99 ([0-9.]+).*/\1 \2/' <<<"$rtt1")
  R[$name.rttk]=$(sed -E 's/.*median ([0-9.]+).*p99 ([0-9.]+).*/\1 \2/' <<<"$rttk")
  R[$name.setup]=$(sed -E 's/.*median ([0-9.]+).*p99 ([0-9.]+).*/\1 \2/' <<<"$setup")
  b2=$(cpu_of $($pids))
  R[$name.par]=$(probe parallel "$addr" 50 $((BYTES / 50)) | sed -E 's/.*: ([0-9.]+) MiB.*, ([0-9]+) failures/\1 \2/')
  b3=$(cpu_of $($pids))
  R[$name.cpu]=$(echo "$b1 - $b0 + $b3 - $b2" | bc)
}

measure direct "$DIRECT" no_pids
measure tunnel "$TUNNEL" tunnel_pids
measure ssh "$SSH" ssh_pids

# Bytes relayed in the bulk transfers: up + down + the parallel echo (both ways) = 4 x BYTES.
GIB=$(echo "scale=3; 4 * $BYTES / 1073741824" | bc)
line() { printf '%-34s %12s %12s %12s   x direct %6s   x ssh %6s\n' "$@"; }
echo
line "figure" "direct" "tunnel" "openssh" "" ""
for k in up down; do
  line "throughput $k (MiB/s)" "${R[direct.$k]}" "${R[tunnel.$k]}" "${R[ssh.$k]}" \
    "$(ratio "${R[tunnel.$k]}" "${R[direct.$k]}")" "$(ratio "${R[tunnel.$k]}" "${R[ssh.$k]}")"
done
for k in rtt1 rttk setup; do
  read -r dm dp <<<"${R[direct.$k]}"; read -r tm tp <<<"${R[tunnel.$k]}"; read -r sm sp <<<"${R[ssh.$k]}"
  line "$k median ms" "$dm" "$tm" "$sm" "$(ratio "$tm" "$dm")" "$(ratio "$tm" "$sm")"
  line "$k p99 ms" "$dp" "$tp" "$sp" "$(ratio "$tp" "$dp")" "$(ratio "$tp" "$sp")"
done
read -r dpar dfail <<<"${R[direct.par]}"; read -r tpar tfail <<<"${R[tunnel.par]}"; read -r spar sfail <<<"${R[ssh.par]}"
line "50 parallel (MiB/s each way)" "$dpar" "$tpar" "$spar" "$(ratio "$tpar" "$dpar")" "$(ratio "$tpar" "$spar")"
line "50 parallel failures" "$dfail" "$tfail" "$sfail" "" ""
tcpu=$(echo "scale=2; ${R[tunnel.cpu]} / $GIB" | bc); scpu=$(echo "scale=2; ${R[ssh.cpu]} / $GIB" | bc)
line "CPU s per GiB (all roles)" "-" "$tcpu" "$scpu" "" "$(ratio "$tcpu" "$scpu")"
line "peak RSS MiB gateway/server/client" "-" "$(peak_mib "$GATEWAY_PID")/$(peak_mib "$SERVER_PID")/$(peak_mib "$CLIENT_PID")" \
  "$(peak_mib "$SSH_L_PID")/$(for p in $(sshd_pids); do peak_mib "$p"; echo; done | sort -n | tail -n 1)/$(peak_mib "$SSH_R_PID")" "" ""
