#!/usr/bin/env bash
# Installs the Python package lqfio (python/) into a fresh virtual
# environment, without the network, and runs its tests against the
# libraries of a build folder or an installed prefix:
#   scripts/python_test.sh [LIBRARY-FOLDER]   (default: build/, the release build)
# The package finds the libraries through LQFIO_LIBRARY_PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
export LQFIO_LIBRARY_PATH=$(realpath "${1:-build}")
# Debian's Python, whose setuptools and pytest scripts/setup.sh installs.
python=${LQF_PYTHON:-/usr/bin/python3}
env=$(mktemp -d)
trap 'rm -rf "$env"' EXIT
"$python" -m venv --system-site-packages "$env"
# From a copy: the build writes its leftovers beside the sources.
cp -r python "$env/source"
"$env/bin/pip" install --quiet --no-index "$env/source"
cd "$env"  # the installed package, not the sources, is imported
"$env/bin/python" -m pytest -q -p no:cacheprovider "$OLDPWD/python/tests"
