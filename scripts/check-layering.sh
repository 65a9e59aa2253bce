#!/usr/bin/env bash
# Fails when a file under src/<subsystem>/ includes a higher subsystem. The order is the one
# src/CMakeLists.txt builds them in, lowest first; the public header counts as the client's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
order=$(sed -n 's/^foreach(sub \(.*\))$/\1/p' src/CMakeLists.txt)
[ -n "$order" ] || { echo "check-layering: no subsystem order in src/CMakeLists.txt"; exit 1; }
declare -A rank
i=0
for sub in $order; do rank[$sub]=$i; i=$((i + 1)); done
rank[orvclient]=${rank[client]}

bad=0
for sub in $order; do
  [ -d "src/$sub" ] || continue
  while IFS=: read -r file line text; do
    target=$(sed -n 's/.*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)\/.*/\1/p' <<<"$text")
    [ -n "$target" ] && [ -n "${rank[$target]+x}" ] || continue
    if [ "${rank[$target]}" -gt "${rank[$sub]}" ]; then
      echo "$file:$line: $sub includes the higher subsystem $target"
      bad=1
    fi
  done < <(grep -rn --include='*.h' --include='*.cpp' '#[[:space:]]*include[[:space:]]*"' "src/$sub" || true)
done
if [ $bad -ne 0 ]; then
  echo "check-layering: a lower layer includes a higher one (order: $order)"
  exit 1
fi
echo "check-layering: no upward include (order: $order)"
