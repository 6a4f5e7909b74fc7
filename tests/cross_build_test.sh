#!/usr/bin/env bash
# Files of one build read by the other: the Linux and the Windows test
# programs each write a keyed file (CrossBuild.Write), the two files must be
# the same byte for byte, and each program reads the file the other wrote
# (CrossBuild.Read).
#   cross_build_test.sh LINUX_PROGRAM WINDOWS_PROGRAM [EMULATOR...]
set -euo pipefail
linux=$1 windows=$2
shift 2
if [ ! -x "$linux" ]; then echo "no Linux build at $linux: skipped"; exit 77; fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/linux" "$dir/windows"
run() {  # run FOLDER TEST PROGRAM...
  local folder=$1 test=$2
  shift 2
  LQF_CROSS_DIR=$folder "$@" --gtest_brief=1 --gtest_filter="CrossBuild.$test"
}
# Wine passes the environment on; the Windows program sees the Linux folder
# through drive Z:.
winpath() { echo "Z:${1//\//\\}"; }
run "$dir/linux" Write "$linux"
run "$(winpath "$dir/windows")" Write "$@" "$windows"
cmp "$dir/linux/CROSS.DAT" "$dir/windows/CROSS.DAT"
echo "the Linux and the Windows build wrote the same bytes"
run "$(winpath "$dir/linux")" Read "$@" "$windows"
run "$dir/windows" Read "$linux"
echo "each build read the file of the other"
