#!/usr/bin/env bash
# scripts/wine-leg.sh MINGW_BUILD_DIR LINUX_BUILD_DIR
# Cross-builds the tree for 64-bit Windows with mingw-w64 and runs its tests with ctest
# under wine. One wine prefix lives inside the build folder and one persistent wineserver
# serves the whole run. Tests that need the instrument simulator get the Linux-built one
# (from LINUX_BUILD_DIR) through ORV_SIM_PATH and talk to it on 127.0.0.1; the radio tests
# get the Linux radio-sim likewise through ORV_RADIO_SIM_PATH.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 MINGW_BUILD_DIR LINUX_BUILD_DIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
linux=$2
if [ -n "$linux" ] && [ -d "$linux" ]; then linux=$(cd "$linux" && pwd); fi

for tool in x86_64-w64-mingw32-g++-posix wine wineserver wineboot; do
  command -v "$tool" >/dev/null || { echo "wine-leg: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

export WINEPREFIX="$out/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko install dialogs: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

mkdir -p "$WINEPREFIX"
wineserver -k >/dev/null 2>&1 || true   # a server left over from an aborted run of this prefix
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "wine-leg: creating the wine prefix"
  wineboot -i >/dev/null 2>&1 </dev/null
else
  # Start wine's own services now, with our output closed: started by the first test
  # instead, they would hold ctest's output pipe open until the server ends.
  wineboot >/dev/null 2>&1 </dev/null
fi

if [ -n "$linux" ] && [ -x "$linux/tools/orv-sim/orv-sim" ]; then
  # Its Windows name; the Windows ChildProcess runs such a host program through a bridge.
  ORV_SIM_PATH=$(winepath -w "$(cd "$linux/tools/orv-sim" && pwd)/orv-sim" 2>/dev/null)
  export ORV_SIM_PATH
  echo "wine-leg: tests that need the simulator use $ORV_SIM_PATH"
else
  echo "wine-leg: no Linux orv-sim under '$linux'; tests that need it will skip"
fi

if [ -n "$linux" ] && [ -x "$linux/tools/radio-sim/radio-sim" ]; then
  # The radio tests open it as the port rfc2217://127.0.0.1:PORT, through the same bridge.
  ORV_RADIO_SIM_PATH=$(winepath -w "$(cd "$linux/tools/radio-sim" && pwd)/radio-sim" 2>/dev/null)
  export ORV_RADIO_SIM_PATH
  echo "wine-leg: tests that need the radio simulator use $ORV_RADIO_SIM_PATH"
else
  echo "wine-leg: no Linux radio-sim under '$linux'; tests that need it will skip"
fi

bash "$root/scripts/build.sh" "$out" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BUILD_BENCH=OFF -DORV_BUILD_FUZZ=OFF

dll="$out/src/client/orvclient.dll"
[ -f "$dll" ] || dll=$(find "$out" -name orvclient.dll -not -path "*/wineprefix/*" | head -n 1)
if [ -n "$dll" ]; then
  bash "$root/scripts/check-dll-exports.sh" "$dll"
else
  echo "wine-leg: no orvclient.dll built yet; export check skipped"
fi

# The C host loads the DLL by name and completes a request against the Linux simulator.
host_check() {
  local host sim simout simpid port status
  host=$(find "$out" -name dll-host.exe -not -path "*/wineprefix/*" | head -n 1)
  sim="$linux/tools/orv-sim/orv-sim"
  if [ -z "$dll" ] || [ -z "$host" ] || [ ! -x "$sim" ]; then
    echo "wine-leg: no DLL, C host or Linux simulator yet; host check skipped"
    return 0
  fi
  simout="$out/dll-host-sim.out"
  "$sim" --port 0 </dev/null >"$simout" 2>&1 &
  simpid=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$simout" | head -n 1)
    [ -n "$port" ] && break
    sleep 0.1
  done
  status=1
  if [ -n "$port" ]; then
    wine "$host" "$(winepath -w "$dll")" 127.0.0.1 "$port" && status=0
  else
    echo "wine-leg: the simulator did not start" >&2
  fi
  kill "$simpid" 2>/dev/null || true
  wait "$simpid" 2>/dev/null || true
  return $status
}

cd "$out"
ctest_status=0
ctest --output-on-failure -j "$(nproc)" --timeout 300 || ctest_status=$?
host_status=0
host_check || host_status=$?
[ $ctest_status -eq 0 ] && [ $host_status -eq 0 ]
