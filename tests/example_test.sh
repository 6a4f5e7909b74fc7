#!/usr/bin/env bash
# Runs the example program on a file made by the command-line tool, as the
# README shows, and checks what it prints.
set -euo pipefail
lqf=$1
example=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$lqf" create "$dir/customers.dat" --key-area 8 --max-data 200 --key field=key,length=8
out=$("$example" "$dir/customers.dat")
echo "$out"
grep -qx 'found: C0000042Ada Lovelace' <<<"$out"
grep -q '^1 records in key order' <<<"$out"
again=$("$example" "$dir/customers.dat")
grep -q '^1 records in key order' <<<"$again"   # written, not added twice
