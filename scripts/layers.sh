#!/usr/bin/env bash
# Lists every include of the library's areas against the direction of the
# layers and fails on any include that points up. The areas, from the ground
# up (CMakeLists.txt builds them in this order, each against its own folder
# and those below it):
#   platform frame keyedfile storage keyindex views records check api admin
# An area may include its own headers and those of the areas before it. The
# public headers of include/ are for everyone.
#
# The command-line tool (tools/) stands on the two public libraries: it may
# include its own headers, the public headers of include/ (lqfio32.h,
# lqfadmin.h), the administration library's (admin/, whose C face lqfadmin.h
# is) and the operating system's services (platform/), and nothing of the
# access library's areas between them; such an include is listed as LOW.
#   scripts/layers.sh        the includes that point up (or reach too low), then a count
#   scripts/layers.sh --all  every include between areas, marked
set -euo pipefail
cd "$(dirname "$0")/.."
areas=(platform frame keyedfile storage keyindex views records check api admin)

declare -A rank
for i in "${!areas[@]}"; do rank[${areas[$i]}]=$i; done

show_all=0
[ "${1:-}" = --all ] && show_all=1
up=0
for area in "${areas[@]}"; do
  for file in "$area"/*.cpp "$area"/*.h "$area"/*.c; do
    [ -e "$file" ] || continue
    own=${rank[$area]}
    while IFS= read -r line; do
      number=${line%%:*}
      target=$(sed -E 's/^[0-9]+:#include "([^"]+)".*/\1/' <<< "$line")
      target_area=${target%%/*}
      [ "$target_area" = "$target" ] && continue  # a public header of include/
      [ -n "${rank[$target_area]+set}" ] || continue
      if (( rank[$target_area] > own )); then
        echo "UP    $file:$number -> $target"
        up=$((up + 1))
      elif (( show_all )) && [ "$target_area" != "$area" ]; then
        echo "down  $file:$number -> $target"
      fi
    done < <(grep -n '^#include "' "$file" || true)
  done
done
tool_areas=(tools admin platform)
low=0
for file in tools/*.cpp tools/*.h; do
  [ -e "$file" ] || continue
  while IFS= read -r line; do
    number=${line%%:*}
    target=$(sed -E 's/^[0-9]+:#include "([^"]+)".*/\1/' <<< "$line")
    target_area=${target%%/*}
    [ "$target_area" = "$target" ] && continue  # a public header of include/
    if [[ " ${tool_areas[*]} " != *" $target_area "* ]]; then
      echo "LOW   $file:$number -> $target"
      low=$((low + 1))
    elif (( show_all )) && [ "$target_area" != tools ]; then
      echo "down  $file:$number -> $target"
    fi
  done < <(grep -n '^#include "' "$file" || true)
done
if (( up > 0 || low > 0 )); then
  (( up > 0 )) && echo "layers: $up include(s) point up" >&2
  (( low > 0 )) && echo "layers: $low include(s) of the tool reach below the public libraries" >&2
  exit 1
fi
echo "layers: every include points down (or stays in its area); the tool includes only" \
  "include/, admin/ and platform/"
