#!/usr/bin/env bash
# Sets up, checks the sources' format and that every include points down the
# layers (scripts/layers.sh), lists the library's functions over 100 lines
# (scripts/longfunctions.sh), builds and runs every test: the normal build and
# its installed copy (scripts/check_install.sh) and Python wheel, the build with
# AddressSanitizer and UndefinedBehaviorSanitizer, the ThreadSanitizer build's
# tests of several threads and handles, the 64-bit Windows build with its tests
# under Wine (and the files of each build read by the other), and the 32-bit
# Windows build with the check of its DLL's exports (its programs cannot run
# here); then a short run of every fuzz target (scripts/fuzz.sh short).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "== format"
scripts/format.sh --check
echo "== layers"
scripts/layers.sh
echo "== long functions"
scripts/longfunctions.sh --strict
for kind in release sanitize tsan windows64 windows32; do
  echo "== build ($kind)"
  scripts/build.sh "$kind"
  case "$kind" in
    release) dir=build ;;
    tsan) dir=build-tsan/tests ;;  # the unit tests alone (the one target built)
    *) dir=build-$kind ;;
  esac
  echo "== tests ($kind)"
  ctest --test-dir "$dir" --output-on-failure -j2
  if [ "$kind" = release ]; then
    echo "== installed copy (release)"
    scripts/check_install.sh
    echo "== Python package and its wheel (release)"
    scripts/python_test.sh build
  fi
done
# The Wine server of the test runs ends with them.
WINEPREFIX=$(realpath build-windows64/wineprefix) wineserver -k 2>/dev/null || true
echo "== fuzz (short)"
scripts/fuzz.sh short
