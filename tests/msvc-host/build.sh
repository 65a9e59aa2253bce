#!/usr/bin/env bash
# tests/msvc-host/build.sh PACKAGE_PREFIX OUT_DIR x86_64|i686
# Builds msvc-host.exe against an installed Windows package (its header and orvclient.lib)
# with clang for the MSVC target and lld-link, and puts the package's orvclient.dll beside
# it. kernel32's import library is made here from the four functions the host uses.
set -euo pipefail
prefix=${1:?usage: $0 PACKAGE_PREFIX OUT_DIR x86_64|i686}
out=${2:?usage: $0 PACKAGE_PREFIX OUT_DIR x86_64|i686}
arch=${3:-x86_64}
here=$(cd "$(dirname "$0")" && pwd)
case "$arch" in
  x86_64) target=x86_64-pc-windows-msvc; machine=i386:x86-64; lldmachine=x64
          kernel32="GetStdHandle WriteFile GetCommandLineA ExitProcess" ;;
  i686)   target=i686-pc-windows-msvc; machine=i386; lldmachine=x86
          kernel32="GetStdHandle@4 WriteFile@20 GetCommandLineA@0 ExitProcess@4" ;;
  *) echo "msvc-host: unknown architecture $arch" >&2; exit 2 ;;
esac
dlltool=$(command -v llvm-dlltool || command -v llvm-dlltool-14 || true)
for tool in clang lld-link "$dlltool"; do
  [ -n "$tool" ] && command -v "$tool" >/dev/null || { echo "msvc-host: clang, lld-link and llvm-dlltool are needed (scripts/deps.sh test)" >&2; exit 1; }
done
mkdir -p "$out"
{ echo "LIBRARY kernel32.dll"; echo "EXPORTS"; for f in $kernel32; do echo "    $f"; done; } >"$out/kernel32.def"
"$dlltool" -m "$machine" -k -d "$out/kernel32.def" -l "$out/kernel32.lib"
clang --target="$target" -ffreestanding -fno-stack-protector -fno-builtin -O2 -std=c11 -Wall -Wextra -Werror \
  -I "$prefix/include" -c "$here/msvc_host.c" -o "$out/msvc_host.obj"
lld-link /nologo /machine:"$lldmachine" /subsystem:console /entry:hostMain /nodefaultlib \
  /out:"$out/msvc-host.exe" "$out/msvc_host.obj" "$prefix/lib/orvclient.lib" "$out/kernel32.lib"
cp "$prefix/bin/orvclient.dll" "$out/"
echo "msvc-host: built $out/msvc-host.exe ($target, lld-link, orvclient.lib)"
