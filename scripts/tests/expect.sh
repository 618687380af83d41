# Sourced by the scripts' checks: expect <what> <expected> <got> prints the check's outcome and
# counts the failed ones in $failures; cannot_run <why> ends a check that this machine cannot run
# (skipped, exit 77; failed under CI=true); scratch_dir makes $dir, removed when the check ends.
failures=0
expect() {
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s: expected [%s], got [%s]\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  else
    echo "ok: $1: $3"
  fi
}
cannot_run() {
  echo "$1"
  [ "${CI:-}" = true ] && exit 1
  exit 77
}
scratch_dir() {
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
}
