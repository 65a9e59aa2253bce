#!/usr/bin/env bash
# packaging/check-packages.sh WORK: makes every package (make-packages.sh, into WORK/dist)
# and installs each as a user would, then runs a host from it against orv-sim on loopback:
#   .deb      unpacked into a scratch root (dpkg -x): its tools run from there; a C and a
#             C++ host are built against it (find_package) from the examples it installs
#   tarball   unpacked into a folder: its orvctl connects and sends a request
#   zip       unpacked (both sizes): the files a Windows host needs are there, stripped;
#             under wine the 64-bit orvctl.exe connects from the folder
#   wheel     installed with pip, offline, into a fresh venv: a Python host connects,
#             requests, takes events and switches to UDP with the library the wheel carries
#   NuGet     unpacked: a C# host compiled against lib/net45/OrvClient.dll runs under mono
#             with the package's linux-x64 native library, and switches to UDP
# The trees come from the ORV_PACKAGE_*_BUILD folders when set (make-packages.sh); wine
# uses WINEPREFIX when set, else a prefix of its own in WORK.
set -uo pipefail
if [ $# -ne 1 ]; then echo "usage: $0 WORK" >&2; exit 2; fi
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
work=$(cd "$1" && pwd)
dist=$work/dist
say() { echo "check-packages: $*"; }
export ORV_PACKAGE_BUILD_ROOT=${ORV_PACKAGE_BUILD_ROOT:-$work/trees}
rm -rf "$dist"
bash "$root/packaging/make-packages.sh" "$dist" || { say "making the packages failed" >&2; exit 1; }
version=$(sed -n 's/^#define ORVCLIENT_VERSION_STRING "\(.*\)"/\1/p' "$root/include/orvclient/orvclient.h")
linux_build=${ORV_PACKAGE_LINUX_BUILD:-$ORV_PACKAGE_BUILD_ROOT/linux}
sim=$linux_build/tools/orv-sim/orv-sim
with_sim() { python3 "$root/examples/run_with_sim.py" "$sim" "$@"; }  # [SIM_ARGS] -- COMMAND...
export ORVCLIENT_CONSOLE=stderr

failed=()
check() {  # check NAME FUNCTION
  say "--- $1"
  if "$2"; then say "$1: ok"; else say "$1: FAILED"; failed+=("$1"); fi
}

has_files() {  # has_files FOLDER FILE...
  local folder=$1 missing=0
  shift
  for f in "$@"; do
    [ -e "$folder/$f" ] || { say "missing in $(basename "$folder"): $f" >&2; missing=1; }
  done
  return $missing
}

stripped() {  # stripped FILE: no debug sections, a debug link, the .debug file beside
  local objdump=${OBJDUMP:-objdump}
  if "$objdump" -h "$1" | grep -q '\.debug_info'; then say "$1 still carries debug sections" >&2; return 1; fi
  "$objdump" -h "$1" | grep -q '\.gnu_debuglink' || { say "$1 names no debug file" >&2; return 1; }
  [ -f "$1.debug" ] || { say "no $1.debug beside it" >&2; return 1; }
}

deb() {
  local package scratch=$work/deb-root libdir
  package=$(ls "$dist"/orvclient_"$version"_*.deb) || return 1
  rm -rf "$scratch"
  dpkg -x "$package" "$scratch" || return 1
  say "$(basename "$package"): Depends: $(dpkg-deb -f "$package" Depends)"
  libdir=$(dirname "$(find "$scratch/usr/lib" -name "liborvclient.so.$version" | head -n 1)")
  has_files "$scratch/usr" include/orvclient/orvclient.h include/orvclient/orvclient.hpp bin/orvctl bin/orv-sim \
    bin/radio-sim share/man/man1/orvctl.1 share/man/man1/orv-sim.1 share/man/man1/radio-sim.1 \
    share/doc/orvclient/guide.md share/doc/orvclient/windows.md share/doc/orvclient/examples/cpp/hello_host.cpp \
    share/orvclient/wireshark/orvclient.lua share/orvclient/dotnet/OrvClient.dll || return 1
  [ -f "$libdir/cmake/orvclient/orvclientConfig.cmake" ] || { say "no CMake package" >&2; return 1; }
  for tool in orvctl orv-sim radio-sim; do stripped "$scratch/usr/bin/$tool" || return 1; done
  stripped "$libdir/liborvclient.so.$version" || return 1
  # The tools find the library through their run path, nothing to set.
  "$scratch/usr/bin/orvctl" --version || return 1
  with_sim -- "$scratch/usr/bin/orvctl" connect tcp 127.0.0.1 {tcp} , request 7 3 2 68656c6c6f || return 1
  local host=$work/deb-host
  rm -rf "$host"
  cmake -S "$root/packaging/host" -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$scratch/usr" \
    -DORV_EXAMPLES="$scratch/usr/share/doc/orvclient/examples" >/dev/null &&
    cmake --build "$host" >/dev/null || return 1
  with_sim --event-rate 20 -- "$host/hello_host" 127.0.0.1 {tcp} &&
    with_sim -- "$host/hello_host_cpp" 127.0.0.1 {tcp} {udp}
}

tarball() {
  local folder=$work/tarball
  rm -rf "$folder" && mkdir -p "$folder"
  tar -xzf "$dist/orvclient-$version-linux-$(uname -m).tar.gz" -C "$folder" || return 1
  local top
  top=$(echo "$folder"/*)
  has_files "$top" bin/orvctl include/orvclient/orvclient.hpp share/man/man1/orvctl.1 || return 1
  with_sim -- "$top/bin/orvctl" connect tcp 127.0.0.1 {tcp} , request 7 3 2 68656c6c6f
}

zips() {
  local size folder top status=0
  for size in win64 win32; do
    folder=$work/zip-$size
    rm -rf "$folder" && mkdir -p "$folder"
    python3 -m zipfile -e "$dist/orvclient-$version-$size.zip" "$folder" || return 1
    top=$folder/orvclient-$version-$size
    has_files "$top" bin/orvclient.dll bin/orvclient.dll.debug bin/orvctl.exe bin/orv-sim.exe bin/radio-sim.exe \
      lib/orvclient.lib lib/liborvclient.dll.a lib/orvclient.def include/orvclient/orvclient.h \
      include/orvclient/orvclient.hpp lib/cmake/orvclient/orvclientConfig.cmake share/doc/orvclient/guide.md \
      share/doc/orvclient/windows.md share/doc/orvclient/examples/csharp/HelloHost.cs share/man/man1/orvctl.1 \
      share/orvclient/wireshark/orvclient.lua || status=1
  done
  [ $status -eq 0 ] || return 1
  top=$work/zip-win64/orvclient-$version-win64
  OBJDUMP=x86_64-w64-mingw32-objdump stripped "$top/bin/orvclient.dll" || return 1
  if ! command -v wine >/dev/null; then say "no wine: the 64-bit orvctl.exe is not run"; return 0; fi
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEPREFIX=${WINEPREFIX:-$work/wineprefix}
  unset DISPLAY
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 </dev/null
  # orvctl.exe finds orvclient.dll beside it in the unpacked folder.
  with_sim -- wine "$top/bin/orvctl.exe" connect tcp 127.0.0.1 {tcp} , request 7 3 2 68656c6c6f
  local r=$?
  wineserver -k >/dev/null 2>&1 || true
  return $r
}

wheel() {
  local venv=$work/venv tag
  for tag in win_amd64 win32; do
    [ -f "$dist/orvclient-$version-py3-none-$tag.whl" ] || { say "no $tag wheel" >&2; return 1; }
  done
  rm -rf "$venv"
  python3 -m venv "$venv" || return 1
  PIP_NO_INDEX=1 "$venv/bin/python" -m pip install -q --no-index --disable-pip-version-check \
    "$dist/orvclient-$version-py3-none-linux_$(uname -m).whl" || return 1
  (cd "$work" && unset ORVCLIENT_LIBRARY PYTHONPATH && with_sim --event-rate 20 -- "$venv/bin/python" \
    "$root/examples/python/hello_package.py" 127.0.0.1 {tcp} {udp}) > "$work/wheel-host.out" || return 1
  cat "$work/wheel-host.out"
  grep -q "from $venv/" "$work/wheel-host.out" || { say "the host did not load the wheel's library" >&2; return 1; }
}

nuget() {
  local folder=$work/nuget app=$work/nuget-app
  rm -rf "$folder" "$app" && mkdir -p "$folder" "$app"
  python3 -m zipfile -e "$dist/OrvClient.$version.nupkg" "$folder" || return 1
  has_files "$folder" OrvClient.nuspec '[Content_Types].xml' lib/net45/OrvClient.dll \
    runtimes/win-x64/native/orvclient.dll runtimes/win-x86/native/orvclient.dll \
    runtimes/linux-x64/native/liborvclient.so || return 1
  command -v mcs >/dev/null && command -v mono >/dev/null || { say "no mcs or mono: the C# host is not run"; return 0; }
  cp "$folder/lib/net45/OrvClient.dll" "$folder/runtimes/linux-x64/native/liborvclient.so" "$app"/
  mcs -nologo -r:"$app/OrvClient.dll" -out:"$app/HelloConnection.exe" "$root/examples/csharp/HelloConnection.cs" ||
    return 1
  LD_LIBRARY_PATH=$app with_sim --event-rate 20 -- mono "$app/HelloConnection.exe" 127.0.0.1 {tcp} {udp}
}

check deb deb
check tarball tarball
check zip zips
check wheel wheel
check nuget nuget
if [ ${#failed[@]} -gt 0 ]; then say "failed: ${failed[*]}"; exit 1; fi
say "every package installs and runs a host"
