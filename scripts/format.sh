#!/usr/bin/env bash
# Formats every C and C++ source with clang-format (.clang-format);
# scripts/format.sh --check only lists the files that are not formatted and
# fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = --check ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
