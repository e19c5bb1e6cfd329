#!/usr/bin/env bash
# Installs the packages into a minimal Debian 12 root, as on a clean machine: debootstrap
# (variant minbase) from this machine's package archive, the machine's package sources (with their
# updates) copied in, then `apt-get install ./bn-agent_*.deb ./bn-agent-tools_*.deb`, which must
# find every computed dependency there. Then `agent -ver`, the service user and folders, the sample
# tunnel with the installed programs and samples, and a purge. Run as root:
#
#   scripts/package_chroot.sh build-release
#
# BN_CHROOT_BASE names a tarball of the debootstrap root to reuse (made on the first run when the
# variable names a file that does not exist yet).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)"
fail() {
  echo "chroot: $*" >&2
  exit 1
}
step() { printf '\n== %s\n' "$*"; }
deb=$(ls "$BUILD"/bn-agent_*.deb | head -n 1)
tools=$(ls "$BUILD"/bn-agent-tools_*.deb | head -n 1)
[ -f "$deb" ] && [ -f "$tools" ] || fail "no packages in $BUILD: run scripts/package.sh first"

if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi
# The machine's Debian archive, as its package sources name it.
mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list)
[ -n "$mirror" ] || fail "no Debian archive in this machine's package sources"

TOP="$(mktemp -d)"
R="$TOP/root"
cleanup() {
  for m in proc dev/pts dev; do umount "$R/$m" 2>/dev/null || true; done
  rm -rf --one-file-system "$TOP"
}
trap cleanup EXIT

step "minimal Debian 12 root"
if [ -n "${BN_CHROOT_BASE:-}" ] && [ -f "$BN_CHROOT_BASE" ]; then
  mkdir -p "$R" && tar -xzf "$BN_CHROOT_BASE" -C "$R"
else
  debootstrap --variant=minbase bookworm "$R" "$mirror" >"$TOP/debootstrap.log" 2>&1 ||
    { tail -n 20 "$TOP/debootstrap.log"; fail "debootstrap failed"; }
  [ -z "${BN_CHROOT_BASE:-}" ] || tar -czf "$BN_CHROOT_BASE" -C "$R" .
fi
rm -f "$R/etc/apt/sources.list"
cp -a /etc/apt/sources.list.d/debian.sources "$R/etc/apt/sources.list.d/" 2>/dev/null ||
  cp /etc/apt/sources.list "$R/etc/apt/sources.list"
cp /etc/resolv.conf "$R/etc/resolv.conf"
mount -t proc proc "$R/proc"
mount --bind /dev "$R/dev"
mount --bind /dev/pts "$R/dev/pts"
in_root() { chroot "$R" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
echo "root: $(in_root cat /etc/debian_version), $(in_root dpkg-query -W -f='.\n' | wc -l) packages"
in_root agent -ver 2>/dev/null && fail "the root already has an agent"

step "apt-get install ./$(basename "$deb") ./$(basename "$tools")"
mkdir -p "$R/tmp/pkg"
cp "$deb" "$tools" "$R/tmp/pkg/"
in_root apt-get update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  "./tmp/pkg/$(basename "$deb")" "./tmp/pkg/$(basename "$tools")" >"$TOP/install.log" 2>&1 ||
  { tail -n 30 "$TOP/install.log"; fail "apt-get install failed"; }
echo "installed: $(sed -n 's/^Setting up \([^ ]*\) .*/\1/p' "$TOP/install.log" | sort | tr '\n' ' ')"

step "installed"
in_root agent -ver -smp && echo || fail "agent -ver failed"
in_root id bn-agent || fail "no bn-agent user"
in_root stat -c '%n %U:%G %a' /var/lib/bn-agent /etc/bn-agent
[ "$(in_root getent passwd bn-agent | cut -d: -f6)" = /var/lib/bn-agent ] || fail "bn-agent's home"
echo "installed size: $(in_root dpkg-query -W -f='${Installed-Size} KiB' bn-agent) (bn-agent)"

step "the sample tunnel with the installed programs and samples"
# The test keys need the openssl command, which is no dependency of the agent.
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends openssl >/dev/null
mkdir -p "$R/tmp/check"
cp "$ROOT/scripts/tunnel.sh" "$ROOT/scripts/sample_tunnel.sh" "$R/tmp/check/"
in_root bash /tmp/check/sample_tunnel.sh /usr/bin/agent /usr/lib/bn-agent/bin /usr/share/bn-agent \
  /usr/sbin/bn-agent-instance || fail "the sample tunnel failed in the root"

step "purge"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq bn-agent bn-agent-tools >/dev/null
[ ! -e "$R/usr/bin/agent" ] && [ ! -e "$R/var/lib/bn-agent" ] || fail "purge left files behind"
echo "chroot: installed, ran and purged in a minimal Debian 12 root"
