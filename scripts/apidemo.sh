#!/usr/bin/env bash
# The api mode with its console on loopback, as the README's steps set it up: a gateway and a server
# next to a resource (through the stand-in service), the oauth2 mode as provider with two
# subscriptions (the api mode's own and yours), and the api mode. It prints where to sign in and a
# client configuration that reaches the resource, then runs until interrupted.
#   scripts/apidemo.sh           for a person with a browser
#   scripts/apidemo.sh --check   walks the steps with curl as a browser would (sign in, create,
#                                configure, hire, a round trip through the hired client, fire) and ends
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BN_BUILD_DIR:-$ROOT/build}"
[ -n "${BN_NO_BUILD:-}" ] || "$ROOT/scripts/build.sh" >/dev/null
BIN="$BUILD/bin"
WORK="$(mktemp -d)"
CHECK=""
[ "${1:-}" != "--check" ] || CHECK=1
step() { printf '\n== %s\n' "$*"; }
source "$ROOT/scripts/tunnel.sh"
source "$ROOT/scripts/xtunnel.sh"
trap 'tunnel_stop; rm -rf "$WORK"' EXIT

step "a gateway and a server next to a resource"
TUNNEL_NO_CLIENT=1 tunnel_start
cd "$WORK"

step "two subscriptions under the deployment root: the api mode's and yours"
xtunnel_identity api "api pass" localhost
xtunnel_identity you "your pass"
API_ID="$(cat api.id)" YOU_ID="$(cat you.id)"

step "the provider (oauth2 mode)"
IDP_PORT="$(free_port)"
cp -r "$ROOT/oa2-assets" .
xtunnel_provider "$IDP_PORT" api you

step "the api mode, signed in to the provider with its own subscription"
API_PORT="$(free_port)"
cat >api.yml <<YAML
bn-config:
  conf:
    mod: api
    apt: "$API_PORT"
    cid: $API_ID
    oa2: http://127.0.0.1:$IDP_PORT
    hca: ""
YAML
cp -r "$ROOT/webui-assets" .
# BN_CSC: the mode's passphrase stamped with the time and sealed with the cell key
BN_CSC="$(xtunnel_stamp "api pass")" "$BIN/agent" -cfg api.yml >api.log 2>&1 &
PIDS+=($!)
wait_for api.log "The API mode is available with port#"

CONSOLE="http://127.0.0.1:$API_PORT/v1.1beta/webui"
LOCAL="127.0.0.1:$(free_port)"
CONFIG="{\"mod\": \"client\", \"hst\": \"ws://127.0.0.1:$GATEWAY_PORT/agent\", \"grp\": \"demo\", \"aid\": \"demo-client\",
 \"tid\": \"demo-server\", \"lpt\": \"$LOCAL\", \"tkn\": \"agent-token\", \"hca\": \"\"}"

if [ -z "$CHECK" ]; then
  step "ready"
  cat <<TEXT
Open $CONSOLE
Sign in with the subscription id $YOU_ID and the passphrase "your pass".
Create an operation, paste this configuration into the JSON editor, Save, then Hire:
$CONFIG
A consumer then reaches the resource at $LOCAL (for example: $BIN/netprobe echo $LOCAL 1024).
Interrupt (Ctrl-C) to stop everything.
TEXT
  while sleep 3600; do :; done
fi

step "the steps, as a browser takes them"
C=(curl -sS --noproxy '*' -o /dev/null)
AUTHORIZE=$("${C[@]}" -w '%{redirect_url}' "$CONSOLE")
echo "the console sends the browser to the login page: ${AUTHORIZE%%\?*}"
BACK=$("${C[@]}" -w '%{redirect_url}' --data-urlencode "usr_id=$YOU_ID" --data-urlencode "usr_pwd=your pass" "$AUTHORIZE")
COOKIE=$(curl -sS --noproxy '*' -D - -o console.html "$BACK" | sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p')
grep -q "Agent operations" console.html || { echo "the sign-in did not reach the console" >&2; exit 1; }
echo "signed in: the console"
API=(curl -sS --noproxy '*' -f -H "Cookie: $COOKIE")
ID=$("${API[@]}" -X POST "http://127.0.0.1:$API_PORT/v1.1beta/webui/initops" | sed 's/.*"id":"\([^"]*\)".*/\1/')
echo "created the operation $ID"
"${API[@]}" -o /dev/null -X POST --data "$CONFIG" "http://127.0.0.1:$API_PORT/v1.1beta/webui/config/$ID"
"${API[@]}" -X POST "http://127.0.0.1:$API_PORT/v1.1beta/webui/hire/$ID"; echo
"$BIN/netprobe" echo "$LOCAL" 1024
"${API[@]}" -X POST "http://127.0.0.1:$API_PORT/v1.1beta/webui/fire/$ID"; echo
echo "done"
