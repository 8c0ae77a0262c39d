#!/usr/bin/env bash
# Makes the peers' virtual environment: this package (built from the tree)
# and the other segmenters and BM25 encoders it is compared with. None of
# them is a dependency of the package; they live in this venv only.
#
#   bench/peers/setup.sh [VENV]      (default: bench/peers/.venv)
#
# Every peer is installed on its own, so one that cannot be had here leaves
# the others usable; bench/peers/peers.py reports the missing ones with the
# reason recorded in VENV/peer-status.txt.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
venv=${1:-$root/bench/peers/.venv}
python=${PYTHON:-python3}

if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv" || exit 1
  "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
fi
pip() { "$venv/bin/python" -m pip "$@"; }

# PyICU compiles against the system ICU.
if ! dpkg -s libicu-dev >/dev/null 2>&1 || ! command -v pkg-config >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libicu-dev pkg-config >/dev/null
  fi
fi

status=$venv/peer-status.txt
: > "$status.new"
install_peer() {  # NAME IMPORT PIP-ARGS...
  local name=$1 module=$2
  shift 2
  if "$venv/bin/python" -c "import $module" >/dev/null 2>&1; then
    echo "$name ok" >> "$status.new"
    return
  fi
  local log=$venv/install-$name.log
  if pip install "$@" > "$log" 2>&1 && "$venv/bin/python" -c "import $module" >> "$log" 2>&1; then
    echo "$name ok" >> "$status.new"
  else
    # The last error line says why.
    local why
    why=$(grep -E 'ERROR|Error|error:' "$log" | tail -n 1 | cut -c1-160)
    echo "$name failed: ${why:-see $log}" >> "$status.new"
  fi
}

install_peer numpy numpy numpy
install_peer pyicu icu pyicu
install_peer spacy-pkuseg spacy_pkuseg spacy-pkuseg
install_peer thulac thulac thulac
install_peer lindera lindera lindera-python-cc-cedict
install_peer rank-bm25 rank_bm25 rank-bm25
install_peer bm25s bm25s bm25s
mv "$status.new" "$status"

# This package, built from the working tree in its own build folder.
pip install -q "$root" -C "build-dir=$root/build/peers-{wheel_tag}" >/dev/null || exit 1
cat "$status"
