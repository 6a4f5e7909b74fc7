#!/usr/bin/env bash
# Sets up, builds and runs the demonstration of the library.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
build/examples/lqf_example
