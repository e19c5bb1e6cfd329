#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo, the benchmarks and the fuzz and
# sanitizer builds (clang++ and its runtimes) use.
# Idempotent and quiet when everything is already present.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev openssl ca-certificates
  libcurl4-openssl-dev
  libyaml-cpp-dev nlohmann-json3-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libarchive-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  tar gzip curl python3 tinyproxy-bin openssh-server openssh-client procps iproute2
  gnupg tmux time chromium socat
  prometheus-cpp-dev prometheus
)
# AES-GCM with VAES for TLS records; the library exists for amd64 only.
[ "$(dpkg --print-architecture)" = amd64 ] && PACKAGES+=(libipsec-mb-dev)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
