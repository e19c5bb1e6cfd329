#!/usr/bin/env bash
# Installs what is missing, configures and builds everything into build/ (or $BN_BUILD_DIR).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BN_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/install-deps.sh"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${BN_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
fi
cmake --build "$BUILD" -j "$(nproc)"
