#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the C++ unit tests (CTest)
# and the Python tests under CPython 3.8 and the default python3, each against
# the package installed into a fresh virtual environment.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build="$root/build/test"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

fail() { echo "test.sh: $*" >&2; exit 1; }

# CPython 3.8 comes from pyenv; the default interpreter is whatever python3 is.
command -v pyenv >/dev/null || fail "pyenv is not installed; it must provide CPython 3.8"
v38=$(pyenv versions --bare | grep -E '^3\.8(\.[0-9]+)?$' | sort -V | tail -n 1 || true)
[ -n "$v38" ] || fail "no CPython 3.8 under pyenv (pyenv install 3.8)"
py38=$(PYENV_VERSION="$v38" pyenv which python)
pydefault=$(command -v python3) || fail "python3 not found"
pydefault=$("$pydefault" -c 'import sys; print(sys.executable)')

# Scratch files of this run only: tests write fixtures under TMPDIR.
export TMPDIR=$(mktemp -d)
trap 'rm -rf "$TMPDIR"' EXIT

echo "== C++ unit tests"
cmake -S "$root" -B "$build/cpp" -DDURUROVEZO_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/cpp" -j "$jobs"
ctest --test-dir "$build/cpp" --output-on-failure -j "$jobs"

# Installs the package for one interpreter into a fresh venv; prints the venv's python.
install_for() {
  local python=$1 venv
  venv="$build/venv-$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  rm -rf "$venv"
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip >&2
  # The optional extras too: the Dask and Milvus Lite tests run for real.
  "$venv/bin/python" -m pip install -q "$root[test,dask,milvus,qdrant,progress]" >&2
  echo "$venv/bin/python"
}

echo "== installing for CPython 3.8 ($py38) and the default python3 ($pydefault)"
venv38=$(install_for "$py38")
venvdefault=$(install_for "$pydefault")

run_pytest() {
  local python=$1 other=$2 scratch
  scratch=$(mktemp -d)
  # From a scratch folder, so the installed package is what gets imported.
  (cd "$scratch" && DURUROVEZO_OTHER_PYTHON="$other" "$python" -m pytest -q -p no:cacheprovider "$root/tests/python")
  rm -rf "$scratch"
}

echo "== Python tests under $("$venv38" --version)"
run_pytest "$venv38" "$venvdefault"
if [ "$("$venv38" -c 'import sys; print(sys.version_info[:2])')" != "$("$venvdefault" -c 'import sys; print(sys.version_info[:2])')" ]; then
  echo "== Python tests under $("$venvdefault" --version)"
  run_pytest "$venvdefault" "$venv38"
fi
echo "== all tests passed"
