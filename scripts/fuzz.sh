#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer, into build-fuzz/) and runs them:
#   scripts/fuzz.sh short          every target for a short while (CI)
#   scripts/fuzz.sh long [SECONDS] every target for SECONDS (default 3600),
#                                  one after the other
#   scripts/fuzz.sh run TARGET SECONDS   one target (open, write, check, record)
# Before fuzzing, each target runs its committed findings (fuzz/regressions/).
# The corpus grows in build-fuzz/corpus/TARGET from the seeds that
# fuzz/seeds.sh makes; new findings land in build-fuzz/findings/TARGET, and
# every run appends its time and executions to build-fuzz/fuzz-log.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-short}
targets=(open write check record)
short_seconds=${LQF_FUZZ_SHORT_SECONDS:-45}

build() {
  # The seeds are made with lqf of the normal build.
  if [ ! -f build/build.ninja ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  fi
  ninja -C build lqf > /dev/null
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLQF_FUZZ=ON -DLQF_BUILD_TESTS=OFF > /dev/null
  ninja -C build-fuzz "${targets[@]/#/fuzz_}" > /dev/null
  fuzz/seeds.sh build/tools/lqf build-fuzz/seeds
}

# run TARGET SECONDS: the committed findings once, then fuzzing.
run() {
  local target=$1 seconds=$2
  local program=build-fuzz/fuzz/fuzz_$target
  local corpus=build-fuzz/corpus/$target findings=build-fuzz/findings/$target
  mkdir -p "$corpus" "$findings"
  local regressions=(fuzz/regressions/"$target"/*)
  if [ -e "${regressions[0]}" ]; then
    "$program" -timeout=10 "${regressions[@]}" > "build-fuzz/regressions-$target.log" 2>&1 || {
      cat "build-fuzz/regressions-$target.log"
      echo "fuzz_$target: a committed finding fails again" >&2
      return 1
    }
  fi
  local log=build-fuzz/fuzz-$target.log status=0 started=$SECONDS
  mkdir -p build-fuzz/tmp
  TMPDIR=$PWD/build-fuzz/tmp nice "$program" -max_total_time="$seconds" -timeout=10 -max_len=65536 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "build-fuzz/seeds/$target" \
    > "$log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  printf '%s  %-6s %6ss %10s runs  %s\n' "$(date -u +%FT%TZ)" "$target" $((SECONDS - started)) \
    "${runs:-?}" "$([ $status = 0 ] && echo clean || echo "FINDING (see $log)")" |
    tee -a build-fuzz/fuzz-log.txt
  if [ $status != 0 ]; then
    grep -E 'ERROR|fuzz driver|SUMMARY|Test unit written' "$log" | head -20 >&2
  fi
  return $status
}

case "$mode" in
  short)
    build
    status=0
    for target in "${targets[@]}"; do run "$target" "$short_seconds" || status=1; done
    exit $status
    ;;
  long)
    seconds=${2:-3600}
    build
    status=0
    for target in "${targets[@]}"; do run "$target" "$seconds" || status=1; done
    exit $status
    ;;
  run)
    build
    run "$2" "$3"
    ;;
  *)
    echo "usage: scripts/fuzz.sh short | long [SECONDS] | run TARGET SECONDS" >&2
    exit 2
    ;;
esac
