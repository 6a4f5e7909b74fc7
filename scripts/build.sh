#!/usr/bin/env bash
# Configures and builds one configuration:
#   scripts/build.sh [release|tool|sanitize|tsan|windows64|windows32]
# into build/ (release: with the tests; tool: the libraries and the tool alone), build-sanitize/, build-tsan/, build-windows64/ or
# build-windows32/. The tsan kind (ThreadSanitizer) builds the unit tests
# only; its ctest runs the tests of several threads and handles. The
# Windows kinds cross-compile LQFIO32.dll, lqf.exe and the tests with
# mingw-w64; the 64-bit tests run under Wine. The 32-bit build makes the DLL,
# lqf.exe, the example and the program of the export check, which is checked
# from Linux (32-bit programs cannot run on this kernel), not the test programs.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release)  dir=build;          flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLQF_BUILD_TESTS=ON) ;;
  tool)     dir=build;          flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLQF_BUILD_TESTS=OFF) ;;
  sanitize) dir=build-sanitize; flags=(-DCMAKE_BUILD_TYPE=Debug -DLQF_SANITIZE=ON) ;;
  tsan)     dir=build-tsan;     flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLQF_TSAN=ON) ;;
  windows64) dir=build-windows64
             flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
                    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake"
                    -DLQF_LINUX_TEST_PROGRAM="$PWD/build/tests/lqf_unit_tests") ;;
  windows32) dir=build-windows32
             flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
                    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-i686.cmake") ;;
  *) echo "usage: scripts/build.sh [release|tool|sanitize|tsan|windows64|windows32]" >&2; exit 2 ;;
esac
targets=()
[ "$kind" = windows32 ] && targets=(LQFIO32 lqf lqf_example lqf_every_export)
[ "$kind" = tsan ] && targets=(lqf_unit_tests)
cmake -S . -B "$dir" -G Ninja "${flags[@]}" > /dev/null
ninja -C "$dir" "${targets[@]}"
