#!/usr/bin/env bash
# Builds every libFuzzer target (executables named fuzz_*) with clang, ASan and UBSan, and
# runs each for a bounded time over a copy of its seed corpus. Any crash, leak, time-out
# or sanitizer report fails the leg.
#
#   scripts/fuzz-leg.sh BUILD_DIR
#
# Seeds of target fuzz_x are the files in fuzz/*/corpus/fuzz_x/. Environment:
#   ORV_FUZZ_SECONDS  run time per target (default 10)
#   ORV_FUZZ_JOBS     targets run at the same time (default: number of CPUs)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build/fuzz}
seconds=${ORV_FUZZ_SECONDS:-10}
jobs=${ORV_FUZZ_JOBS:-$(nproc)}

for tool in clang clang++ cmake ninja; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool not found (run scripts/deps.sh)" >&2; exit 1; }
done

# Libraries get coverage instrumentation and the sanitizers; the fuzz targets add the
# libFuzzer driver themselves (-fsanitize=fuzzer).
mkdir -p "$dir"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$root" -B "$dir" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DORV_BUILD_FUZZ=ON -DORV_BUILD_TESTS=OFF -DORV_BUILD_TOOLS=OFF -DORV_BUILD_BENCH=OFF -DORV_WARNINGS_AS_ERRORS=ON \
  >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; echo "fuzz: configure failed" >&2; exit 1; }

# Build only the fuzz targets (and what they link), so that the leg does not depend on
# parts of the tree no fuzzer uses.
mapfile -t targets < <(cmake --build "$dir" --target help 2>/dev/null | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\):.*/\1/p' | sort -u)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz_* targets configured" >&2
  exit 1
fi
echo "fuzz: building ${targets[*]}"
cmake --build "$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}" || { echo "fuzz: build failed" >&2; exit 1; }

work="$dir/fuzz-run"
rm -rf "$work"
mkdir -p "$work"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {  # run_one EXECUTABLE
  local exe=$1 name
  name=$(basename "$exe")
  local corpus="$work/$name/corpus"
  mkdir -p "$corpus" "$work/$name/artifacts"
  local seeds
  for seeds in "$root"/fuzz/*/corpus/"$name"; do
    [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  done
  "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
         -artifact_prefix="$work/$name/artifacts/" "$corpus" >"$work/$name/log" 2>&1
  local rc=$?
  if [ $rc -ne 0 ] || grep -q -e 'ERROR: AddressSanitizer' -e 'ERROR: LeakSanitizer' -e 'runtime error:' "$work/$name/log"; then
    echo "fuzz: $name FAILED (exit $rc); log $work/$name/log"
    tail -n 60 "$work/$name/log"
    return 1
  fi
  echo "fuzz: $name ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | grep -o '[0-9]*$' || echo '?') runs)"
}

mapfile -t exes < <(find "$dir" -path '*/CMakeFiles' -prune -o -type f -perm -u+x -name 'fuzz_*' -print | sort)
failed=0
pids=()
for exe in "${exes[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
  run_one "$exe" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done

echo "fuzz: ${#exes[@]} targets, $([ $failed -eq 0 ] && echo 'nothing found' || echo 'FAILURES')"
[ $failed -eq 0 ]
