#!/usr/bin/env bash
# Runs a Windows program under wine64: scripts/wine-run.sh PREFIX PROGRAM [ARGS]
# The Wine prefix PREFIX is made on first use (headless: no display, no Mono
# or Gecko installs, no Wine messages); several runs may start at once. The
# Wine server is started to stay 30 seconds after its last program, so that a
# program started meanwhile never meets a server on its way out; whoever ran
# the tests ends it (wineserver -k).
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
"$(dirname "$wine")/wineserver" -p30 2>/dev/null || true  # none running yet: start one
exec "$wine" "$@"
