#!/usr/bin/env bash
# The container engine around the engine tests: "up STATE" starts it when it is not running yet
# (and notes that it did), "down STATE" stops it only when "up" started it. Without root the engine
# cannot start: this says so and succeeds, and the tests skip with the reason.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
what=$1
state=$2
mkdir -p "$state"

# The watcher's containers publish fixed host ports (57990-57993). The kernel must not hand one of
# them to a connection as its ephemeral port (the engine's keep-alive connection to the registry
# mirror took 57990 on one boot, and every start of a proxy watcher failed with "address already
# in use"), so they are reserved for the tests' run.
reserve_watcher_ports() {
  local f=/proc/sys/net/ipv4/ip_local_reserved_ports cur
  cur=$(cat "$f" 2>/dev/null) || return 0
  case ",$cur," in *",57990-57993,"*) return 0 ;; esac
  echo "${cur:+$cur,}57990-57993" >"$f" 2>/dev/null || echo "engine tests: could not reserve 57990-57993"
}

case "$what" in
  up)
    if [ "$(id -u)" != 0 ]; then
      echo "engine tests: not root, the container engine cannot be started; they will skip"
      exit 0
    fi
    reserve_watcher_ports
    if curl -fsS --unix-socket /var/run/docker.sock http://localhost/_ping >/dev/null 2>&1; then
      echo "engine tests: using the running engine"
      rm -f "$state/started"
      exit 0
    fi
    if bash "$HERE/engine-up.sh"; then
      touch "$state/started"
    else
      echo "engine tests: the engine did not start; they will skip"
    fi
    exit 0
    ;;
  down)
    if [ -f "$state/started" ]; then
      rm -f "$state/started"
      bash "$HERE/engine-down.sh"
    fi
    exit 0
    ;;
esac
echo "usage: ctest-engine.sh up|down STATE" >&2
exit 2
