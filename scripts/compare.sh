#!/usr/bin/env bash
# This library side by side with SQLite, LMDB and Berkeley DB on the same
# workloads (bench/compare.cpp): installs the peers (Debian's libsqlite3-dev,
# liblmdb-dev, libdb-dev; needed by this comparison only), builds optimised
# and runs it. Arguments go to lqf_compare, e.g. --records 200000 or
# --only lqf,lmdb; files go to $LQF_BENCH_DIR (default /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh libsqlite3-dev liblmdb-dev libdb-dev
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLQF_BUILD_BENCH=ON \
  -DLQF_BUILD_TESTS=OFF > /dev/null
ninja -C build-bench lqf_compare
build-bench/bench/lqf_compare "$@"
