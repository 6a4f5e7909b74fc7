#!/usr/bin/env bash
# Fails unless the administration library exports exactly the functions its
# header declares (every lqfadmin_ function, nothing else).
set -euo pipefail
lib=$1
header=$2
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
declared=$(grep -oE 'LQFADMIN_API [^(]*\blqfadmin_[a-z_]+\(' "$header" |
           grep -oE 'lqfadmin_[a-z_]+' | sort)
if [ "$exported" != "$declared" ]; then
  echo "exported and declared functions differ:"
  diff <(echo "$declared") <(echo "$exported") || true
  exit 1
fi
echo "exports: $(echo "$exported" | wc -l) lqfadmin_ functions, as the header declares"
