#!/usr/bin/env bash
# Installs the Python package lqfio (python/) into a fresh virtual
# environment, without the network, and runs its tests against the
# libraries of a build folder or an installed prefix:
#   scripts/python_test.sh [LIBRARY-FOLDER]   (default: build/, the release build)
# The package finds the libraries through LQFIO_LIBRARY_PATH.
#
# A build folder holds the wheel the build made (python/lqfio-*.whl, which
# carries the libraries): it is installed with pip --no-index as well, into
# a fresh environment of Debian's Python, where the tests run again without
# LQFIO_LIBRARY_PATH, and of every other Python 3.9 to 3.13 found (on PATH as
# python3.N, or under pyenv's versions), where a short session runs.
set -euo pipefail
cd "$(dirname "$0")/.."
folder=$(realpath "${1:-build}")
export LQFIO_LIBRARY_PATH=$folder
# Debian's Python, whose setuptools and pytest scripts/setup.sh installs.
python=${LQF_PYTHON:-/usr/bin/python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tests=$PWD/python/tests

echo "== lqfio from the sources (pip install ./python), libraries of $folder"
"$python" -m venv --system-site-packages "$work/source-env"
# From a copy: the build writes its leftovers beside the sources.
cp -r python "$work/source"
"$work/source-env/bin/pip" install --quiet --no-index "$work/source"
(cd "$work" && "$work/source-env/bin/python" -m pytest -q -p no:cacheprovider "$tests")

shopt -s nullglob
wheels=("$folder"/python/lqfio-*.whl)
[ ${#wheels[@]} -eq 1 ] || exit 0
wheel=${wheels[0]}
unset LQFIO_LIBRARY_PATH

# A session over the installed wheel: the libraries it loads are its own.
session='
import os, sys, tempfile, lqfio, lqfio._native as n
home = os.path.dirname(lqfio.__file__)
assert n.access_path.startswith(home) and n.admin_path.startswith(home), (n.access_path, home)
path = os.path.join(tempfile.mkdtemp(), "t.dat")
lqfio.create(path, ["field=key,length=4", "field=1,length=12,upper"], key_area=4)
with lqfio.open(path, encoding="utf-8") as f:
    for key, name in [("K1", "Zürich"), ("K2", "Bern"), ("K3", "Genève")]:
        f.insert(key, [name])
    assert [r.key for r in f.scan(key_number=1)] == [b"K2", b"K3", b"K1"] and "K2" in f
assert lqfio.check(path) == []
print("   ", sys.version.split()[0], "loads", os.path.relpath(n.access_path, home))
'

echo "== lqfio from the wheel $(basename "$wheel"), Debian's Python, the tests"
"$python" -m venv --system-site-packages "$work/wheel-env"
"$work/wheel-env/bin/pip" install --quiet --no-index "$wheel"
(cd "$work" && "$work/wheel-env/bin/python" -c "$session" &&
  "$work/wheel-env/bin/python" -m pytest -q -p no:cacheprovider "$tests")

echo "== lqfio from the wheel, other Pythons"
for minor in 9 10 11 12 13; do
  for candidate in $(command -v "python3.$minor" || true) \
                   "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3."$minor"*/bin/python3."$minor"; do
    "$candidate" -c 'import sys; sys.exit(0)' 2>/dev/null || continue
    [ "$(realpath "$candidate")" = "$(realpath "$python")" ] && break
    env=$work/env-3.$minor
    if ! "$candidate" -m venv "$env" > /dev/null 2>&1; then
      echo "    $candidate cannot make a virtual environment (no venv or ensurepip): skipped"
      break
    fi
    "$env/bin/pip" install --quiet --no-index --disable-pip-version-check "$wheel"
    (cd "$work" && "$env/bin/python" -c "$session")
    break
  done
done
