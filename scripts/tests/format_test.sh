#!/usr/bin/env bash
# scripts/format, run on a repository of its own: --check names exactly the files whose
# formatting differs (names with spaces too, and more files than one batch of clang-format holds)
# and exits 1; without it, only those files are rewritten (the others keep their times) and a
# second check passes; a .clang-format that cannot be read stops it with exit 2.
set -euo pipefail
scripts_dir="$(cd "$(dirname "$0")/.." && pwd)"
source "$(dirname "$0")/expect.sh"
command -v clang-format-14 >/dev/null 2>&1 ||
  cannot_run "clang-format-14 is missing (scripts/install-deps installs it)"
scratch_dir

mkdir -p "$dir/scripts" "$dir/src"
cp "$scripts_dir/format" "$dir/scripts/format"
cp "$scripts_dir/../.clang-format" "$dir/.clang-format"
formatted='#include <vector>

namespace demo {

int twice(int x) { return 2 * x; }

}  // namespace demo
'
# 60 formatted files (several batches), three that differ, one of them with a space in its name.
for i in $(seq 1 60); do printf '%s' "$formatted" >"$dir/src/ok_$i.cpp"; done
printf '%s' "$formatted" | sed 's/^int twice/int   twice/' >"$dir/src/bad_1.cpp"
printf '%s' "$formatted" | sed 's/^#include </#include  </' >"$dir/src/bad two.hpp"
printf '%s' "$formatted" | sed 's/return 2 \* x;/return 2*x;/' >"$dir/src/ok_30.inc"
(cd "$dir" && git init -q . && git add -A)
touch -d '2020-01-01 00:00' "$dir/src/ok_7.cpp"

status=0
listed=$(cd "$dir" && scripts/format --check 2>&1) || status=$?
expect "--check exits 1 when files differ" 1 "$status"
expect "--check lists the three that differ" \
  "$(printf '  src/bad two.hpp\n  src/bad_1.cpp\n  src/ok_30.inc')" \
  "$(printf '%s\n' "$listed" | grep '^  ' | sort)"

(cd "$dir" && scripts/format >/dev/null)
expect "a formatted file is left with its time" "2020-01-01" "$(date -r "$dir/src/ok_7.cpp" +%F)"
expect "the differing files are rewritten" "$(printf '%s' "$formatted")" "$(cat "$dir/src/bad_1.cpp")"
status=0
(cd "$dir" && scripts/format --check >/dev/null 2>&1) || status=$?
expect "--check passes once formatted" 0 "$status"

printf 'BasedOnStyle: [\n' >"$dir/.clang-format"
status=0
(cd "$dir" && scripts/format --check >/dev/null 2>&1) || status=$?
expect "an unreadable .clang-format stops it" 2 "$status"

[ "$failures" -eq 0 ]
