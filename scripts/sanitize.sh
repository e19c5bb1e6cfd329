#!/usr/bin/env bash
# Builds the unit and integration tests with clang++ under a sanitizer and runs them with CTest.
#   scripts/sanitize.sh asan [ctest args...]   AddressSanitizer + UndefinedBehaviorSanitizer, build-asan/
#   scripts/sanitize.sh tsan [ctest args...]   ThreadSanitizer, build-tsan/
# The build folder can be moved with BN_SAN_BUILD_DIR, the parallelism with BN_JOBS.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-}"
# clang++ 14 cannot emit the function-type check (-fsanitize=function) for coroutines ("Cannot
# represent a difference across sections"), so that one check of the undefined group stays off.
case "$mode" in
  asan) flags="-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined" ;;
  tsan) flags="-fsanitize=thread" ;;
  *)
    echo "usage: $0 asan|tsan [ctest arguments...]" >&2
    exit 2
    ;;
esac
shift
BUILD="${BN_SAN_BUILD_DIR:-$ROOT/build-$mode}"
JOBS="${BN_JOBS:-$(nproc)}"
SUPP="$ROOT/scripts/sanitizers"

"$ROOT/scripts/install-deps.sh"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# Set before the build too: test discovery runs the instrumented programs. Every process writes its
# reports into one folder, the agents and services the integration tests start included, so a fault
# in a child process counts even when its test does not look at the child's output.
REPORTS="$BUILD/sanitizer-reports"
rm -rf "$REPORTS" && mkdir -p "$REPORTS"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=0:print_summary=1:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$SUPP/ubsan.supp:log_path=$REPORTS/ubsan"
export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$SUPP/tsan.supp:log_path=$REPORTS/tsan"

if [ ! -f "$BUILD/build.ninja" ]; then
  CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=None -DBN_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-O1 -g -fno-omit-frame-pointer $flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS"
cd "$BUILD"
status=0
ctest --output-on-failure -j "$JOBS" --timeout 900 "$@" || status=$?
if [ -n "$(ls -A "$REPORTS")" ]; then
  for f in "$REPORTS"/*; do
    echo "== $f"
    cat "$f"
  done
  echo "sanitizer reports: $(ls "$REPORTS" | wc -l) (in $REPORTS)" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
