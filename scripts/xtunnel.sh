# Starts the token-secured family on one machine: the oauth2 mode as provider, an x:gateway serving
# TLS, an x:server next to a resource and an x:client. Sourced (after scripts/tunnel.sh) by
# scripts/xdemo.sh and bench/tunnel_bench.sh; expects $BIN and $WORK. The x:client listens on the
# resource's own address, which only works on another host: here it runs in a network namespace of
# its own (unshare -n), joined to the gateway and the provider by socat relays over Unix sockets.
# Leaves the process ids in XGW_PID, XSERVER_PID and XCLIENT_PID (the x:client, which is also the
# namespace's first process: `nsenter -t $XCLIENT_PID -n` runs a consumer beside it), the resource
# in XRESOURCE, and XCLIENT_PORT: a host port relayed to the x:client. `step` prints what happens
# when the caller defines it.
type step >/dev/null 2>&1 || step() { :; }

# identity NAME PASSPHRASE [DNS]: a key under the passphrase, and a certificate under the root whose
# subject serialNumber, a UUID, is the identity's device id (and OAuth2 client id).
xtunnel_identity() {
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
xtunnel_stamp() {
  local iv
  iv="$(openssl rand -hex 16)"
  printf '%s' "$iv"
  printf '%-36s.% 11d' "$1" "$(date +%s)" | openssl enc -aes-128-cbc -K "$BN_CELL_KEY" -iv "$iv" -nopad |
    od -An -tx1 | tr -d ' \n'
}

# auth_group OWNER [OTHER...]: the authGroup section of a provider's configuration (indented for
# bn-config) listing identities made by xtunnel_identity; the first one is the owner.
xtunnel_auth_group() {
  local owner=true n
  echo "  authGroup:"
  for n in "$@"; do
    echo "    - {scope: [app.auth], validate: oaep, publicCrt: $(base64 -w0 "$n.chain"), privateKey: $(base64 -w0 "$n.key"), isOwner: $owner}"
    owner=false
  done
}

# provider PORT OWNER [OTHER...]: the oauth2 mode on PORT (provider.yml, provider.log in the current
# folder) knowing the identities; returns once it listens, its process id in PROVIDER_PID (and in
# PIDS, which tunnel_stop ends).
xtunnel_provider() {
  local port=$1
  shift
  { printf 'bn-config:\n  conf:\n    mod: oauth2\n    apt: "%s"\n' "$port"; xtunnel_auth_group "$@"; } >provider.yml
  "$BIN/agent" -cfg provider.yml >provider.log 2>&1 &
  PROVIDER_PID=$!
  PIDS+=($!)
  wait_for provider.log "available via port#"
}

xtunnel_start() (
  cd "$WORK"
  rm -f xpids
  step "a deployment: the root every chain leads to and the cell key every party shares"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 2 -subj "/CN=Example root" 2>/dev/null
  export BN_ROOT_CA_FILE="$WORK/root.pem" BN_CELL_KEY="${BN_CELL_KEY:-$(openssl rand -hex 16)}"
  xtunnel_identity relay "relay pass" localhost
  xtunnel_identity user "user pass"
  local relay user
  relay="$(cat relay.id)" user="$(cat user.id)"
  echo "the gateway and its server: $relay; the client: $user"

  step "the provider (oauth2 mode) knows both identities"
  local idp_port idp
  idp_port="$(free_port)"
  xtunnel_provider "$idp_port" relay user
  echo "$PROVIDER_PID" >>xpids
  idp="http://127.0.0.1:$idp_port"

  step "the x:gateway: TLS with the relay identity; its subscription group lets the client reach it"
  local gw_port gw
  gw_port="$(free_port)"
  gw="wss://localhost:$gw_port/agent"
  cat >xgw.yml <<YAML
bn-config:
  conf:
    mod: x:gateway
    cid: $relay
    oa2: $idp
    hst: $gw
    gpt: 127.0.0.1:$gw_port
    tls: true
  cred:
    publicCrt: $(base64 -w0 relay.chain)
    privateKey: $(base64 -w0 relay.key)
  subGroup:
    - name: demo
      ids: "$user,$relay"
YAML
  BN_CSC="$(xtunnel_stamp "relay pass")" "$BIN/agent" -cfg xgw.yml >gateway.log 2>&1 &
  echo $! >>xpids
  echo $! >xgw.pid
  wait_for gateway.log "x:gateway is launched with TLS/SSL port#"

  step "a resource, and the x:server next to it: the gateway's client id, and the addresses it may dial"
  "$BIN/netprobe" serve 127.0.0.5:0 >resource.log 2>&1 &
  echo $! >>xpids
  wait_for resource.log "netprobe listening on"
  local resource
  resource="127.0.0.5:$(sed -n 's/.*listening on \([0-9]*\).*/\1/p' resource.log)"
  echo "$resource" >xresource
  BN_CSC="$(xtunnel_stamp "relay pass")" "$BIN/agent" -mod x:server -hst "$gw" -grp demo -cid "$relay" -oa2 "$idp" \
    -rht "$resource" >server.log 2>&1 &
  echo $! >>xpids
  echo $! >xserver.pid
  wait_for server.log "super connection established"

  step "the x:client, listening on the resource's address ($resource) in a network of its own"
  socat -b 131072 "UNIX-LISTEN:$WORK/gw.sock,fork,backlog=128" "TCP:127.0.0.1:$gw_port,nodelay" &
  echo $! >>xpids
  socat -b 131072 "UNIX-LISTEN:$WORK/idp.sock,fork,backlog=128" "TCP:127.0.0.1:$idp_port,nodelay" &
  echo $! >>xpids
  local client_port ns="unshare -n"
  client_port="$(free_port)"
  echo "$client_port" >xclient.port
  socat -b 131072 "TCP-LISTEN:$client_port,bind=127.0.0.1,reuseaddr,fork,backlog=128,nodelay" "UNIX-CONNECT:$WORK/in.sock" &
  echo $! >>xpids
  sleep 0.3
  [ "$(id -u)" -eq 0 ] || ns="unshare -rn"
  # (a session of its own: the relays within end with it; unshare and sh exec, so the x:client
  # keeps the process id given here)
  BN_CSC="$(xtunnel_stamp "user pass")" setsid $ns sh -c "
    ip link set lo up
    socat -b 131072 TCP-LISTEN:$gw_port,bind=127.0.0.1,reuseaddr,fork,backlog=128,nodelay UNIX-CONNECT:$WORK/gw.sock &
    socat -b 131072 TCP-LISTEN:$idp_port,bind=127.0.0.1,reuseaddr,fork,backlog=128,nodelay UNIX-CONNECT:$WORK/idp.sock &
    socat -b 131072 UNIX-LISTEN:$WORK/in.sock,fork,backlog=128 TCP:$resource,nodelay &
    sleep 0.3
    exec '$BIN/agent' -mod x:client -hst '$gw' -grp demo -tid '$relay' -cid '$user' -oa2 '$idp' -lpt '$resource'
  " >client.log 2>&1 &
  echo $! >xclient.pid
  wait_for client.log "client is listening on port#"
)

# After xtunnel_start: the process ids and addresses it left in $WORK.
xtunnel_load() {
  XGW_PID=$(cat "$WORK/xgw.pid") XSERVER_PID=$(cat "$WORK/xserver.pid") XCLIENT_PID=$(cat "$WORK/xclient.pid")
  XRESOURCE=$(cat "$WORK/xresource") XCLIENT_PORT=$(cat "$WORK/xclient.port")
  local p
  for p in $(cat "$WORK/xpids"); do PIDS+=("$p"); done
}

xtunnel_stop() {
  [ -f "$WORK/xclient.pid" ] && kill -KILL -- "-$(cat "$WORK/xclient.pid")" 2>/dev/null || true
  tunnel_stop
}
