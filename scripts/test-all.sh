#!/usr/bin/env bash
# Every test of the project: the whole suite in a normal build, in a Release build, under
# ASan+UBSan and under TSan, the fuzzers for a bounded time, and the Windows builds: 64-bit
# with its suite under wine, 64-bit Release as shipped (package, exports, its suite, the C hosts) and
# 32-bit (exports, package, its suite under 32-bit wine). Warnings are errors in every leg.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh test || exit 1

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
  # shellcheck disable=SC2086  # SUITE_CTEST_ARGS holds several words
  (cd "$dir" && ctest --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" --timeout 600 ${SUITE_CTEST_ARGS:-})
}

release() {  # the suite, less the allocation-failure runs: the normal leg has them
  SUITE_CTEST_ARGS="-LE alloc" suite "$@"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

normal() {  # the house's own checks, then the suite
  bash scripts/check-layering.sh && suite "$@"
}

strict=-DORV_WARNINGS_AS_ERRORS=ON
leg normal normal "$out/normal" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BUILD_BENCH=ON $strict
# Release is what users build by default (-O3): the tree and the suite (all but the slow
# allocation-failure runs), which runs in well under a minute; the optimiser's own warnings
# show only here.
leg release release "$out/release" -DCMAKE_BUILD_TYPE=Release $strict
leg asan suite "$out/asan" -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZER=asan $strict
leg tsan suite "$out/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_SANITIZER=tsan $strict
[ -f scripts/fuzz-leg.sh ] && leg fuzz bash scripts/fuzz-leg.sh "$out/fuzz"
[ -f scripts/wine-leg.sh ] && leg wine bash scripts/wine-leg.sh "$out/mingw" "$out/normal"
[ -f scripts/wine-leg.sh ] && leg wine-release env ORV_WINE_BUILD_TYPE=Release \
  bash scripts/wine-leg.sh "$out/mingw-release" "$out/normal"
[ -f scripts/wine-leg.sh ] && leg wine32 bash scripts/wine-leg.sh "$out/mingw-i686" "$out/normal" i686
# Every package made from the Release trees above and installed as a user would (packaging/).
leg packages env ORV_PACKAGE_LINUX_BUILD="$out/release" ORV_PACKAGE_WIN64_BUILD="$out/mingw-release" \
  ORV_PACKAGE_WIN32_BUILD="$out/mingw-i686" WINEPREFIX="$out/mingw-release/wineprefix" bash packaging/check-packages.sh "$out/packages"

echo
if [ $failed -gt 0 ]; then echo "failed legs: ${failed_legs[*]}"; fi
echo "legs: $passed passed, $failed failed"
[ $failed -eq 0 ]
