# Helpers shared by the scripts in this folder; sourced, not run.

# Runs pytest with the python $1 (further arguments go to pytest) from a
# scratch folder, so that the installed package is what gets imported.
run_pytest() {
  local py=$1 scratch status=0
  shift
  scratch=$(mktemp -d)
  (cd "$scratch" && "$py" -m pytest -q -p no:cacheprovider "$@") || status=$?
  rm -rf "$scratch"
  return "$status"
}
