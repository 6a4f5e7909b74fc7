#!/usr/bin/env bash
# Fails when the shared library defines a dynamic symbol other than an LQF_
# export, or misses one of the exports of the public header.
set -euo pipefail
lib=$1
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
others=$(echo "$symbols" | grep -v '^LQF_' || true)
if [ -n "$others" ]; then
  echo "unexpected exported symbols:"; echo "$others"; exit 1
fi
expected="LQF_CheckLock LQF_burst LQF_close LQF_deffh LQF_dict LQF_dirty LQF_get_max_mb
LQF_geterrno LQF_getpos LQF_insert LQF_open LQF_openEx LQF_read LQF_remove LQF_seek
LQF_set_max_mb LQF_setpos LQF_strerr LQF_update LQF_write"
for name in $expected; do
  grep -qx "$name" <<< "$symbols" || { echo "missing export: $name"; exit 1; }
done
echo "exports: $(echo "$symbols" | wc -l) LQF_ functions, nothing else"
