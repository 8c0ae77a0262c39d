#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for the given number of seconds
# (default 60), one after the other, at the lowest CPU priority.
#
#   scripts/fuzz.sh [seconds] [target ...]     targets: json_bm25 cut loaders
#
# Each target starts from its committed seeds (tests/fuzz/corpus/<target>)
# and from what earlier runs found (build/fuzz/corpus/<target>, kept between
# runs). A crash, a leak, a broken invariant or an input that runs longer
# than FUZZ_TIMEOUT seconds (default 30: generous, since the runs yield the
# CPU to everything else) stops the script with a failure; the input is saved as
# build/fuzz/artifacts/<target>-crash-... and replays with
#   build/fuzz/fuzz_<target> <file>
# The number of executions of each target is printed at the end and
# appended to build/fuzz/executions.log (a line per process). FUZZ_WORKERS=N
# runs N processes of each target at once, for machines with cores to spare.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json_bm25 cut loaders)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
jobs=${JOBS:-2}
# FUZZ_WORKERS processes per target run at once on the same corpus (default 1).
workers=${FUZZ_WORKERS:-1}

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is required (apt-get install clang)" >&2; exit 1; }

echo "== building the fuzz targets in $build"
CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDURUROVEZO_BUILD_FUZZERS=ON \
  -DDURUROVEZO_SANITIZE=address,undefined >/dev/null
nice -n 19 cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

# Allocation stacks are left out of reports (replay a finding for them):
# recording them halves the speed.
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=0:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

mkdir -p "$build/artifacts"
summary=()
for target in "${targets[@]}"; do
  seeds="$root/tests/fuzz/corpus/$target"
  [ -d "$seeds" ] || { echo "fuzz.sh: unknown target $target" >&2; exit 1; }
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  # Inputs are capped well above every length at which the code changes
  # course (512-rune words, 64-rune HMM runs, 512 nesting levels; a data
  # file holding such a word), but short enough that an execution stays
  # cheap. -reload=0: no other process adds to the corpus, so it is not
  # listed again every second.
  case $target in
    cut) max_len=2048 ;;
    *) max_len=4096 ;;
  esac
  args=(-max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-30}" -rss_limit_mb=2560 -print_final_stats=1
        -max_len="$max_len" -reload=0 -artifact_prefix="$build/artifacts/$target-")
  [ -f "$root/tests/fuzz/$target.dict" ] && args+=(-dict="$root/tests/fuzz/$target.dict")
  echo "== fuzz_$target for ${seconds}s ($workers process(es))"
  pids=()
  logs=()
  for ((w = 1; w <= workers; w++)); do
    log="$build/$target.log"
    [ "$workers" -gt 1 ] && log="$build/$target.$w.log"
    nice -n 19 "$build/fuzz_$target" "${args[@]}" "$corpus" "$seeds" >"$log" 2>&1 &
    pids+=($!)
    logs+=("$log")
  done
  failed=0
  for ((w = 0; w < workers; w++)); do
    log=${logs[$w]}
    status=0
    wait "${pids[$w]}" || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    echo "$(date -u +%FT%TZ) $target ${seconds}s ${runs:-?} executions status $status" >>"$build/executions.log"
    summary+=("fuzz_$target: ${runs:-?} executions (${rate:-?}/s)")
    if [ "$status" -ne 0 ]; then
      tail -n 60 "$log" >&2
      echo "fuzz.sh: fuzz_$target failed (status $status); full log in $log" >&2
      failed=1
    fi
  done
  [ "$failed" -eq 0 ] || exit 1
done
printf '%s\n' "${summary[@]}"
