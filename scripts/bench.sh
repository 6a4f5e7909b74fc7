#!/usr/bin/env bash
# Sets up, builds (optimised) and runs the benchmarks. The first run writes
# the 1,000,000-record benchmark files into $LQF_BENCH_DIR (default /tmp).
# Extra arguments go to Google Benchmark (e.g. --benchmark_filter=Scan).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLQF_BUILD_BENCH=ON \
  -DLQF_BUILD_TESTS=OFF > /dev/null
ninja -C build-bench lqf_bench
build-bench/bench/lqf_bench "$@"
