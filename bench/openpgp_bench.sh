#!/usr/bin/env bash
# OpenPGP file encryption of the agent against GnuPG on the same file: wall time (MiB/s of the input
# file) and peak resident memory of each command, measured with /usr/bin/time -v.
#
#   BN_BUILD_DIR=build bench/openpgp_bench.sh [bytes]     (default 1 GiB)
#
# By default the key-pair commands against gpg --encrypt/--decrypt/--verify; BN_PGP_BENCH_ALL=1 adds
# the passphrase forms, gpg --symmetric and gpg with the agent's own choices (CAST5, level 9).
# CPU seconds (user + system) are printed beside the wall time: on a shared machine they are the
# steadier figure.
#
# The file is base64 text of random bytes (it compresses to about 76 %). Everything happens in a
# temporary directory with a throwaway GnuPG home; nothing outside it is touched.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BN_BUILD_DIR:-$ROOT/build}"
AGENT="$BUILD/bin/agent"
SIZE="${1:-1073741824}"
PASS="bench pass phrase"

[ -x "$AGENT" ] || { echo "no agent at $AGENT: build first" >&2; exit 1; }
for tool in gpg gpgconf openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; exit 1; }
done

WORK="$(mktemp -d)"
export GNUPGHOME="$WORK/gnupg"
mkdir -m 700 "$GNUPGHOME"
cleanup() {
  gpgconf --kill gpg-agent >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK"

echo "generating $SIZE bytes of base64 text..."
# base64 stops on a broken pipe once head has enough: that is the expected end.
(head -c $((SIZE * 3 / 4 + 1024)) /dev/urandom | base64 -w 76 | head -c "$SIZE" > report.txt) || true
[ "$(stat -c %s report.txt)" -eq "$SIZE" ] || { echo "could not generate the input file" >&2; exit 1; }

# The agent's identity: an RSA key under a passphrase, the passphrase stamped with a fresh cell key.
openssl genrsa -traditional -aes256 -passout "pass:$PASS" -out agent.key 2048 2>/dev/null
export BN_CELL_KEY="$(openssl rand -hex 16)"
IV="$(openssl rand -hex 16)"
STAMP="$(printf '%-36s.% 11d' "$PASS" "$(date +%s)")"
export BN_CSC="$IV$(printf '%s' "$STAMP" | openssl enc -aes-128-cbc -K "$BN_CELL_KEY" -iv "$IV" -nopad | od -An -tx1 | tr -d ' \n')"
PVK="$(base64 -w0 < agent.key)"
export HOME="$WORK/home"
mkdir -p "$HOME"

# GnuPG's key: RSA 2048 for signing, an RSA 2048 subkey for encryption.
gpg --batch --passphrase '' --quick-generate-key bench@bn.test rsa2048 cert,sign never 2>/dev/null
FPR="$(gpg --batch --with-colons --list-keys bench@bn.test | awk -F: '/^fpr/ {print $10; exit}')"
gpg --batch --passphrase '' --quick-add-key "$FPR" rsa2048 encr never 2>/dev/null

MIB=$(awk -v s="$SIZE" 'BEGIN {printf "%.0f", s / 1048576}')
printf '\n%-52s %8s %8s %9s %9s %8s\n' "command ($MIB MiB input)" "wall s" "CPU s" "MiB/s" "MiB/CPUs" "RSS MiB"
measure() {
  local label="$1" input="$2"
  shift 2
  /usr/bin/time -v -o time.txt "$@" < "$input" > out.txt 2>&1 || { cat out.txt time.txt >&2; exit 1; }
  awk -F': ' -v label="$label" -v size="$SIZE" '
    /Elapsed \(wall clock\)/ {n = split($2, p, ":"); wall = 0; for (i = 1; i <= n; i++) wall = wall * 60 + p[i]}
    /User time/ {cpu += $2}
    /System time/ {cpu += $2}
    /Maximum resident set size/ {rss = $2 / 1024}
    END {mib = size / 1048576; printf "%-52s %8.2f %8.2f %9.1f %9.1f %8.1f\n", label, wall, cpu, mib / wall, mib / cpu, rss}
  ' time.txt
}
echo "$PASS" > pass.txt

measure "agent -enc key pair (CAST5, zlib 9, + signature)" /dev/null \
  "$AGENT" -enc -fil report.txt -pvk "$PVK"
measure "agent -dec key pair" /dev/null \
  "$AGENT" -dec -fil report.txt.asc -pvk report.txt.asc.pvk -pbk report.txt.asc.pbk
cmp report.txt report.txt.bak
measure "agent -vld" /dev/null \
  "$AGENT" -vld -pbk report.txt.asc.pbk -sig report.txt.asc.sig -fil report.txt.asc
rm -f report.txt.asc* report.txt.bak
measure "gpg --encrypt --armor (defaults: AES-256, ZIP 6)" /dev/null \
  gpg --batch --trust-model always --armor -r "$FPR" -o report.gpg.asc --encrypt report.txt
measure "gpg --decrypt" /dev/null gpg --batch -o report.gpg.out --decrypt report.gpg.asc
cmp report.txt report.gpg.out
rm -f report.gpg.out
measure "gpg --detach-sign --armor (of the encrypted file)" /dev/null \
  gpg --batch -u "$FPR" --armor -o report.sig --detach-sign report.gpg.asc
measure "gpg --verify" /dev/null gpg --batch --verify report.sig report.gpg.asc
[ "${BN_PGP_BENCH_ALL:-0}" = 1 ] || exit 0

measure "agent -enc passphrase (AES-256, zlib 9)" pass.txt "$AGENT" -enc -fil report.txt
measure "agent -dec passphrase" pass.txt "$AGENT" -dec -fil report.txt.asc
cmp report.txt report.txt.bak
rm -f report.txt.asc report.txt.bak
measure "gpg --symmetric --armor (AES-256, ZIP 6)" /dev/null \
  gpg --batch --pinentry-mode loopback --passphrase "$PASS" --cipher-algo AES256 --armor -o report.sym.asc --symmetric report.txt
measure "gpg --decrypt (symmetric)" /dev/null \
  gpg --batch --pinentry-mode loopback --passphrase "$PASS" -o report.sym.out --decrypt report.sym.asc
cmp report.txt report.sym.out
measure "gpg --encrypt --armor -z 9 --cipher-algo CAST5" /dev/null \
  gpg --batch --trust-model always --armor -z 9 --cipher-algo CAST5 -r "$FPR" -o report.cast5.asc --encrypt report.txt
