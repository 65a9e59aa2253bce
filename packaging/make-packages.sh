#!/usr/bin/env bash
# packaging/make-packages.sh [OUT]: every package of a release, into OUT (default build/dist/):
#   orvclient-VERSION-win64.zip, orvclient-VERSION-win32.zip   the Windows packages (DLL,
#       orvclient.lib, liborvclient.dll.a, orvclient.def, headers, tools, docs, .NET assembly)
#   orvclient_VERSION_amd64.deb, orvclient-VERSION-linux-x86_64.tar.gz   the Linux packages
#   orvclient-VERSION-py3-none-{linux_x86_64,win_amd64,win32}.whl   Python wheels that
#       carry the library
#   OrvClient.VERSION.nupkg   the .NET assembly with the native libraries under
#       runtimes/{win-x64,win-x86,linux-x64}/native
# It builds three Release trees (Linux with the /usr prefix, mingw-w64 64-bit and 32-bit)
# under ORV_PACKAGE_BUILD_ROOT (default build/packages), without tests; no network is
# needed. ORV_PACKAGE_LINUX_BUILD, ORV_PACKAGE_WIN64_BUILD and ORV_PACKAGE_WIN32_BUILD name
# trees built already (as the test command's legs have) to package those instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=${ORV_PACKAGE_BUILD_ROOT:-$root/build/packages}
mkdir -p "$work"
work=$(cd "$work" && pwd)
say() { echo "packages: $*"; }

# tree NAME REUSED_DIR [cmake args...]: the build folder to package, built.
tree() {
  local name=$1 reused=$2 dir
  shift 2
  if [ -n "$reused" ]; then
    dir=$reused
  else
    dir=$work/$name
    if [ ! -f "$dir/build.ninja" ]; then
      cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_TESTS=OFF \
        -DORV_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
    fi
  fi
  cmake --build "$dir" ${CMAKE_BUILD_PARALLEL_LEVEL:+-j "$CMAKE_BUILD_PARALLEL_LEVEL"} >/dev/null
  echo "$dir"
}

# cpack_into DIR GENERATORS: the packages of one tree, moved into OUT.
cpack_into() {
  local dir=$1 generators=$2 staging=$work/cpack-$(basename "$1")
  rm -rf "$staging"
  (cd "$dir" && cpack -G "$generators" -B "$staging" >/dev/null)
  find "$staging" -maxdepth 1 -type f \( -name '*.zip' -o -name '*.deb' -o -name '*.tar.gz' \) -exec mv {} "$out"/ \;
}

# stage DIR: a Release install of the tree, for the files the wheels and NuGet take.
stage() {
  local dir=$1 staging=$work/stage-$(basename "$1")
  rm -rf "$staging"
  cmake --install "$dir" --prefix "$staging" >/dev/null
  echo "$staging"
}

version=$(sed -n 's/^#define ORVCLIENT_VERSION_STRING "\(.*\)"/\1/p' "$root/include/orvclient/orvclient.h")
say "version $version into $out"
linux=$(tree linux "${ORV_PACKAGE_LINUX_BUILD:-}" -DCMAKE_INSTALL_PREFIX=/usr)
win64=$(tree win64 "${ORV_PACKAGE_WIN64_BUILD:-}" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64.cmake")
win32=$(tree win32 "${ORV_PACKAGE_WIN32_BUILD:-}" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64-i686.cmake")

cpack_into "$linux" "TGZ;DEB"
cpack_into "$win64" ZIP
cpack_into "$win32" ZIP

linux_stage=$(stage "$linux")
win64_stage=$(stage "$win64")
win32_stage=$(stage "$win32")
so=$(find "$linux_stage" -name "liborvclient.so.$version" -type f | head -n 1)
[ -n "$so" ] || { say "no liborvclient.so.$version in the Linux install" >&2; exit 1; }
for library in "$so" "$win64_stage/bin/orvclient.dll" "$win32_stage/bin/orvclient.dll"; do
  python3 "$root/python/orvclient_build.py" wheel --library "$library" --out "$out" >/dev/null
done

assembly=$linux_stage/share/orvclient/dotnet/OrvClient.dll
if [ -f "$assembly" ]; then
  python3 "$root/packaging/make-nuget.py" --version "$version" --assembly "$assembly" \
    --native win-x64="$win64_stage/bin/orvclient.dll" --native win-x86="$win32_stage/bin/orvclient.dll" \
    --native linux-x64="$so" --out "$out" >/dev/null
else
  say "no .NET assembly (mcs missing): no NuGet package" >&2
fi
(cd "$out" && ls -1d *"$version"*)
