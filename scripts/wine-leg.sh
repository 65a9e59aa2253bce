#!/usr/bin/env bash
# scripts/wine-leg.sh MINGW_BUILD_DIR LINUX_BUILD_DIR [x86_64|i686]
# Cross-builds the tree for Windows (64-bit by default, 32-bit with i686) with mingw-w64
# and the default options, and then:
#   - checks the DLL's exports,
#   - installs the package and checks what it holds, builds a mingw host against it with
#     find_package and an MSVC-style host against its orvclient.lib (clang and lld-link),
#   - runs the test suite with ctest under wine (unless ORV_WINE_SUITE=0), and the C hosts
#     against the simulator.
# One wine prefix lives inside the build folder and one persistent wineserver serves the
# whole run. Tests that need the instrument simulator get the Linux-built one (from
# LINUX_BUILD_DIR) through ORV_SIM_PATH and talk to it on 127.0.0.1, and the radio tests
# the Linux radio-sim likewise through ORV_RADIO_SIM_PATH. Where this wine
# cannot run 32-bit programs (no wine32), the i686 leg builds and checks but runs nothing.
# ORV_WINE_BUILD_TYPE is the build type (default RelWithDebInfo).
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 MINGW_BUILD_DIR LINUX_BUILD_DIR [x86_64|i686]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
linux=$2
if [ -n "$linux" ] && [ -d "$linux" ]; then linux=$(cd "$linux" && pwd); fi
arch=${3:-x86_64}
case "$arch" in
  x86_64) toolchain=toolchain-mingw-w64.cmake; format=pei-x86-64; winearch=win64 ;;
  i686)   toolchain=toolchain-mingw-w64-i686.cmake; format=pei-i386; winearch=win32 ;;
  *) echo "wine-leg: unknown architecture $arch" >&2; exit 2 ;;
esac
say() { echo "wine-leg ($arch): $*"; }

for tool in "$arch-w64-mingw32-g++-posix" wine wineserver wineboot; do
  command -v "$tool" >/dev/null || { say "$tool is missing (scripts/deps.sh test installs it)" >&2; exit 1; }
done
# Debian's wine runs 32-bit programs only with its wine32 loader installed.
can_run=1
if [ "$arch" = i686 ] && [ -x /usr/lib/wine/wine64 ] && [ ! -x /usr/lib/wine/wine ]; then
  can_run=0
fi

bash "$root/scripts/build.sh" "$out" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" \
  -DCMAKE_BUILD_TYPE="${ORV_WINE_BUILD_TYPE:-RelWithDebInfo}" -DORV_WARNINGS_AS_ERRORS=ON

dll="$out/src/client/orvclient.dll"
bash "$root/scripts/check-dll-exports.sh" "$dll" "$format"

# The installed package, as a user receives it.
package="$out/package"
rm -rf "$package"
cmake --install "$out" --prefix "$package" >/dev/null
package_check() {
  local missing=0 file version
  for file in bin/orvclient.dll bin/orvclient.dll.debug bin/orvctl.exe bin/orv-sim.exe bin/radio-sim.exe \
              lib/orvclient.lib lib/liborvclient.dll.a lib/orvclient.def include/orvclient/orvclient.h \
              lib/cmake/orvclient/orvclientConfig.cmake lib/cmake/orvclient/orvclientConfigVersion.cmake \
              lib/pkgconfig/orvclient.pc share/doc/orvclient/README.md share/doc/orvclient/LICENSE \
              share/doc/orvclient/CHANGELOG.md; do
    [ -f "$package/$file" ] || { say "not in the package: $file" >&2; missing=1; }
  done
  [ $missing -eq 0 ] || return 1
  local objdump
  objdump=$(command -v x86_64-w64-mingw32-objdump || command -v "$arch-w64-mingw32-objdump")
  if "$objdump" -h "$package/bin/orvclient.dll" | grep -q '\.debug_'; then
    say "the packaged DLL still carries debug sections" >&2; return 1
  fi
  "$objdump" -h "$package/bin/orvclient.dll" | grep -q '\.gnu_debuglink' ||
    { say "the packaged DLL does not name its debug file" >&2; return 1; }
  version=$(sed -n 's/^#define ORVCLIENT_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\).*/\2/p' \
            "$package/include/orvclient/orvclient.h" | paste -sd.)
  strings -el "$package/bin/orvclient.dll" | grep -qx "$version" ||
    { say "the DLL's version resource does not say $version" >&2; return 1; }
  grep -q "^Version: $version\$" "$package/lib/pkgconfig/orvclient.pc" ||
    { say "pkg-config does not say $version" >&2; return 1; }
  say "package complete: stripped DLL with debug file and version $version, both import libraries"
}
package_check

