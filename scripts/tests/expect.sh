# Sourced by the scripts' checks: expect <what> <expected> <got> prints the check's outcome and
# counts the failed ones in $failures.
failures=0
expect() {
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s: expected [%s], got [%s]\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  else
    echo "ok: $1: $3"
  fi
}
