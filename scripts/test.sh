#!/usr/bin/env bash
# Sets up, checks the sources' format, builds and runs every test: the normal
# build, then the build with AddressSanitizer and UndefinedBehaviorSanitizer;
# then a short run of every fuzz target (scripts/fuzz.sh short).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "== format"
scripts/format.sh --check
for kind in release sanitize; do
  scripts/build.sh "$kind"
  dir=build; [ "$kind" = sanitize ] && dir=build-sanitize
  echo "== tests ($kind)"
  ctest --test-dir "$dir" --output-on-failure -j2
done
echo "== fuzz (short)"
scripts/fuzz.sh short
