#!/usr/bin/env bash
# Runs a tunnel on loopback from the packaged sample configurations, the way the service unit
# runs them: bn-agent-instance makes one folder per role, each agent starts in its folder with
# `-cfg agent.yml` and the folder's agent.env, 1 MiB goes through the client's port and back, and
# a SIGTERM (systemd's stop) ends each role with status 1 and "system interrupted.".
#
#   scripts/sample_tunnel.sh AGENT TOOLS SHARE INSTANCE
#     AGENT     the agent executable
#     TOOLS     folder with standin_service and netprobe
#     SHARE     folder whose examples/ holds the samples (packaging/ or /usr/share/bn-agent)
#     INSTANCE  the bn-agent-instance script
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 AGENT TOOLS SHARE INSTANCE" >&2; exit 2; }
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
AGENT=$1 BIN=$2 INSTANCE=$4
export BN_AGENT_SHARE=$3
WORK="$(mktemp -d)"
export BN_AGENT_ETC="$WORK/etc"
source "$HERE/tunnel.sh"
trap 'tunnel_stop; rm -rf "$WORK"' EXIT

fail() {
  echo "sample tunnel: $*" >&2
  exit 1
}

# An instance name never leaves the configuration folder.
if "$INSTANCE" ../escape gateway >/dev/null 2>&1; then fail "instance name ../escape accepted"; fi
[ ! -e "$WORK/escape" ] || fail "instance folder made outside $BN_AGENT_ETC"

tunnel_service
GATEWAY_PORT=$(free_port)
CLIENT_PORT=$(free_port)
HEALTH_PORT=$(free_port)
for role in gateway server client; do
  "$INSTANCE" "$role" "$role" >/dev/null
  [ -f "$BN_AGENT_ETC/$role/agent.yml" ] && [ -f "$BN_AGENT_ETC/$role/agent.env" ] ||
    fail "bn-agent-instance made no agent.yml and agent.env for $role"
done

# set_env ROLE NAME VALUE: this run's value in place of the sample's default.
set_env() {
  local file="$BN_AGENT_ETC/$1/agent.env"
  grep -q "^$2=" "$file" || fail "$file has no $2"
  sed -i "s|^$2=.*|$2=$3|" "$file"
}
for role in gateway server; do set_env $role BN_SERVICE_URL "$SERVICE_URL"; done
for role in gateway server client; do
  set_env $role BN_GATEWAY_URL "ws://127.0.0.1:$GATEWAY_PORT/agent"
done
set_env gateway BN_GATEWAY_LISTEN "127.0.0.1:$GATEWAY_PORT"
set_env gateway BN_HEALTH_LISTEN "127.0.0.1:$HEALTH_PORT"
set_env server BN_HEALTH_LISTEN "$(free_port)"  # a server takes a port (every interface)
set_env client BN_HEALTH_LISTEN "127.0.0.1:$(free_port)"
set_env server BN_RESOURCE_PORTS "$RESOURCE_PORT"
set_env client BN_CLIENT_LISTEN "127.0.0.1:$CLIENT_PORT"

declare -A PID
# start_role ROLE LINE: the agent in its folder with its environment file, until it logs LINE.
start_role() {
  (cd "$BN_AGENT_ETC/$1" && set -a && . ./agent.env && set +a && exec "$AGENT" -cfg agent.yml) \
    >"$WORK/$1.log" 2>&1 &
  PID[$1]=$!
  PIDS+=($!)
  wait_for "$WORK/$1.log" "$2" || fail "$1 did not start"
}
start_role gateway "gateway is listening"
start_role server "super connection established"
start_role client "client is listening on port#"

"$BIN/netprobe" echo "127.0.0.1:$CLIENT_PORT" 1048576 || fail "no echo through the tunnel"

for role in client server gateway; do
  kill -TERM "${PID[$role]}"
  status=0
  wait "${PID[$role]}" || status=$?
  [ "$status" -eq 1 ] || fail "$role ended with status $status after SIGTERM"
  grep -q "main pacakge exception: system interrupted." "$WORK/$role.log" ||
    fail "$role did not log its interrupt"
done
echo "sample tunnel: gateway, server and client from the samples carried 1 MiB and stopped cleanly"
