#!/usr/bin/env bash
# Installs the release build (build/) into a temporary prefix and uses the
# installed copy as a program outside the project would: examples/example.c
# built through pkg-config and through find_package(LQFIO32), each run on a
# file made by the installed lqf without LD_LIBRARY_PATH; the libraries'
# versioned names, the access library's 20 exports, the headers, the man
# pages and the bash completion in their places; the Python package's tests
# over the installed libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install build --prefix "$prefix" > /dev/null
libdir=$(find "$prefix" -name libLQFIO32.so -printf '%h\n')
fail() { echo "installed copy: $*" >&2; exit 1; }

for file in bin/lqf include/lqfio32.h include/lqfviews.h include/lqfadmin.h \
            share/man/man1/lqf.1 share/man/man1/lqf-dump.1 \
            share/bash-completion/completions/lqf; do
  [ -e "$prefix/$file" ] || fail "$file is missing"
done
[ -e "$libdir/libLQFIO32.so.0" ] && [ -e "$libdir/liblqfadmin.so.0" ] ||
  fail "no versioned library names in $libdir"
readelf -d "$libdir/libLQFIO32.so" | grep -q 'SONAME.*\[libLQFIO32\.so\.0\]' ||
  fail "libLQFIO32.so has no versioned SONAME"
tests/check_exports.sh "$libdir/libLQFIO32.so"
"$prefix/bin/lqf" --version | grep -Eq '^lqf [0-9]+\.[0-9]+\.[0-9]+ ' || fail "lqf --version"

# Each program runs from the installed copy alone: no LD_LIBRARY_PATH, and
# the build folder hidden from it.
run_example() {
  local program=$1
  "$prefix/bin/lqf" create "$work/customers.dat" --force --key-area 8 --max-data 200 \
    --key field=key,length=8
  local out
  out=$(env -u LD_LIBRARY_PATH "$program" "$work/customers.dat")
  grep -qx 'found: C0000042Ada Lovelace' <<<"$out" || fail "$program printed: $out"
  local used
  used=$(env -u LD_LIBRARY_PATH ldd "$program" | awk '$1 == "libLQFIO32.so.0" { print $3 }')
  [ "$(realpath "$used")" = "$(realpath "$libdir/libLQFIO32.so.0")" ] ||
    fail "$program uses ${used:-no libLQFIO32.so.0}"
}

echo "== installed copy: pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -o "$work/example-pkgconfig" examples/example.c $(pkg-config --cflags --libs lqfio32)
run_example "$work/example-pkgconfig"

echo "== installed copy: find_package(LQFIO32)"
cmake -S examples/installed -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" > /dev/null
ninja -C "$work/cmake" > /dev/null
run_example "$work/cmake/example"
echo "installed copy: both builds run"

echo "== installed copy: the Python package lqfio"
scripts/python_test.sh "$libdir"
