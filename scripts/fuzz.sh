#!/usr/bin/env bash
# Fuzzes the parsers with libFuzzer. Builds the targets of tests/fuzz with clang++ (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) into build-fuzz/, then runs each for a bounded time,
# starting from its seed corpus in tests/fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#   scripts/fuzz.sh                   every target for 60 s
#   scripts/fuzz.sh 600 control cert  two targets for 10 minutes each
#
# BN_FUZZ_JOBS targets run at the same time (default 1). Inputs that add coverage collect in
# build-fuzz/corpus/<target>/ (the repository keeps only a few seeds: minimise with -merge=1 before
# adding one). Inputs that crash, hang or exhaust memory are copied to fuzz-findings/<target>/
# (or $BN_FUZZ_FINDINGS); replay one with build-fuzz/bin/<target>_fuzz <file>. After the fault is
# mended, add the input to tests/fuzz/corpus/<target>/: the normal build replays every seed as a test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BN_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
FINDINGS="${BN_FUZZ_FINDINGS:-$ROOT/fuzz-findings}"
SECONDS_EACH="${1:-60}"
shift || true
JOBS="${BN_FUZZ_JOBS:-1}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$ROOT"/tests/fuzz/*_fuzz.cpp; do
    f="${f##*/}"
    targets+=("${f%_fuzz.cpp}")
  done
fi

"$ROOT/scripts/install-deps.sh"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# See scripts/sanitize.sh for why the function-type check stays off.
san="-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined"
if [ ! -f "$BUILD/build.ninja" ]; then
  CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=None -DBN_BUILD_BENCH=OFF -DBN_FUZZ=ON \
    -DCMAKE_CXX_FLAGS="-O1 -g -fno-omit-frame-pointer $san -fsanitize=fuzzer-no-link" \
    -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san" >/dev/null
fi
cmake --build "$BUILD" -j "${BN_JOBS:-$(nproc)}" --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

run() {
  local t=$1 work="$BUILD/fuzz-work/$1" start=$SECONDS
  mkdir -p "$work/artifacts" "$BUILD/corpus/$t"
  rm -f "$work/artifacts"/*
  # -close_fd_mask=3: the targets' own logging is noise; libFuzzer and the sanitizers still report.
  "$BUILD/bin/${t}_fuzz" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$BUILD/corpus/$t" "$ROOT/tests/fuzz/corpus/$t" >"$work/log" 2>&1 || true
  local runs found
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  found=$(find "$work/artifacts" -type f | wc -l)
  if [ "$found" -gt 0 ]; then
    mkdir -p "$FINDINGS/$t"
    cp "$work/artifacts"/* "$FINDINGS/$t/"
    echo "$t: ${runs:-?} runs in $((SECONDS - start)) s, $found finding(s) in $FINDINGS/$t (log: $work/log)"
    return 1
  fi
  echo "$t: ${runs:-?} runs in $((SECONDS - start)) s, no finding (log: $work/log)"
}

status=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