# A mingw host project finds the package with find_package and links liborvclient.dll.a
# (orvclient_DIR: the toolchain file confines other searches to the mingw root).
consumer="$out/package-consumer"
rm -rf "$consumer"
cmake -S "$root/tests/integration/consumer" -B "$consumer" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" \
  -Dorvclient_DIR="$package/lib/cmake/orvclient" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$consumer" >/dev/null
cp "$package/bin/orvclient.dll" "$consumer/"
# An MSVC-style host links orvclient.lib.
bash "$root/tests/msvc-host/build.sh" "$package" "$out/msvc-host" "$arch"

if [ $can_run -eq 0 ]; then
  say "this wine runs no 32-bit programs (wine32 is not installed): built and checked, nothing run"
  exit 0
fi

export WINEPREFIX="$out/wineprefix"
export WINEARCH=$winearch
export WINEDEBUG=-all
# No Mono or Gecko install dialogs: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

mkdir -p "$WINEPREFIX"
wineserver -k >/dev/null 2>&1 || true   # a server left over from an aborted run of this prefix
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "creating the wine prefix"
  wineboot -i >/dev/null 2>&1 </dev/null
else
  # Start wine's own services now, with our output closed: started by the first test
  # instead, they would hold ctest's output pipe open until the server ends.
  wineboot >/dev/null 2>&1 </dev/null
fi

sim="$linux/tools/orv-sim/orv-sim"
if [ -n "$linux" ] && [ -x "$sim" ]; then
  # Its Windows name; the Windows ChildProcess runs such a host program through a bridge.
  ORV_SIM_PATH=$(winepath -w "$(cd "$linux/tools/orv-sim" && pwd)/orv-sim" 2>/dev/null)
  export ORV_SIM_PATH
  say "tests that need the simulator use $ORV_SIM_PATH"
else
  say "no Linux orv-sim under '$linux'; tests that need it will skip"
fi
if [ -n "$linux" ] && [ -x "$linux/tools/radio-sim/radio-sim" ]; then
  # The radio tests open it as the port rfc2217://127.0.0.1:PORT, through the same bridge.
  ORV_RADIO_SIM_PATH=$(winepath -w "$(cd "$linux/tools/radio-sim" && pwd)/radio-sim" 2>/dev/null)
  export ORV_RADIO_SIM_PATH
  say "tests that need the radio simulator use $ORV_RADIO_SIM_PATH"
else
  say "no Linux radio-sim under '$linux'; tests that need it will skip"
fi

# against_sim NAME PROGRAM [ARGS...]: runs a Windows host with the address and port of a
# fresh Linux simulator as its last two arguments.
against_sim() {
  local name=$1 simout simpid port status=1
  shift
  if [ ! -x "$sim" ]; then
    say "no Linux simulator; $name skipped"
    return 0
  fi
  simout="$out/$name-sim.out"
  "$sim" --port 0 </dev/null >"$simout" 2>&1 &
  simpid=$!
  port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$simout" | head -n 1)
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -n "$port" ]; then
    wine "$@" 127.0.0.1 "$port" && status=0
  else
    say "the simulator did not start" >&2
  fi
  kill "$simpid" 2>/dev/null || true
  wait "$simpid" 2>/dev/null || true
  return $status
}

status=0
cd "$out"
if [ "${ORV_WINE_SUITE:-1}" != 0 ]; then
  ctest --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" --timeout 300 || status=1
fi
wine "$consumer/consumer.exe" || { say "the find_package host failed" >&2; status=1; }
# The C host that loads the DLL by name (LoadLibraryW, GetProcAddress) ...
against_sim dll-host "$out/tools/dll-host/dll-host.exe" "$(winepath -w "$dll")" || status=1
# ... and the MSVC-style one that links it through orvclient.lib.
against_sim msvc-host "$out/msvc-host/msvc-host.exe" || status=1
exit $status
