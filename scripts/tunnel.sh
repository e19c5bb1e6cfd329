# Starts the whole tunnel on loopback: the stand-in connectivity service, a resource, a gateway, a
# server and a client. Sourced by scripts/demo.sh and bench/tunnel_bench.sh; expects $BIN (the
# build's bin folder) and $WORK (an empty folder), and leaves the ports in $SERVICE_URL,
# $RESOURCE_PORT, $GATEWAY_PORT and $CLIENT_PORT and the process ids in $PIDS. `tunnel_service`
# alone starts the service and the resource; `tunnel_keys` makes the deployment's keys. With
# $HANDOVER_DIR set, each role writes its count of hand-overs there at exit (<role>.count); with
# $TUNNEL_NO_CLIENT set, `tunnel_start` starts no client.

PIDS=()

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}

# wait_for FILE TEXT [SECONDS]
wait_for() {
  local file=$1 text=$2 limit=${3:-20} i
  for ((i = 0; i < limit * 10; i++)); do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$text' in $file" >&2
  tail -n 20 "$file" >&2
  return 1
}

tunnel_stop() {
  local p
  for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  sleep 0.3
  for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  PIDS=()
}

# The deployment's key material: a root, the service's certificate chain under it, the cell key.
tunnel_keys() {
  (
    cd "$WORK"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 2 \
      -subj "/CN=BN demo root" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl genrsa -traditional -out service.key 2048 2>/dev/null
    openssl req -new -key service.key -out service.csr \
      -subj "/CN=bn-service/O=BN demo/serialNumber=$(cat /proc/sys/kernel/random/uuid)" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth,clientAuth\n' >service.ext
    openssl x509 -req -in service.csr -CA root.pem -CAkey root.key -set_serial "0x$(openssl rand -hex 8)" \
      -days 2 -sha256 -extfile service.ext -out service.crt 2>/dev/null
    cat service.crt root.pem >service.pem
  )
  export BN_ROOT_CA_FILE="$WORK/root.pem"
  export BN_CELL_KEY="${BN_CELL_KEY:-$(openssl rand -hex 16)}"
}

# The stand-in connectivity service (HTTP) and a resource; $HOME becomes $WORK.
tunnel_service() {
  tunnel_keys
  export HOME="$WORK"
  tunnel_standin_yml
  "$BIN/standin_service" "$WORK/standin.yml" >"$WORK/standin.log" 2>&1 &
  PIDS+=($!)
  disown $! 2>/dev/null || true
  wait_for "$WORK/standin.log" "standin listening on" || return 1
  SERVICE_URL=$(sed -n 's/.*standin listening on \(http[^ ]*\).*/\1/p' "$WORK/standin.log" | head -n 1)

  "$BIN/netprobe" serve 127.0.0.1:0 >"$WORK/resource.log" 2>&1 &
  PIDS+=($!)
  disown $! 2>/dev/null || true
  wait_for "$WORK/resource.log" "netprobe listening on" || return 1
  RESOURCE_PORT=$(sed -n 's/netprobe listening on //p' "$WORK/resource.log")
}

# The stand-in's configuration in $WORK/standin.yml: it listens on $STANDIN_LISTEN (default a free
# loopback port) and, with $STANDIN_TLS ("{cert: ..., key: ...}"), serves HTTPS.
tunnel_standin_yml() {
  cat >"$WORK/standin.yml" <<YML
listen: ${STANDIN_LISTEN:-127.0.0.1:0}
${STANDIN_TLS:+tls: $STANDIN_TLS}
serviceCert: service.pem
serviceKey: service.key
# A gateway reports every 60 s; the service lists an instance for this long after its last report.
# Twice the period keeps a gateway listed through one late report.
silence: ${SILENCE:-120}
tokens:
  - {token: gw-token, status: "192001", code: "200", devId: gateway}
  - {token: agent-token, status: "192001", code: "200", devId: agent}
agents:
  - {id: demo-client, groups: [demo]}
  - {id: demo-server, groups: [demo]}
YML
}

tunnel_start() {
  tunnel_service || return 1
  GATEWAY_PORT=$(free_port)
  CLIENT_PORT=$(free_port)
  local gw="ws://127.0.0.1:$GATEWAY_PORT/agent"
  BN_HANDOVER_REPORT="${HANDOVER_DIR:+$HANDOVER_DIR/gateway.count}" \
    "$BIN/agent" -mod gateway -zon demo-zone -sst "$SERVICE_URL" -hst "$gw" -gpt "127.0.0.1:$GATEWAY_PORT" \
    -tkn gw-token >"$WORK/gateway.log" 2>&1 &
  PIDS+=($!)
  disown $! 2>/dev/null || true
  GATEWAY_PID=$!
  wait_for "$WORK/gateway.log" "gateway is listening" || return 1

  BN_HANDOVER_REPORT="${HANDOVER_DIR:+$HANDOVER_DIR/server.count}" \
    "$BIN/agent" -mod server -hst "$gw" -grp demo -aid demo-server -zon demo-zone -rht 127.0.0.1 \
    -rpt "$RESOURCE_PORT" -sst "$SERVICE_URL" -tkn agent-token -hca "" >"$WORK/server.log" 2>&1 &
  PIDS+=($!)
  disown $! 2>/dev/null || true
  SERVER_PID=$!
  wait_for "$WORK/server.log" "super connection established" || return 1
  [ -z "${TUNNEL_NO_CLIENT:-}" ] || return 0

  BN_HANDOVER_REPORT="${HANDOVER_DIR:+$HANDOVER_DIR/client.count}" \
    "$BIN/agent" -mod client -hst "$gw" -grp demo -aid demo-client -tid demo-server \
    -lpt "127.0.0.1:$CLIENT_PORT" -tkn agent-token -hca "" >"$WORK/client.log" 2>&1 &
  PIDS+=($!)
  disown $! 2>/dev/null || true
  CLIENT_PID=$!
  wait_for "$WORK/client.log" "client is listening on port#" || return 1
}
