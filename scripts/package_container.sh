#!/usr/bin/env bash
# The self-contained folder inside a busybox container (no C library) of the local container
# engine. The container has no network but its own loopback, and its resolver asks only there:
# the stand-in service (from the same folder) serves HTTPS on it under the name standin.test,
# which only the container's hosts file knows, with a certificate of a CA that is mounted and
# named by BN_CA_FILE. Inside it run:
# agent -ver, then a gateway, a server and a client that reach the stand-in over HTTPS by that
# name, and 1 MiB through the tunnel. Run as root:
#
#   scripts/package_container.sh build-release/dist/bn-agent
#
# BN_ENGINE_DIR names the folder of engine-up.sh and engine-down.sh (default ../shared/engine).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DIST="$(cd "${1:?usage: $0 FOLDER}" && pwd)"
ENGINE="${BN_ENGINE_DIR:-$ROOT/../shared/engine}"
[ -x "$DIST/agent" ] || { echo "no folder at $DIST: run scripts/package.sh first" >&2; exit 1; }

fail() {
  echo "container: $*" >&2
  exit 1
}

WORK="$(mktemp -d)"
chmod 755 "$WORK"
source "$ROOT/scripts/tunnel.sh"
eval "$(bash "$ENGINE/engine-up.sh" | grep '^export DOCKER_HOST=')"
trap 'bash "$ENGINE/engine-down.sh" >/dev/null 2>&1 || true; rm -rf "$WORK"' EXIT

# The deployment's keys, and the stand-in's TLS certificate for standin.test under the root.
tunnel_keys
(
  cd "$WORK"
  openssl req -new -newkey rsa:2048 -nodes -keyout tls.key -out tls.csr -subj "/CN=standin.test" 2>/dev/null
  printf 'subjectAltName=DNS:standin.test\nextendedKeyUsage=serverAuth\n' >tls.ext
  openssl x509 -req -in tls.csr -CA root.pem -CAkey root.key -set_serial "0x$(openssl rand -hex 8)" \
    -days 2 -sha256 -extfile tls.ext -out tls.pem 2>/dev/null
  cp root.pem ca.pem
  chmod 644 ./*
)
STANDIN_LISTEN=127.0.0.1:8443 STANDIN_TLS="{cert: tls.pem, key: tls.key}" tunnel_standin_yml

cat >"$WORK/run.sh" <<'EOF'
# Runs inside the container with busybox's sh.
set -e
cd /w
wait_for() { # FILE TEXT
  i=0
  until grep -q "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 200 ] || { echo "timed out waiting for '$2' in $1"; cat "$1"; exit 1; }
    sleep 0.1
  done
}
echo "== agent -ver"
/bn/agent -ver -smp && echo
echo "== standin.test resolves to $(sed -n 's/^\([0-9.]*\)[[:space:]]*standin.test$/\1/p' /etc/hosts)"
/bn/standin_service standin.yml >standin.log 2>&1 &
/bn/netprobe serve 127.0.0.1:8989 >resource.log 2>&1 &
wait_for standin.log "standin listening on"
wait_for resource.log "netprobe listening on"
svc=https://standin.test:8443
gw=ws://127.0.0.1:7990/agent
/bn/agent -mod gateway -zon demo-zone -sst $svc -hst $gw -gpt 127.0.0.1:7990 -tkn gw-token >gateway.log 2>&1 &
wait_for gateway.log "gateway is listening"
/bn/agent -mod server -hst $gw -grp demo -aid demo-server -zon demo-zone -rht 127.0.0.1 -rpt 8989 \
  -sst $svc -tkn agent-token -hca "" >server.log 2>&1 &
wait_for server.log "super connection established"
/bn/agent -mod client -hst $gw -grp demo -aid demo-client -tid demo-server -lpt 127.0.0.1:8000 \
  -tkn agent-token -hca "" >client.log 2>&1 &
wait_for client.log "client is listening on port#"
echo "== 1 MiB through the tunnel"
/bn/netprobe echo 127.0.0.1:8000 1048576
echo "== what the stand-in served over HTTPS"
cat standin.log
EOF

step() { printf '\n== %s\n' "$*"; }
docker image inspect busybox >/dev/null 2>&1 || docker pull -q busybox >/dev/null
step "busybox has no C library: the agent alone does not start there"
if docker run --rm --network none -v "$DIST:/bn:ro" busybox /bn/bin/agent -ver >"$WORK/bare.log" 2>&1; then
  fail "the bare agent started in busybox"
fi
docker run --rm busybox sh -c 'ls /lib /lib64 /usr/lib 2>/dev/null | grep -c "libc\.so" || true' |
  grep -qx 0 || fail "the image has a C library"
cat "$WORK/bare.log"

step "the folder in busybox"
docker run --rm --network none --dns 127.0.0.1 --add-host standin.test:127.0.0.1 \
  -v "$DIST:/bn:ro" -v "$WORK:/w" -e HOME=/w \
  -e BN_ROOT_CA_FILE=/w/root.pem -e BN_CELL_KEY="$BN_CELL_KEY" -e BN_CA_FILE=/w/ca.pem \
  busybox sh /w/run.sh 2>&1 | tee "$WORK/container.log"
grep -q "^v" "$WORK/container.log" || fail "no version"
grep -q "MiB/s" "$WORK/container.log" || fail "no echo through the tunnel"
grep -Eq "POST /api/gateways 200" "$WORK/standin.log" || fail "no gateway list over HTTPS"
grep -q "standin listening on https://" "$WORK/standin.log" || fail "the stand-in did not serve HTTPS"
echo "container: the folder ($(du -sb "$DIST" | cut -f1) bytes) ran -ver, resolved standin.test," \
  "called the stand-in over HTTPS with the mounted CA and carried a tunnel"
