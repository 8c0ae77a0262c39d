#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the C++ unit tests (CTest)
# and the Python tests under each supported CPython (3.8, 3.11, 3.12, 3.13,
# all from pyenv), each against the package installed into a fresh virtual
# environment. Works from inside any virtual environment: the interpreters
# are pyenv's, never whatever python3 is on PATH.
#   PYTHON_VERSIONS  the interpreters to test under (default "3.8 3.11 3.12 3.13")
#   JOBS             build parallelism (default: the number of cores)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. "$root/scripts/common.sh"
build="$root/build/test"
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
versions=${PYTHON_VERSIONS:-3.8 3.11 3.12 3.13}

fail() { echo "test.sh: $*" >&2; exit 1; }

# What the run needs, each missing piece said in one line.
command -v cmake >/dev/null || fail "cmake not found (Debian: apt-get install cmake)"
command -v ctest >/dev/null || fail "ctest not found (it comes with cmake)"
command -v pyenv >/dev/null || fail "pyenv not found: it provides the interpreters ($versions)"
pythons=()
for version in $versions; do
  installed=$(pyenv versions --bare | grep -E "^${version//./\\.}(\.[0-9]+)?$" | sort -V | tail -n 1 || true)
  [ -n "$installed" ] || fail "no CPython $version under pyenv (pyenv install $version)"
  pythons+=("$(PYENV_VERSION="$installed" pyenv which python)")
done

# Scratch files of this run only: tests write fixtures under TMPDIR.
export TMPDIR=$(mktemp -d)
trap 'rm -rf "$TMPDIR"' EXIT

echo "== C++ unit tests"
if ! cmake -S "$root" -B "$build/cpp" -DDURUROVEZO_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >"$TMPDIR/configure.log" 2>&1; then
  grep -q "GTest" "$TMPDIR/configure.log" && fail "GoogleTest not found (Debian: apt-get install libgtest-dev)"
  grep -q "CMAKE_CXX_COMPILER" "$TMPDIR/configure.log" && fail "no C++ compiler found (Debian: apt-get install g++)"
  cat "$TMPDIR/configure.log" >&2
  fail "configuring the C++ tests failed (above)"
fi
cmake --build "$build/cpp" -j "$jobs"
ctest --test-dir "$build/cpp" --output-on-failure -j "$jobs"

# Installs the package for one interpreter into a fresh venv; prints the venv's python.
install_for() {
  local python=$1 venv
  venv="$build/venv-$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
  rm -rf "$venv"
  "$python" -m venv "$venv" >&2 || fail "$python cannot make a virtual environment"
  "$venv/bin/python" -m pip install -q --upgrade pip >&2
  # The optional extras too: the Dask and Milvus Lite tests run for real.
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$venv/bin/python" -m pip install -q "$root[test,dask,milvus,qdrant,progress]" >&2
  echo "$venv/bin/python"
}

venvs=()
for python in "${pythons[@]}"; do
  echo "== installing for $("$python" --version) ($python)"
  venvs+=("$(install_for "$python")")
done
# Each run is also given another of the interpreters (if there is one),
# whose import of this build must be refused.
for i in "${!venvs[@]}"; do
  other=""
  [ ${#venvs[@]} -gt 1 ] && other=${venvs[$(((i + 1) % ${#venvs[@]}))]}
  echo "== Python tests under $("${venvs[$i]}" --version)"
  DURUROVEZO_OTHER_PYTHON="$other" run_pytest "${venvs[$i]}" "$root/tests/python"
done
echo "== all tests passed"
