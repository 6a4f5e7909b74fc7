#!/usr/bin/env bash
# Sets up, builds and runs the demonstration: `lqf demo` makes a sample keyed
# file and shows, call by call, what the library does with it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tool
scripts/build.sh tool
dir=$(mktemp -d)
build/tools/lqf demo "$dir"
