#!/usr/bin/env bash
# The main job on its built-in defaults: build, start the instrument simulator on
# loopback and walk through a host session with orvctl.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh demo
out=${ORV_BUILD_ROOT:-$root/build}
bash scripts/build.sh "$out/normal" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_BUILD_BENCH=ON
if [ -x "$out/normal/tools/orvctl/orvctl" ]; then
  exec "$out/normal/tools/orvctl/orvctl" demo "$@"
fi
echo "orvctl is not built yet; built so far:"
find "$out/normal" -maxdepth 4 -name '*.a' -o -maxdepth 4 -type f -perm -u+x -name 'orv*' | sort
