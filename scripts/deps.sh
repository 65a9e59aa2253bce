#!/usr/bin/env bash
# scripts/deps.sh [demo|bench|test]: installs what that command needs on a fresh Debian
# machine (as root); quiet and quick when everything is already there.
#   demo, bench  the native build: compilers, CMake, googletest, Google Benchmark
#   test         also clang (fuzzers, the MSVC-style host), lld and llvm's dlltool,
#                mingw-w64 for 64-bit and 32-bit Windows, wine with its 32-bit half, and the
#                independent peers of the tests (pyserial, pytest, tshark, mono), and mypy
#                and venv for the Python package's checks, dpkg-dev for the .deb's Depends
set -euo pipefail
what=${1:-test}

native=(cmake ninja-build g++ googletest libgtest-dev libbenchmark-dev procps pkg-config)
case "$what" in
  demo|bench) wanted=("${native[@]}") ;;
  test) wanted=("${native[@]}" clang libclang-rt-14-dev lld llvm g++-mingw-w64-x86-64-posix
                g++-mingw-w64-i686-posix wine wine64
                python3 python3-serial python3-pytest tshark mono-mcs mono-runtime
                python3-mypy python3-venv dpkg-dev) ;;
  *) echo "usage: $0 [demo|bench|test]" >&2; exit 2 ;;
esac

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }
need=()
for pkg in "${wanted[@]}"; do
  have_pkg "$pkg" || need+=("$pkg")
done
# 32-bit Windows programs run only with wine's 32-bit loader, from the i386 architecture.
need_wine32=0
if [ "$what" = test ] && ! have_pkg wine32:i386; then need_wine32=1; fi
[ ${#need[@]} -gt 0 ] || [ $need_wine32 -eq 1 ] || exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "deps: not root; install these packages first: ${need[*]}$([ $need_wine32 -eq 1 ] && echo ' wine32:i386')" >&2
  [ ${#need[@]} -eq 0 ] && exit 0  # without wine32 the 32-bit leg builds and checks only
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if [ ${#need[@]} -gt 0 ]; then
  echo "deps: installing ${need[*]}"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
if [ $need_wine32 -eq 1 ]; then
  echo "deps: installing wine32:i386"
  if { dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386; } &&
     apt-get update -qq && apt-get install -y -qq --no-install-recommends wine32:i386 >/dev/null; then
    :
  else
    echo "deps: wine32 did not install; the 32-bit Windows leg will build and check without running" >&2
  fi
fi
