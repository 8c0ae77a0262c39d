#!/usr/bin/env bash
# The peers benchmark in one command: makes (or reuses) its virtual
# environment with this package built from the tree and the peers, builds
# the floor program, makes the standard workload if it is missing, and
# prints one table (bench/peers/peers.py; its options pass through).
#
#   bench/peers/run.sh [--megabytes 0.5] [--docs 10000] [--repeats 3]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
venv=${PEERS_VENV:-$root/bench/peers/.venv}
data=$root/bench/data/std
build=$root/build/peers-bench

"$root/bench/peers/setup.sh" "$venv" >/dev/null
[ -f "$data/corpus.txt" ] || python3 "$root/bench/gen_data.py" --out "$data"
cmake -S "$root" -B "$build" -DDURUROVEZO_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target floor >/dev/null
# From a scratch folder, so that the installed package is what gets imported.
cd "$(mktemp -d)"
exec "$venv/bin/python" "$root/bench/peers/peers.py" --data "$data" --floor "$build/floor" --venv "$venv" "$@"
