#!/bin/sh
# Writes the man pages of lqf from its help texts with help2man: lqf(1), and
# lqf-COMMAND(1) for every command its --help lists.
#   tools/manpages.sh LQF HELP2MAN OUTDIR
set -eu
lqf=$1
help2man=$2
out=$3
mkdir -p "$out"
version=$("$lqf" --version | awk '{ print $2 }')
"$help2man" --no-info --no-discard-stderr --version-string="lqf $version" \
  --name="create, inspect, read, write, dump, load, check, back up and repair LQFIO32 files" \
  --output="$out/lqf.1" "$lqf"
commands=$("$lqf" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 }')
wrappers=$(mktemp -d)
trap 'rm -rf "$wrappers"' EXIT
for command in $commands; do
  # help2man names a page after the program it runs: lqf-COMMAND runs the command.
  printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$lqf" "$command" > "$wrappers/lqf-$command"
  chmod +x "$wrappers/lqf-$command"
  description=$("$lqf" "$command" --help | head -n 1)
  "$help2man" --no-info --no-discard-stderr --version-string="lqf-$command $version" \
    --name="$description" --output="$out/lqf-$command.1" "$wrappers/lqf-$command"
done
