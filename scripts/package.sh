#!/usr/bin/env bash
# Builds the release, the Debian packages and the self-contained folder, and checks them.
#
#   scripts/package.sh             release build (build-release/), cpack -G DEB, package checks,
#                                  the folder build-release/dist/bn-agent, and a tunnel on loopback
#                                  from the sample configurations
#   scripts/package.sh container   the folder inside a busybox container of the local engine:
#                                  -ver, a host name resolved, HTTPS to the stand-in service with
#                                  a mounted CA, a whole tunnel (root; starts and stops the engine)
#   scripts/package.sh chroot      apt-get install of the packages into a minimal Debian root made
#                                  by debootstrap from this machine's package sources; agent -ver
#                                  and the sample tunnel there (root)
#
# BN_JOBS (default 2) sets the build's parallel jobs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-release"
DIST="$BUILD/dist/bn-agent"
cd "$ROOT"
SCRATCH="$(mktemp -d)"
trap 'rm -rf "$SCRATCH"' EXIT

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "package: $*" >&2
  exit 1
}

# need COMMAND PACKAGE...: installs the Debian packages when COMMAND is missing.
need() {
  local cmd=$1
  shift
  command -v "$cmd" >/dev/null 2>&1 && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

deb_of() { ls "$BUILD"/"$1"_*.deb 2>/dev/null | head -n 1; }

build() {
  "$ROOT/scripts/install-deps.sh"
  need dpkg-shlibdeps dpkg-dev
  need file file
  need objcopy binutils
  export CCACHE_BASEDIR="$ROOT"
  step "release build"
  [ -f "$BUILD/build.ninja" ] || cmake --preset release >/dev/null
  cmake --build --preset release -j "${BN_JOBS:-2}"

  step "Debian packages"
  rm -f "$BUILD"/*.deb "$BUILD"/*.ddeb
  (cd "$BUILD" && cpack -G DEB >/dev/null)
  ls -l "$BUILD"/*.deb "$BUILD"/*.ddeb
}

check_packages() {
  local deb tools dbg x
  deb=$(deb_of bn-agent) tools=$(deb_of bn-agent-tools)
  dbg=$(ls "$BUILD"/bn-agent-dbgsym_*.ddeb 2>/dev/null | head -n 1)
  [ -n "$deb" ] && [ -n "$tools" ] && [ -n "$dbg" ] || fail "missing package files in $BUILD"
  step "package checks"
  dpkg-deb -I "$deb"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  # Computed from the executable's libraries: the C library, OpenSSL, libcurl, yaml-cpp, libarchive.
  for lib in libc6 libssl3 libcurl4 libyaml-cpp0.7 libarchive13; do
    [[ "$depends" == *"$lib "* ]] || fail "Depends lacks $lib: $depends"
  done
  x=$SCRATCH
  dpkg-deb -x "$deb" "$x/root"
  dpkg-deb -x "$tools" "$x/root"
  dpkg-deb -x "$dbg" "$x/dbg"
  for f in usr/bin/agent usr/sbin/bn-agent-instance usr/lib/systemd/system/bn-agent@.service \
    usr/share/bn-agent/examples/gateway.yml usr/share/bn-agent/examples/server.yml \
    usr/share/bn-agent/examples/client.yml usr/share/bn-agent/examples/deployment.env \
    usr/share/doc/bn-agent/README.md usr/lib/bn-agent/bin/standin_service usr/lib/bn-agent/bin/netprobe; do
    [ -e "$x/root/$f" ] || fail "$f is not packaged"
  done
  file "$x/root/usr/bin/agent" | grep -q ', stripped' || fail "the packaged agent is not stripped"
  local id
  id=$(readelf -n "$x/root/usr/bin/agent" | sed -n 's/.*Build ID: //p')
  [ -f "$x/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] || fail "no debug file for build id $id"
  "$x/root/usr/bin/agent" -ver -smp && echo || fail "the packaged agent does not run"
  # The tools find the project's libraries in the package, not in the build.
  if ldd "$x/root/usr/lib/bn-agent/bin/standin_service" | grep -E "not found|$BUILD"; then
    fail "the packaged stand-in service misses libraries"
  fi
  echo "agent: $(stat -c %s "$x/root/usr/bin/agent") bytes packaged, debug file" \
    "$(stat -c %s "$x/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug") bytes; package" \
    "$(stat -c %s "$deb") bytes"

  if command -v systemd-analyze >/dev/null 2>&1; then
    step "systemd-analyze verify bn-agent@gw.service"
    # An offline root: the package over the machine's own system units.
    mkdir -p "$x/sys/usr/lib/systemd/system"
    cp -a /usr/lib/systemd/system/. "$x/sys/usr/lib/systemd/system/"
    cp -a "$x/root/." "$x/sys/"
    local out
    out=$(systemd-analyze --root="$x/sys" verify bn-agent@gw.service 2>&1) || fail "verify: $out"
    [ -z "$out" ] || fail "verify warns: $out"
    echo "verified"
  else
    echo "systemd-analyze is missing: the unit was not verified"
  fi
}

bundle() {
  step "self-contained folder"
  "$ROOT/scripts/bundle.sh" "$DIST" "$BUILD/bin/agent" "$BUILD/bin/standin_service" "$BUILD/bin/netprobe"
  env -i "$DIST/agent" -ver -smp && echo || fail "the folder's agent does not run"
  echo "folder: $(du -sb "$DIST" | cut -f1) bytes, agent $(stat -c %s "$DIST/bin/agent") bytes"
}

samples() {
  step "a tunnel from the sample configurations"
  bash "$ROOT/scripts/sample_tunnel.sh" "$BUILD/bin/agent" "$BUILD/bin" "$ROOT/packaging" \
    "$ROOT/packaging/bn-agent-instance"
}

case "${1:-}" in
  "")
    build
    check_packages
    bundle
    samples
    ;;
  container) bash "$ROOT/scripts/package_container.sh" "$DIST" ;;
  chroot) bash "$ROOT/scripts/package_chroot.sh" "$BUILD" ;;
  *)
    sed -n '2,16p' "$0"
    exit 2
    ;;
esac
