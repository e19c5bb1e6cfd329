#!/usr/bin/env bash
# The container watcher on the local container engine, set up as the README's steps say: a provider
# (oauth2 mode) that knows the watcher's subscription, a distribution on loopback holding the
# instances' archive (checked by its SHA-256), and `agent -cfg watcher.yml -wtr`. The instances run
# the provider mode as well: three providers behind the proxy watcher w0. It lists the containers
# and sends a request through w0 to x1, then waits; on exit it removes what it made.
#   scripts/watcherdemo.sh           the set-up, then waits until interrupted (Ctrl-C cleans up)
#   scripts/watcherdemo.sh --check   checks every step and ends
# Needs root (the engine). Starts the engine from scripts/engine when none answers, and stops it
# again at the end.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(realpath "${BN_BUILD_DIR:-$ROOT/build}")"
[ -n "${BN_NO_BUILD:-}" ] || "$ROOT/scripts/build.sh" >/dev/null
BIN="$BUILD/bin"
WORK="$(mktemp -d)"
CHECK=""
[ "${1:-}" != "--check" ] || CHECK=1
step() { printf '\n== %s\n' "$*"; }
source "$ROOT/scripts/tunnel.sh"
source "$ROOT/scripts/xtunnel.sh"
SOCK=/var/run/docker.sock
export DOCKER_HOST="unix://$SOCK"
engine() { curl -sS --unix-socket "$SOCK" "$@"; }
STARTED_ENGINE=""
DEV_ID=""
OURS=""  # the names of the containers to remove at the end: the deployment's and a daemon made here
ours() {
  engine "http://localhost/v1.39/containers/json?all=1" |
    jq -r --arg p "$OURS" '.[] | select(.Names[] | test($p)) | .Id'
}

