#!/usr/bin/env bash
# The container engine around the engine tests: "up STATE" starts it when it is not running yet
# (and notes that it did), "down STATE" stops it only when "up" started it. Without root the engine
# cannot start: this says so and succeeds, and the tests skip with the reason.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
what=$1
state=$2
mkdir -p "$state"
case "$what" in
  up)
    if [ "$(id -u)" != 0 ]; then
      echo "engine tests: not root, the container engine cannot be started; they will skip"
      exit 0
    fi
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
