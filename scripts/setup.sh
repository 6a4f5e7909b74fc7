#!/usr/bin/env bash
# Installs what building and testing the library needs on a Debian machine
# (run as root; packages already present are left alone). Packages named as
# arguments are installed too (scripts/compare.sh names the benchmark's peers).
# With --tool first, only what building the libraries and the tool needs
# (scripts/demo.sh): no test frameworks, cross compilers or Wine.
set -euo pipefail
tool_only=false
if [ "${1:-}" = --tool ]; then tool_only=true; shift; fi
# The Windows builds: mingw-w64's cross compilers of the posix thread model,
# GoogleTest's sources (googletest), and Wine to run the 64-bit tests. help2man
# writes the tool's man pages; pkg-config builds the example against an
# installed copy, and man reads its manual pages back; Debian's Python with venv, pip, setuptools and pytest
# installs and tests the Python package without the network.
packages=(build-essential cmake ninja-build googletest libgtest-dev libbenchmark-dev
          libcli11-dev nlohmann-json3-dev clang-format clang libclang-rt-14-dev help2man pkg-config
          man-db python3 python3-venv python3-pip python3-setuptools python3-wheel python3-pytest
          g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine64 "$@")
if $tool_only; then
  packages=(build-essential cmake ninja-build libcli11-dev nlohmann-json3-dev "$@")
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
