#!/usr/bin/env bash
# The long run of the power-loss simulator: every workload's crash states,
# ROUNDS times as many cut points and random seeds as the test command's
# short run, with LQF_SYNC=1 (judged) and without it (counted). Prints each
# workload's crash states and its bad ones by cause.
# scripts/powerloss.sh [ROUNDS]   (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-20}
scripts/setup.sh
scripts/build.sh release > /dev/null
LQF_POWERLOSS_ROUNDS=$rounds build/tests/lqf_unit_tests --gtest_filter='Workloads/PowerLoss.*'
