#!/usr/bin/env bash
# The long run of the killed-writer tests: writers (shared and exclusive) are
# killed at random moments ROUNDS times per file shape, and a reader reads
# meanwhile; after every kill the file must open sound with every record a
# call acknowledged. scripts/kill.sh [ROUNDS]   (default 600: 2,400 kills and more)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-600}
scripts/setup.sh
scripts/build.sh release > /dev/null
LQF_KILL_ROUNDS=$rounds build/tests/lqf_unit_tests --gtest_filter='KilledWriter.*'
