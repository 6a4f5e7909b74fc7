#!/usr/bin/env bash
# Lists the library's functions longer than 100 lines (the house limit):
#   scripts/longfunctions.sh           the list, then a count; exits 0
#   scripts/longfunctions.sh --strict  the same, and exits 1 when any is listed
# A simple heuristic over the library's folders (not tools/, tests/, bench/,
# fuzz/): a definition starts at a line in column 0 that is no comment, no
# preprocessor line and no type, whose text up to its first `{` holds a `(`;
# it ends at the next `}` in column 0 (clang-format indents every body, and
# does not indent namespaces). Its length counts the lines from its first
# line to that `}`, signature included.
set -euo pipefail
cd "$(dirname "$0")/.."
limit=100
folders=(platform frame keyedfile storage keyindex views records check api admin)
strict=0
[ "${1:-}" = --strict ] && strict=1
count=0
while IFS= read -r line; do
  echo "$line"
  count=$((count + 1))
done < <(
  for folder in "${folders[@]}"; do
    for file in "$folder"/*.cpp "$folder"/*.c; do
      [ -e "$file" ] || continue
      awk -v limit="$limit" -v file="$file" '
        function reset() { inside = 0; head = ""; }
        BEGIN { reset(); }
        inside == 0 && /^[A-Za-z_~\[]/ && !/^(namespace|struct|class|union|enum|using|typedef|extern "C" *\{|template|static_assert|#)/ {
          head = $0; start = NR; inside = 1;
        }
        inside == 1 && head != $0 { head = head " " $0; }
        inside == 1 && /[;]\s*$/ && head !~ /\{/ { reset(); next; }
        inside == 1 && /\{/ {
          if (head ~ /\(/ && head !~ /=[^=]*\{/ ) { inside = 2; name = head; sub(/\(.*/, "", name); n = split(name, parts, /[ *&:]+/); name = parts[n]; }
          else reset();
        }
        inside == 2 && /^\}/ {
          length_ = NR - start + 1;
          if (length_ > limit) printf "%s:%d: %s is %d lines\n", file, start, name, length_;
          reset(); next;
        }
        inside == 1 && /^\}/ { reset(); }
      ' "$file"
    done
  done
)
echo "$count library functions over $limit lines"
(( strict && count > 0 )) && exit 1
exit 0
