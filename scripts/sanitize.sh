#!/usr/bin/env bash
# The test suites under sanitizers, failing on the first report:
#   1. the C++ unit tests with AddressSanitizer, UndefinedBehaviorSanitizer and
#      LeakSanitizer (leaks are checked when the test binary exits);
#   2. the Python tests against the extension built with the same sanitizers,
#      the runtime preloaded into the interpreter (its own leaks are not ours,
#      so leak detection is off there; the tests check the heap stays flat);
#   3. ThreadSanitizer over the C++ test that cuts with one facade from
#      several threads, and over the Python test that does so from Python
#      threads with the interpreter lock released.
# Builds go to build/sanitize (override with SANITIZE_BUILD_DIR); JOBS sets the
# build parallelism (default 2). PYTHON picks the interpreter (default python3).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/common.sh"
build=${SANITIZE_BUILD_DIR:-$root/build/sanitize}
jobs=${JOBS:-2}
python=${PYTHON:-python3}
cxx=${CXX:-g++}

fail() { echo "sanitize.sh: $*" >&2; exit 1; }
stage() { printf '== [%dm%02ds] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }
runtime() {
  local lib
  lib=$("$cxx" -print-file-name="$1")
  [ -e "$lib" ] || fail "$cxx has no $1"
  echo "$lib"
}

# Builds the C++ tests with the given sanitizers; extra arguments go to CMake.
build_tests() {
  local dir=$1 sanitizers=$2
  shift 2
  CXX=$cxx cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDURUROVEZO_SANITIZE="$sanitizers" \
    -DDURUROVEZO_BUILD_TESTS=ON -DDURUROVEZO_BUILD_PYTHON=OFF -DDURUROVEZO_TEST_GLOB="tests/cpp/*.cpp" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# Installs the package, its extension built with the given sanitizers, into
# a fresh venv; prints the venv's python.
install_with() {
  local venv=$1 sanitizers=$2
  rm -rf "$venv"
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip >&2
  CXX=$cxx CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$venv/bin/python" -m pip install -q "$root[test]" \
    -C cmake.build-type=RelWithDebInfo -C cmake.define.DURUROVEZO_SANITIZE="$sanitizers" \
    -C build-dir="$venv-build" >&2
  echo "$venv/bin/python"
}

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

stage "C++ tests with AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer"
build_tests "$build/asan" address,undefined
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1 "$build/asan/dururovezo_tests" \
  --gtest_brief=1

stage "Python tests with AddressSanitizer and UndefinedBehaviorSanitizer"
py=$(install_with "$build/venv-asan" address,undefined)
# PYTHONMALLOC=malloc sends the interpreter's allocations through the
# sanitizer too, so that reads past a Python buffer are caught as well.
LD_PRELOAD="$(runtime libasan.so) $(runtime libubsan.so)" ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc \
  PYTHONDONTWRITEBYTECODE=1 run_pytest "$py" "$root/tests/python"

stage "ThreadSanitizer: threads cutting with one facade, native and Python; the batch paths natively"
build_tests "$build/tsan" thread "-DDURUROVEZO_TEST_GLOB=tests/cpp/reliability/test_concurrency.cpp;tests/cpp/pipeline/*.cpp"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$build/tsan/dururovezo_tests" --gtest_brief=1
py=$(install_with "$build/venv-tsan" thread)
LD_PRELOAD="$(runtime libtsan.so)" TSAN_OPTIONS=halt_on_error=1 PYTHONDONTWRITEBYTECODE=1 \
  run_pytest "$py" "$root/tests/python/test_jieba.py" "$root/tests/python/test_reliability.py" -k threads

stage "no sanitizer reports"
