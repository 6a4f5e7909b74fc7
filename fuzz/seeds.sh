#!/usr/bin/env bash
# Makes the seed corpus of the fuzz targets: small sound keyed files of every
# shape, made with lqf, and the damaged regression files.
#   fuzz/seeds.sh LQF OUT
# writes OUT/open (files), OUT/check (the same files), OUT/write (an operation
# script in front of some of them) and OUT/record (descriptor table, settings,
# record image).
set -euo pipefail
lqf=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
mkdir -p "$out/files" "$out/open" "$out/check" "$out/write" "$out/record"
files=$out/files

# Records as lqf load reads them: `records N KEYFORMAT [DATA...]`, one JSON
# line each; fields are joined with the default separator 0x8A.
records() {
  local count=$1 keyformat=$2 i
  for ((i = 0; i < count; i++)); do
    local key
    # shellcheck disable=SC2059
    key=$(printf "$keyformat" "$i")
    local pad=$(((i * 37) % 23))
    printf '{"key":"%s","fields":["n%03d","%s","%s"]}\n' "$key" "$i" \
      "$(printf 'name%05d' $(((i * 7919) % 100000)))" "$(head -c "$pad" /dev/zero | tr '\0' 'z')"
  done
}

make() {
  local name=$1 count=$2 keyformat=$3
  shift 3
  "$lqf" create "$files/$name" "$@" > /dev/null
  if [ "$count" -gt 0 ]; then
    records "$count" "$keyformat" | "$lqf" load "$files/$name" --no-progress > /dev/null
  fi
}

make blocked1k 30 'K%07d' --block-size 1024 --key-area 8 --max-data 60 \
  --key field=key,length=8 --key field=2,length=9,upper
make blocked1k-deep 160 'K%07d' --block-size 1024 --key-area 8 --max-data 40 \
  --key field=key,length=8 --key field=1,length=4,desc+field=2,length=9
make blocked4k 40 'K%07d' --block-size 4096 --key-area 8 --max-data 80 \
  --key field=key,length=8 --key field=2,length=9,unique
make fixed 30 'K%07d' --fixed --block-size 1024 --key-area 8 --max-data 40 \
  --key field=key,length=8 --key field=2,length=9
make compressed 25 'K%07d' --compress --block-size 1024 --key-area 8 --max-data 24 \
  --key field=key,length=8 --key field=3,length=6,zero-ends
"$lqf" create "$files/keyonly" --block-size 1024 --key-area 12 --max-data 0 \
  --key field=key,length=12,desc > /dev/null
for ((i = 0; i < 90; i++)); do printf '{"key":"KEY%09d","data":""}\n' $((i * 7)); done |
  "$lqf" load "$files/keyonly" --no-progress > /dev/null
make duplicates 40 '%04d0000' --block-size 1024 --key-area 8 --max-data 40 \
  --key field=key,length=2,dups --key field=2,length=9
make altkeys 30 'K%07d' --block-size 2048 --key-area 8 --max-data 60 \
  --key field=key,length=8 --key field=1,length=4,lower,accent \
  --key field=2,length=9,null-single,null=32 --key field=data,offset=2,length=3,reverse,signed
make length-coded 20 'K%07d' --length-coded --block-size 1024 --key-area 8 --max-data 40 \
  --key field=key,length=8 --key field=2,length=9
make fixed-width 20 'K%07d' --fixed-width-keys --check-bytes --block-size 1024 --key-area 8 \
  --max-data 40 --key field=key,length=8 --key field=2,length=12
make autonumber 0 '' --block-size 1024 --key-area 8 --max-data 40 \
  --key field=key,length=8 --key field=1,length=4,autonumber-zero
for i in 1 2 3; do "$lqf" put "$files/autonumber" "A000000$i" "0000" --insert > /dev/null; done
make dictionary 10 'K%07d' --block-size 1024 --key-area 8 --max-data 40 --key field=key,length=8
for i in 1 2 3 4; do "$lqf" dict add "$files/dictionary" "entry $i of the dictionary" > /dev/null; done
make empty 0 '' --block-size 1024 --key-area 8 --max-data 40 --key field=key,length=8

for file in "$files"/* "$here"/../tests/data/damaged/*.dat; do
  cp "$file" "$out/open/"
  cp "$file" "$out/check/"
done

# Write scripts: 8 operations of 2 bytes (kind | data length << 3, argument).
scripts=(
  '\x00\x07\x81\x0e\xf1\x07\x03\x15\x38\x00\x05\x07\x04\x00\x02\x1c'
  '\x40\x01\x48\x02\x50\x03\x99\x01\x1b\x02\xac\x00\x0c\x01\x01\x05'
  '\xf8\x00\xf8\x01\xf9\x00\x06\x00\x07\x01\xfd\x02\x04\x00\x03\x01'
)
n=0
for file in blocked1k blocked4k fixed compressed keyonly duplicates altkeys autonumber empty; do
  for script in "${scripts[@]}"; do
    n=$((n + 1))
    { printf "$script"; cat "$files/$file"; } > "$out/write/$file-$n"
  done
done
for file in "$here"/../tests/data/damaged/*.dat; do
  { printf '%b' "${scripts[0]}"; cat "$file"; } > "$out/write/$(basename "$file")"
done

# Record seeds: a 64-byte descriptor table, 8 bytes of settings (cap, key
# area, separator, flags, record address), then a record image.
table() {  # the given entries, then 0xFF up to 64 bytes
  local bytes=$1
  printf "$bytes"
  head -c $((64 - ${#bytes} / 4)) /dev/zero | tr '\0' '\377'
}
{
  table '\x00\xff\x00\x08\x01\x01\x00\x06\xfe\x02\x00\x20'
  printf '\x00\x40\x08\x8a\x00\x00\x12\x34'
  printf '\x08K0000001\x00\x0ename\x8aotto\x8axyz'
} > "$out/record/separated"
{
  table '\x00\xff\x00\x04\xfe\x20\x00\x00\x01\x02\x01\x85\xfe\x10\x24\x00'
  printf '\x00\x40\x08\x00\x04\x00\x00\x07'
  printf '\x08K0000001\x00\x0c\x02AB\xf1\x03xyz\x92\x00\x01\x02'
} > "$out/record/length-coded"
{
  table '\x00\xff\x00\x08'
  printf '\x00\x80\x08\x8a\x00\x00\x00\x00'
  printf '\x00\x0a\x83a\xf0\x05\x03abc\x80z\x00'
} > "$out/record/compressed"
