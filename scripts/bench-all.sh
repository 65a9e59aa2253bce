#!/usr/bin/env bash
# Builds the benchmarks and runs every one of them in one go, so that the figures and
# their baselines come from the same run on the same machine. Not part of the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh bench
out=${ORV_BUILD_ROOT:-$root/build}
bash scripts/build.sh "$out/normal" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BUILD_BENCH=ON
b=$out/normal/bench
for bench in platform/bench_platform_pingpong routing/bench_routing_queue link/bench_link_roundtrip \
             orvfi/bench_orvfi_request client/bench_client radio/bench_radio; do
  echo "=== $bench"
  "$b/$bench"
  echo
done
