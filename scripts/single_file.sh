#!/usr/bin/env bash
# Makes the single-file form of the self-contained folder (scripts/bundle.sh): one sh script that
# carries the folder as a gzip-compressed tar after its last line, unpacks it once into a cache
# folder named by the payload's digest, and starts the agent from there. It runs on the host and in
# busybox (sh, tail, tar, mkdir, mv are all it needs), so a container can mount one file.
#
#   scripts/single_file.sh OUT FOLDER                 e.g. scripts/single_file.sh dist/agent dist/bn-agent
#   scripts/single_file.sh OUT --bundle PROGRAM...    bundles the programs first
#
# The cache folder is $BN_AGENT_CACHE, else $TMPDIR or /tmp, + "/bn-agent-<digest>".
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OUT FOLDER | OUT --bundle PROGRAM..." >&2; exit 2; }
OUT=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ "$1" = "--bundle" ]; then
  shift
  bash "$(dirname "${BASH_SOURCE[0]}")/bundle.sh" "$tmp/folder" "$@" >/dev/null
  FOLDER=$tmp/folder
else
  FOLDER=$1
fi
[ -x "$FOLDER/agent" ] || { echo "single_file: $FOLDER/agent is missing" >&2; exit 1; }
tar -C "$FOLDER" -czf "$tmp/payload.tgz" .
digest=$(sha256sum "$tmp/payload.tgz" | cut -c1-16)
cat >"$tmp/head" <<EOF
#!/bin/sh
# The agent with its libraries and loader, carried below; unpacked once, then started from there.
c="\${BN_AGENT_CACHE:-\${TMPDIR:-/tmp}}/bn-agent-$digest"
if [ ! -x "\$c/agent" ]; then
  mkdir -p "\$(dirname "\$c")" && t="\$c.\$\$" && rm -rf "\$t" && mkdir -p "\$t" &&
    tail -n +HEADLINES "\$0" | tar -xzf - -C "\$t" && { mv "\$t" "\$c" 2>/dev/null || rm -rf "\$t"; }
  [ -x "\$c/agent" ] || { echo "agent: cannot unpack into \$c" >&2; exit 1; }
fi
BN_AGENT_SELF="\$0" exec "\$c/agent" "\$@"
EOF
lines=$(($(wc -l <"$tmp/head") + 1))
sed -i "s/HEADLINES/$lines/" "$tmp/head"
cat "$tmp/head" "$tmp/payload.tgz" >"$OUT.tmp"
chmod 755 "$OUT.tmp"
mv "$OUT.tmp" "$OUT"
