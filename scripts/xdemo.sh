#!/usr/bin/env bash
# The token-secured family on one machine, as the README shows it: the oauth2 mode as provider,
# an x:gateway serving TLS, an x:server next to a resource and an x:client. The x:client listens on
# the resource's own address, which only works on another host: here it runs in a network namespace
# of its own (unshare -n), joined to the gateway and the provider by socat relays over Unix sockets.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BN_BUILD_DIR:-$ROOT/build}"
[ -n "${BN_NO_BUILD:-}" ] || "$ROOT/scripts/build.sh" >/dev/null
BIN="$BUILD/bin"
WORK="$(mktemp -d)"
source "$ROOT/scripts/tunnel.sh"
trap 'tunnel_stop; rm -rf "$WORK"' EXIT
cd "$WORK"
NS="unshare -n"
[ "$(id -u)" -eq 0 ] || NS="unshare -rn"

step() { printf '\n== %s\n' "$*"; }

step "a deployment: the root every chain leads to and the cell key every party shares"
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 2 -subj "/CN=Example root" 2>/dev/null
export BN_ROOT_CA_FILE="$WORK/root.pem" BN_CELL_KEY="$(openssl rand -hex 16)"

# identity NAME PASSPHRASE [DNS]: a key under the passphrase, and a certificate under the root whose
# subject serialNumber, a UUID, is the identity's device id (and OAuth2 client id).
identity() {
  local id
  id="$(cat /proc/sys/kernel/random/uuid)"
  openssl genrsa -traditional -aes256 -passout "pass:$2" -out "$1.key" 2048 2>/dev/null
  openssl req -new -key "$1.key" -passin "pass:$2" -subj "/CN=$1/serialNumber=$id" -out "$1.csr"
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=DNS:%s\n' \
    "${3:-$1.example}" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA root.pem -CAkey root.key -set_serial "0x$(openssl rand -hex 8)" -days 2 \
    -sha256 -extfile "$1.ext" -out "$1.crt" 2>/dev/null
  cat "$1.crt" root.pem >"$1.chain"
  echo "$id" >"$1.id"
}
# stamp PASSPHRASE: the passphrase as an agent's store (BN_CSC) holds it, good for 20 minutes.
stamp() {
  local iv
  iv="$(openssl rand -hex 16)"
  printf '%s' "$iv"
  printf '%-36s.% 11d' "$1" "$(date +%s)" | openssl enc -aes-128-cbc -K "$BN_CELL_KEY" -iv "$iv" -nopad |
    od -An -tx1 | tr -d ' \n'
}
identity relay "relay pass" localhost
identity user "user pass"
RELAY="$(cat relay.id)" USER_ID="$(cat user.id)"
echo "the gateway and its server: $RELAY; the client: $USER_ID"

step "the provider (oauth2 mode) knows both identities"
IDP_PORT="$(free_port)"
cat >provider.yml <<YAML
bn-config:
  conf:
    mod: oauth2
    apt: "$IDP_PORT"
  authGroup:
    - {scope: [app.auth], validate: oaep, publicCrt: $(base64 -w0 relay.chain), privateKey: $(base64 -w0 relay.key), isOwner: true}
    - {scope: [app.auth], validate: oaep, publicCrt: $(base64 -w0 user.chain), privateKey: $(base64 -w0 user.key), isOwner: false}
YAML
"$BIN/agent" -cfg provider.yml >provider.log 2>&1 &
PIDS+=($!)
wait_for provider.log "available via port#"
IDP="http://127.0.0.1:$IDP_PORT"

step "the x:gateway: TLS with the relay identity; its subscription group lets the client reach it"
GW_PORT="$(free_port)"
GW="wss://localhost:$GW_PORT/agent"
cat >xgw.yml <<YAML
bn-config:
  conf:
    mod: x:gateway
    cid: $RELAY
    oa2: $IDP
    hst: $GW
    gpt: 127.0.0.1:$GW_PORT
    tls: true
  cred:
    publicCrt: $(base64 -w0 relay.chain)
    privateKey: $(base64 -w0 relay.key)
  subGroup:
    - name: demo
      ids: "$USER_ID,$RELAY"
YAML
BN_CSC="$(stamp "relay pass")" "$BIN/agent" -cfg xgw.yml >gateway.log 2>&1 &
PIDS+=($!)
wait_for gateway.log "x:gateway is launched with TLS/SSL port#"

step "a resource, and the x:server next to it: the gateway's client id, and the addresses it may dial"
"$BIN/netprobe" serve 127.0.0.5:0 >resource.log 2>&1 &
PIDS+=($!)
wait_for resource.log "netprobe listening on"
RESOURCE="127.0.0.5:$(sed -n 's/.*listening on \([0-9]*\).*/\1/p' resource.log)"
BN_CSC="$(stamp "relay pass")" "$BIN/agent" -mod x:server -hst "$GW" -grp demo -cid "$RELAY" -oa2 "$IDP" \
  -rht "$RESOURCE" >server.log 2>&1 &
PIDS+=($!)
wait_for server.log "super connection established"

step "the x:client, listening on the resource's address ($RESOURCE) in a network of its own"
socat "UNIX-LISTEN:$WORK/gw.sock,fork,backlog=128" "TCP:127.0.0.1:$GW_PORT" &
PIDS+=($!)
socat "UNIX-LISTEN:$WORK/idp.sock,fork,backlog=128" "TCP:127.0.0.1:$IDP_PORT" &
PIDS+=($!)
CLIENT_PORT="$(free_port)"
socat "TCP-LISTEN:$CLIENT_PORT,bind=127.0.0.1,reuseaddr,fork,backlog=128" "UNIX-CONNECT:$WORK/in.sock" &
PIDS+=($!)
sleep 0.3
# (a session of its own: the relays within end with it)
BN_CSC="$(stamp "user pass")" setsid $NS sh -c "
  ip link set lo up
  socat TCP-LISTEN:$GW_PORT,bind=127.0.0.1,reuseaddr,fork,backlog=128 UNIX-CONNECT:$WORK/gw.sock &
  socat TCP-LISTEN:$IDP_PORT,bind=127.0.0.1,reuseaddr,fork,backlog=128 UNIX-CONNECT:$WORK/idp.sock &
  socat UNIX-LISTEN:$WORK/in.sock,fork,backlog=128 TCP:$RESOURCE &
  sleep 0.3
  exec '$BIN/agent' -mod x:client -hst '$GW' -grp demo -tid '$RELAY' -cid '$USER_ID' -oa2 '$IDP' -lpt '$RESOURCE'
" >client.log 2>&1 &
NS_GROUP=$!
trap 'kill -KILL -- "-$NS_GROUP" 2>/dev/null || true; tunnel_stop; rm -rf "$WORK"' EXIT
wait_for client.log "client is listening on port#"

step "a consumer reaches the resource through the client (1 MiB echoed back)"
"$BIN/netprobe" echo "127.0.0.1:$CLIENT_PORT" 1048576
grep -h "successful added resource" server.log | tail -n 1

step "stopping everything"
kill -INT "$NS_GROUP"
tunnel_stop
echo "done"
