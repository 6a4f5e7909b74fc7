#!/usr/bin/env bash
# Installs the release build (build/) into a temporary prefix and uses the
# installed copy as a program outside the project would: examples/example.c
# built through pkg-config and through find_package(LQFIO32), each run on a
# file made by the installed lqf without LD_LIBRARY_PATH; the libraries'
# versioned names, the access library's 20 exports, the headers, the man
# pages (the tool's, and a section-3 page for each export) and the bash
# completion in their places; the Python package's tests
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
grep -q 'past the first piece' "$prefix/share/man/man1/lqf-create.1" ||
  fail "lqf-create(1) does not say how keys past the first piece are built"
[ -e "$libdir/libLQFIO32.so.0" ] && [ -e "$libdir/liblqfadmin.so.0" ] ||
  fail "no versioned library names in $libdir"
readelf -d "$libdir/libLQFIO32.so" | grep -q 'SONAME.*\[libLQFIO32\.so\.0\]' ||
  fail "libLQFIO32.so has no versioned SONAME"
tests/check_exports.sh "$libdir/libLQFIO32.so"
# A section-3 page for every export, each one rendered by man as a page that
# names it (the pages of a group point at the group's page).
exports=$(grep -o 'LQF_CALL LQF_[A-Za-z_]*\|LQF_CDECL LQF_[A-Za-z_]*' "$prefix/include/lqfio32.h" |
  awk '{ print $2 }')
[ "$(wc -w <<<"$exports")" -eq 20 ] || fail "lqfio32.h declares $(wc -w <<<"$exports") exports"
for page in lqfio32 $exports; do
  [ -e "$prefix/share/man/man3/$page.3" ] || fail "share/man/man3/$page.3 is missing"
  text=$(MANWIDTH=100 man -M "$prefix/share/man" -P cat 3 "$page" 2> "$work/man.err") ||
    fail "man 3 $page: $(cat "$work/man.err")"
  grep -qw -- "$page" <<<"$text" || fail "man 3 $page does not name $page"
  [ ! -s "$work/man.err" ] || fail "man 3 $page: $(cat "$work/man.err")"
done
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
