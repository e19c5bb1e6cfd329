#!/usr/bin/env bash
# Builds the agent and shows it at work on loopback.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BN_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/build.sh" >/dev/null
AGENT="$BUILD/bin/agent"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
export HOME="$WORK"

step() { printf '\n== %s\n' "$*"; }

step "version (plain output for scripts)"
"$AGENT" -ver -smp; echo

step "a client configuration file, turned into a properties file"
cat > agent.yml <<'YML'
bn-config:
  conf:
    mod: client
    hst: ${GW_URL}
    grp: demo-group
    cps: -2
    out: client.properties
YML
GW_URL=ws://127.0.0.1:7990 "$AGENT" -cfg agent.yml
cat client.properties

step "the same settings read back from the environment (validation stops at the missing agent id)"
env -i PATH="$PATH" HOME="$HOME" $(grep -v '^conf.out=' client.properties | tr '\n' ' ') "$AGENT" -env || true
