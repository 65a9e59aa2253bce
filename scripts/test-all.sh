#!/usr/bin/env bash
# Every test of the project: the whole suite in a normal build, under ASan+UBSan and under
# TSan, the fuzzers for a bounded time, and the Windows build under wine.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh || exit 1

out=${ORV_BUILD_ROOT:-$root/build}
passed=0
failed=0
failed_legs=()

leg() {  # leg NAME command...
  local name=$1; shift
  local start=$SECONDS
  echo "=== leg $name"
  if "$@"; then
    passed=$((passed + 1)); echo "=== leg $name passed ($((SECONDS - start)) s)"
  else
    failed=$((failed + 1)); failed_legs+=("$name"); echo "=== leg $name FAILED ($((SECONDS - start)) s)"
  fi
}

suite() {  # suite BUILD_DIR [cmake args...]
  local dir=$1; shift
  bash scripts/build.sh "$dir" "$@" || return 1
  (cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

normal() {  # the house's own checks, then the suite
  bash scripts/check-layering.sh && suite "$@"
}

leg normal normal "$out/normal" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BUILD_BENCH=ON
leg asan suite "$out/asan" -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZER=asan
leg tsan suite "$out/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_SANITIZER=tsan
[ -f scripts/fuzz-leg.sh ] && leg fuzz bash scripts/fuzz-leg.sh "$out/fuzz"
[ -f scripts/wine-leg.sh ] && leg wine bash scripts/wine-leg.sh "$out/mingw" "$out/normal"

echo
if [ $failed -gt 0 ]; then echo "failed legs: ${failed_legs[*]}"; fi
echo "legs: $passed passed, $failed failed"
[ $failed -eq 0 ]
