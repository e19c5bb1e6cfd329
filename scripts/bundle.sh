#!/usr/bin/env bash
# Makes a self-contained folder for hosts and containers without a C library (a busybox image):
#
#   OUT/agent, OUT/<tool>...    small sh wrappers that start each program through the loader
#   OUT/bin/                    the programs, stripped
#   OUT/lib/                    the dynamic loader, every library the programs load, and
#                               OpenSSL's provider modules (the legacy one serves CAST5)
#
#   scripts/bundle.sh OUT PROGRAM...     e.g. scripts/bundle.sh dist/bn-agent build-release/bin/agent
#
# A fully static agent is not possible with Debian's libraries: libcurl.a needs GSSAPI, LDAP,
# nghttp2, ssh2, psl and rtmp, which Debian ships as shared libraries only, and glibc's resolver
# wants its shared NSS parts at run time anyway. The folder carries exactly what the programs use.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 OUT PROGRAM..." >&2; exit 2; }
OUT=$1
shift
rm -rf "$OUT"
mkdir -p "$OUT/bin" "$OUT/lib"

loader=""
for prog in "$@"; do
  [ -x "$prog" ] || { echo "bundle: $prog is not an executable" >&2; exit 1; }
  name=$(basename "$prog")
  interp=$(readelf -l "$prog" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  [ -n "$interp" ] || { echo "bundle: $prog is not dynamically linked" >&2; exit 1; }
  [ -z "$loader" ] || [ "$loader" = "$interp" ] || { echo "bundle: two loaders" >&2; exit 1; }
  loader=$interp
  objcopy --strip-unneeded "$prog" "$OUT/bin/$name"
  # Every library the loader would map for this program, by the program's own search path.
  ldd "$prog" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | while read -r lib; do
    base=$(basename "$lib")
    [ -e "$OUT/lib/$base" ] || objcopy --strip-unneeded "$lib" "$OUT/lib/$base"
  done
  cat >"$OUT/$name" <<EOF
#!/bin/sh
# Starts bin/$name with the loader and the libraries of this folder.
d=\$(cd "\$(dirname "\$0")" && pwd)
OPENSSL_MODULES="\${OPENSSL_MODULES:-\$d/lib/ossl-modules}" \\
  exec "\$d/lib/$(basename "$loader")" --library-path "\$d/lib" --argv0 "\$0" "\$d/bin/$name" "\$@"
EOF
  chmod 755 "$OUT/$name"
done
cp -L "$loader" "$OUT/lib/"
chmod 755 "$OUT/lib/$(basename "$loader")"

# OpenSSL loads its providers from the folder named at build time; the wrapper names ours.
modules=$(openssl version -m | sed -n 's/^MODULESDIR: "\(.*\)"/\1/p')
if [ -d "$modules" ]; then
  cp -rL "$modules" "$OUT/lib/ossl-modules"
fi
du -sh "$OUT" | awk '{ print "bundle: " $2 " holds " $1 }'
