#!/usr/bin/env bash
# Runs a Windows program under wine64: scripts/wine-run.sh PREFIX PROGRAM [ARGS]
# The Wine prefix PREFIX is made on first use (headless: no display, no Mono
# or Gecko installs, no Wine messages); several runs may start at once.
set -euo pipefail
prefix=$(realpath -m "$1")  # Wine wants an absolute name
shift
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=wine64
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  flock "$prefix.lock" bash -c '[ -f "$WINEPREFIX/system.reg" ] || "$0" wineboot --init >/dev/null' "$wine"
fi
exec "$wine" "$@"
