#!/usr/bin/env bash
# Builds the benchmarks and runs every one of them, each pinned to one CPU (taskset) and
# unpinned, and bench_client's 8-thread figures once more on 4 CPUs, so that the figures and
# their baselines come from the same run on the same machine. Ends with one table: figure, library, baseline from the same run, ratio
# (library / baseline). Not part of the tests.
#
#   scripts/bench-all.sh [--quick] [--pin CPU] [--no-pin | --pin-only]
#
# --quick runs every benchmark briefly (a smoke run: the figures are rough). The CPU to
# pin to defaults to the last one. ORV_BUILD_ROOT chooses the build folder (default
# build/ in the tree), ORV_JOBS the build's parallelism (default 6).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

quick=0
cpu=$(( $(nproc) - 1 ))
modes="pinned unpinned"
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --pin) cpu=$2; shift ;;
    --no-pin) modes="unpinned" ;;
    --pin-only) modes="pinned" ;;
    *) echo "usage: $0 [--quick] [--pin CPU] [--no-pin | --pin-only]" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/deps.sh bench
out=${ORV_BUILD_ROOT:-$root/build}/normal
if [ ! -f "$out/build.ninja" ]; then
  cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$out" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-${ORV_JOBS:-6}}"
b=$out/bench

results=$(mktemp)
log=$(mktemp)
trap 'rm -f "$results" "$log"' EXIT

# Google Benchmark binaries: their CSV rows become figure lines. Arguments: the CSV on
# standard input; a baseline row name and the rows it is the baseline of, as
# "figure name=row,baseline row" pairs; rows not named there get no baseline.
gbench_figures() {
  awk -F, -v pairs="$1" '
    BEGIN { n = split(pairs, p, ";"); for (i = 1; i <= n; ++i) { split(p[i], q, "="); split(q[2], r, ","); name[i] = q[1]; lib[i] = r[1]; base[i] = r[2] } }
    /^"BM_/ { gsub(/"/, "", $1); t[$1] = $3; u[$1] = $5; seen[$1] = 1; order[++m] = $1 }
    END {
      for (i = 1; i <= n; ++i) if (lib[i] in t && base[i] in t) { printf "figure\t%s\t%s\t%s\t%s\n", name[i], t[lib[i]], t[base[i]], u[lib[i]]; used[lib[i]] = used[base[i]] = 1 }
      for (j = 1; j <= m; ++j) if (!(order[j] in used)) printf "figure\t%s\t%s\t-\t%s\n", order[j], t[order[j]], u[order[j]]
    }'
}

run() {  # mode name command...
  local mode=$1 name=$2; shift 2
  local prefix=()
  [ "$mode" = pinned ] && prefix=(taskset -c "$cpu")
  [ "$mode" = 4cpus ] && prefix=(taskset -c "$four")
  echo "=== $name ($mode${prefix:+ to CPU $cpu})"
  # The library's console lines ("%08d ...") are left out of the listing.
  if ! "${prefix[@]}" "$@" >"$log" 2>&1; then
    echo "    $name failed:"; grep -v '^[0-9]\{8\} ' "$log" | tail -5
  fi
  grep -v '^[0-9]\{8\} ' "$log" | grep -v '^figure' | sed 's/^/    /' || true
  if grep -q '^"BM_' "$log"; then
    case $name in
      bench_link_roundtrip) gbench_figures "monitored link round trip, 40-byte packet vs raw 44-byte frame=BM_LinkRoundTrip/40/real_time,BM_RawFrame_OneSend/real_time" <"$log" ;;
      *) gbench_figures "" <"$log" ;;
    esac
  else
    grep '^figure' "$log" || true
  fi | sed "s/^figure/$mode/" | tee -a "$results" | sed 's/^/    /'
  echo
}

if [ $quick -eq 1 ]; then
  q=(--quick)
  gb=(--benchmark_format=csv --benchmark_min_time=0.05)
  radio_filter=(--benchmark_filter='BM_RadioComPortEcho4KiB|BM_RadioManagerOpen/230400')
else
  q=()
  gb=(--benchmark_format=csv)
  radio_filter=()
fi

for mode in $modes; do
  run "$mode" bench_platform_pingpong "$b/platform/bench_platform_pingpong" "${q[@]}"
  run "$mode" bench_routing_queue "$b/routing/bench_routing_queue" "${q[@]}"
  run "$mode" bench_link_roundtrip "$b/link/bench_link_roundtrip" "${gb[@]}"
  [ -x "$b/orvfi/bench_orvfi_request" ] && run "$mode" bench_orvfi_request "$b/orvfi/bench_orvfi_request" "${q[@]}"
  sim=()
  [ -x "$out/tools/orv-sim/orv-sim" ] && sim=(--sim "$out/tools/orv-sim/orv-sim")
  run "$mode" bench_client "$b/client/bench_client" "${q[@]}" "${sim[@]}"
  [ -x "$b/radio/bench_radio" ] && run "$mode" bench_radio "$b/radio/bench_radio" "${gb[@]}" "${radio_filter[@]}"
done

# 8 host threads on one connection against the raw client's 8 outstanding requests, on 4
# CPUs (the four up to the pinned one), where the threads can run side by side.
first=$(( cpu >= 3 ? cpu - 3 : 0 ))
four=$first-$(( first + 3 ))
[ "$(nproc)" -ge 4 ] && run 4cpus bench_client "$b/client/bench_client" "${q[@]}" --only threads

echo "=== all figures (ratio = library / baseline; pinned = taskset -c $cpu, 4cpus = taskset -c $four)"
awk -F'\t' '
  { mode[NR] = $1; name[NR] = $2; lib[NR] = $3; base[NR] = $4; unit[NR] = $5; if (length($2) > w) w = length($2) }
  END {
    printf "%-8s  %-*s  %12s  %12s  %8s  %s\n", "mode", w, "figure", "library", "baseline", "ratio", "unit"
    for (i = 1; i <= NR; ++i) {
      ratio = (base[i] != "-" && base[i] + 0 != 0) ? sprintf("%.2f", lib[i] / base[i]) : "-"
      printf "%-8s  %-*s  %12.1f  %12s  %8s  %s\n", mode[i], w, name[i], lib[i], base[i] == "-" ? "-" : sprintf("%.1f", base[i]), ratio, unit[i]
    }
  }' "$results"
