#!/usr/bin/env bash
# scripts/check-dll-exports.sh ORVCLIENT_DLL [pei-x86-64|pei-i386]
# Checks the Windows DLL: it is of the given format (when one is given), its export table
# holds exactly the functions of the public header (and of the module-definition file),
# undecorated, and it imports only system DLLs, none of the mingw runtime ones (those are
# linked statically).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dll=${1:?usage: $0 ORVCLIENT_DLL [pei-x86-64|pei-i386]}
want_format=${2:-}
# The x86_64 binutils read 32-bit images as well.
objdump=$(command -v x86_64-w64-mingw32-objdump || command -v i686-w64-mingw32-objdump || command -v objdump)
format=$("$objdump" -f "$dll" | sed -n 's/.*file format \(.*\)$/\1/p')

header_names=$(grep -o 'ORV_API [A-Za-z0-9_]* ORV_CALL [A-Za-z0-9_]*' "$root/include/orvclient/orvclient.h" |
               awk '{print $4}' | sort)
def_names=$(sed -n '/^EXPORTS/,$p' "$root/src/client/orvclient.def" | tail -n +2 | sed 's/;.*//' |
            awk 'NF {print $1}' | sort)
dll_names=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
            sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)

status=0
if [ -n "$want_format" ] && [ "$format" != "$want_format" ]; then
  echo "check-dll-exports: $dll is $format, not $want_format" >&2
  status=1
fi
if [ "$(echo "$header_names" | wc -l)" -ne 19 ]; then
  echo "check-dll-exports: the header declares $(echo "$header_names" | wc -l) functions, not 19" >&2
  status=1
fi
if [ "$header_names" != "$def_names" ]; then
  echo "check-dll-exports: the .def file and the header differ:" >&2
  diff <(echo "$header_names") <(echo "$def_names") >&2 || true
  status=1
fi
if [ "$header_names" != "$dll_names" ]; then
  echo "check-dll-exports: $dll exports other names than the header declares:" >&2
  diff <(echo "$header_names") <(echo "$dll_names") >&2 || true
  status=1
fi
runtime=$("$objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' |
          grep -i -E 'libstdc\+\+|libgcc|libwinpthread|msys|cygwin' || true)
if [ -n "$runtime" ]; then
  echo "check-dll-exports: $dll needs runtime DLLs that must be linked statically: $runtime" >&2
  status=1
fi
[ $status -eq 0 ] && echo "check-dll-exports: $(basename "$dll") ($format) exports exactly the $(echo "$dll_names" | wc -l) functions and needs only system DLLs"
exit $status