cleanup() {
  set +e
  if [ -n "$OURS" ]; then
    local id
    for id in $(ours); do
      engine -X DELETE "http://localhost/v1.39/containers/$id?force=1" >/dev/null
    done
    engine -X DELETE "http://localhost/v1.39/networks/BN_Network" >/dev/null 2>&1
  fi
  tunnel_stop
  [ -z "$STARTED_ENGINE" ] || bash "$ROOT/scripts/engine/engine-down.sh" >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

command -v jq >/dev/null || apt-get install -y -qq jq >/dev/null
step "the container engine"
# (status 77: the engine cannot run here, which the test runner reports as a skip)
if [ "$(id -u)" != 0 ]; then
  echo "the container engine needs root: run this as root" >&2
  exit 77
fi
if ! engine http://localhost/_ping >/dev/null 2>&1; then
  bash "$ROOT/scripts/engine/engine-up.sh" >"$WORK/engine.log" 2>&1 || { cat "$WORK/engine.log" >&2; exit 77; }
  STARTED_ENGINE=1
fi
echo "engine $(engine http://localhost/version | jq -r .Version) on $SOCK"
# A watcher owns BN_Network: a deployment of another run would be replaced. Refuse to touch one.
if engine http://localhost/v1.39/networks/BN_Network 2>/dev/null | jq -e .Id >/dev/null 2>&1; then
  echo "the engine already has a watcher deployment (network BN_Network): remove it first" >&2
  exit 1
fi

step "the single-file agent the containers run"
[ -x "$BIN/agent-single" ] || "$ROOT/scripts/single_file.sh" "$BIN/agent-single" --bundle "$BIN/agent" >/dev/null
export HOME="$WORK/home" BN_CONTAINER_AGENT="$BIN/agent-single"
mkdir -p "$HOME"
cd "$WORK"
echo "BN_CONTAINER_AGENT=$BN_CONTAINER_AGENT"

step "a deployment root, the cell key, the watcher's subscription"
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 2 -subj "/CN=Example root" 2>/dev/null
export BN_ROOT_CA_FILE="$WORK/root.pem" BN_CELL_KEY="${BN_CELL_KEY:-$(openssl rand -hex 16)}"
xtunnel_identity watcher "watcher pass"
DEV_ID="$(cat watcher.id)"
# The daemon (w9) serves every deployment of the engine: removed at the end only when made here.
OURS="^/BN_${DEV_ID}_"
if [ -z "$(engine "http://localhost/v1.39/containers/json?all=1" | jq -r '.[].Names[] | select(test("^/BN_.*_w9$"))')" ]; then
  OURS="$OURS|^/BN_.*_w9\$"
fi
echo "the watcher's client id: $DEV_ID"
AUTH_GROUP="$(xtunnel_auth_group watcher)"

step "the provider (oauth2 mode)"
IDP_PORT="$(free_port)"
xtunnel_provider "$IDP_PORT" watcher
disown "$PROVIDER_PID" 2>/dev/null || true

step "the distribution: the instances' archive and its SHA-256"
mkdir dist
cp "$BIN/agent-single" dist/agent
tar czf dist/v2.tar.gz -C dist agent
rm dist/agent
DIST_PORT="$(free_port)"
python3 -m http.server --bind 127.0.0.1 --directory dist "$DIST_PORT" >dist.log 2>&1 &
PIDS+=($!)
disown $! 2>/dev/null || true
export BN_DIST_URL="http://127.0.0.1:$DIST_PORT/"
export BN_DIST_SHA256="v2.tar.gz=$(sha256sum dist/v2.tar.gz | cut -d' ' -f1)"
for _ in $(seq 50); do curl -sf -o /dev/null "$BN_DIST_URL" && break; sleep 0.1; done
echo "BN_DIST_URL=$BN_DIST_URL"
echo "BN_DIST_SHA256=$BN_DIST_SHA256"

step "agent -cfg watcher.yml -wtr"
cat >watcher.yml <<YAML
bn-config:
  conf:
    mod: oauth2
    apt: "57991"
$AUTH_GROUP
  watcher:
    contRev: v2
    contArtURL: ${BN_DIST_URL}{{contRev}}.tar.gz
    instance: 3
    devId: $DEV_ID
    oauth2: http://127.0.0.1:$IDP_PORT
    httpPort: ":57991"
    tcpPort: ":57990"
    customPort: ":57992"
    cpuPeriod: 100000
    cpuQuota: 50000
    cpuShared: 128
    inMemory: 268435456
    swapMemory: 268435456
YAML
# BN_CSC: the watcher's passphrase stamped with the time and sealed with the cell key
if ! BN_CSC="$(xtunnel_stamp "watcher pass")" timeout 300 "$BIN/agent" -cfg watcher.yml -wtr >watcher.log 2>&1; then
  cat watcher.log >&2
  echo "the watcher run failed" >&2
  exit 1
fi
grep -q "exited monitoring." watcher.log || { cat watcher.log >&2; exit 1; }

step "the containers"
engine "http://localhost/v1.39/containers/json" |
  jq -r '.[] | select(.Names[] | test("^/BN_")) | "\(.Names[0])  \(.State)  \(.NetworkSettings.Networks.BN_Network.IPAddress // "-")"' |
  sort | tee containers.txt
for ref in x0 x1 x2 w0 w9; do
  grep -q "_${ref} " containers.txt || { echo "no container $ref" >&2; cat watcher.log >&2; exit 1; }
done
W0="$(grep "_w0 " containers.txt | awk '{print $3}')"

step "a token from x1 through w0 (header X-BN-APP-INSTANCE: webui:x1), with the watcher's credentials"
ANSWER=""
for _ in $(seq 100); do
  ANSWER="$(curl -sS --noproxy '*' -m 5 -H 'X-BN-APP-INSTANCE: webui:x1' -u "$DEV_ID:watcher pass" \
    -d grant_type=client_credentials "http://$W0:57991/oauth/token" 2>/dev/null || true)"
  case "$ANSWER" in *access_token*) break ;; *) sleep 0.3 ;; esac
done
case "$ANSWER" in
  *access_token*) echo "x1 issued a token (not shown: it is a credential)" ;;
  *) echo "no token from the instances through w0: ${ANSWER:0:200}" >&2; exit 1 ;;
esac

if [ -z "$CHECK" ]; then
  step "ready"
  cat <<TEXT
The deployment runs: three provider instances behind w0 at http://$W0:57991 (and w9, the daemon).
Try: curl -H 'X-BN-APP-INSTANCE: webui:x2' -u '$DEV_ID:watcher pass' -d grant_type=client_credentials http://$W0:57991/oauth/token
The watcher's log: $WORK/watcher.log. Interrupt (Ctrl-C) to remove the containers and stop.
TEXT
  while sleep 3600; do :; done
fi
if [ -n "$CHECK" ]; then
  # A deployment that cannot reach the engine fails the run, saying why.
  if BN_CSC="$(xtunnel_stamp "watcher pass")" DOCKER_HOST="unix://$PWD/no-engine.sock" timeout 300 \
    "$BIN/agent" -cfg watcher.yml -wtr >failed.log 2>&1; then
    cat failed.log >&2
    echo "a deployment without an engine ended as a success" >&2
    exit 1
  fi
  grep -q "main pacakge exception: " failed.log || { cat failed.log >&2; exit 1; }
  echo "without an engine: $(grep -o 'main pacakge exception: .*' failed.log | head -1)"
fi
echo "done"
