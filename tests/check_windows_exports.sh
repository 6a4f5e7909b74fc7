#!/usr/bin/env bash
# Checks LQFIO32.dll from Linux: it exports exactly the functions of the
# module-definition file, under their plain names; a program compiled with the
# public header (every_export.c) imports each of them by that plain name from
# LQFIO32.dll; and in the 32-bit DLL every export removes as many bytes of
# arguments as the definition file says (ret $N), the three without arguments
# none (plain ret).
#   check_windows_exports.sh TRIPLE DEFINITIONS DLL PROGRAM
set -euo pipefail
triple=$1 definitions=$2 dll=$3 program=$4
objdump=$triple-objdump
fail() { echo "FAIL: $*"; exit 1; }

# name@size lines of the definition file, and the plain names.
mapfile -t entries < <(sed -n 's/^ *\(LQF_[A-Za-z_]*\(@[0-9]*\)\?\) *$/\1/p' "$definitions")
[ ${#entries[@]} -eq 20 ] || fail "the definition file lists ${#entries[@]} exports, not 20"
expected=$(printf '%s\n' "${entries[@]}" | sed 's/@.*//' | sort)

# The export table: lines after "[Ordinal/Name Pointer] Table" are "[n] name".
exported=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort)
[ "$exported" = "$expected" ] || fail "exports differ:
$(diff <(echo "$expected") <(echo "$exported") || true)"

# The program's imports from LQFIO32.dll.
imported=$("$objdump" -p "$program" | awk '
  /DLL Name:/ { inside = ($3 == "LQFIO32.dll") ; next }
  inside && /^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+LQF_/ { print $3 }
  inside && /^$/ { inside = 0 }' | sort)
[ "$imported" = "$expected" ] || fail "the program imports differ:
$(diff <(echo "$expected") <(echo "$imported") || true)"

if [ "$triple" = i686-w64-mingw32 ]; then
  for entry in "${entries[@]}"; do
    name=${entry%@*}
    if [ "$entry" = "$name" ]; then symbol=_$name want=ret; else
      symbol=_$entry want=$(printf 'ret    $0x%x' "${entry#*@}"); fi
    rets=$("$objdump" -d --no-show-raw-insn --disassemble="$symbol" "$dll" |
      grep -E '[[:space:]]ret' | sed 's/^.*\(ret.*\)$/\1/' | sed 's/ *$//' | sort -u || true)
    [ -n "$rets" ] || fail "$name: no code found for $symbol"
    [ "$rets" = "$want" ] || fail "$name returns with '$rets', not '$want'"
  done
  echo "32-bit: every export removes the argument bytes of its definition"
fi
echo "exports: the 20 functions under their plain names, nothing else"
