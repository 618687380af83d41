#!/usr/bin/env bash
# cmake/check_includes.cmake on a tree of its own: a source or header that includes a forbidden
# header fails with its name, line form and header (angle brackets and spaces after '#' too); the
# tests/ folder, a skipped folder, headers of the same last names under another path and an
# allowed file's one header pass; a pass touches the stamp. Then, when given, a library's own tree
# passes with its rule:
# include_check_test.sh [<folder> <forbidden prefixes> <allowed pairs> [<skipped folders>]].
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$(dirname "$0")/expect.sh"
scratch_dir
check="$root/cmake/check_includes.cmake"
run_check() {
  cmake -DROOT="$dir/lib" -DFORBIDDEN=vantrel/mail/,vantrel/store/ "$@" -P "$check" 2>&1
}

mkdir -p "$dir/lib/src/a" "$dir/lib/include/vantrel/lib" "$dir/lib/tests"
printf '#include <vector>\n#include "vantrel/api/mail/mail_jobs.hpp"\n#include "vantrel/shell/mail/mail_source.hpp"\n' \
  >"$dir/lib/src/a/clean.cpp"
printf '#include "vantrel/mail/delivery/engine.hpp"\n' >"$dir/lib/tests/reach_test.cpp"
printf '#include "vantrel/store/linked_components.hpp"\n' >"$dir/lib/src/facts.cpp"

status=0
run_check >/dev/null || status=$?
expect "an include that is not allowed fails" 1 "$status"
status=0
run_check "-DALLOWED=src/facts.cpp|vantrel/store/linked_components.hpp" \
  "-DSTAMP=$dir/stamp" >/dev/null || status=$?
expect "an allowed include, tests/ and other paths pass" 0 "$status"
expect "a pass touches the stamp" yes "$([ -f "$dir/stamp" ] && echo yes || echo no)"

rm -f "$dir/stamp"
printf '#pragma once\n  #  include <vantrel/mail/store/mail_state.hpp>\n' \
  >"$dir/lib/include/vantrel/lib/reach.hpp"
status=0
out=$(run_check "-DALLOWED=src/facts.cpp|vantrel/store/linked_components.hpp" \
  "-DSTAMP=$dir/stamp") || status=$?
expect "a header's include fails too" 1 "$status"
expect "the failure names the file and the header" yes \
  "$(grep -q 'include/vantrel/lib/reach.hpp: vantrel/mail/store/mail_state.hpp' <<<"$out" &&
    echo yes || echo no)"
expect "a failure leaves no stamp" no "$([ -f "$dir/stamp" ] && echo yes || echo no)"

rm -f "$dir/lib/include/vantrel/lib/reach.hpp"
mkdir -p "$dir/lib/linux"
printf '#include "vantrel/store/store.hpp"\n' >"$dir/lib/linux/host.cpp"
status=0
run_check "-DALLOWED=src/facts.cpp|vantrel/store/linked_components.hpp" >/dev/null || status=$?
expect "a folder that is not skipped is checked" 1 "$status"
status=0
run_check "-DALLOWED=src/facts.cpp|vantrel/store/linked_components.hpp" "-DSKIP=linux/,host/" \
  >/dev/null || status=$?
expect "a skipped folder passes" 0 "$status"
mkdir -p "$dir/lib/linuxish"
printf '#include "vantrel/store/store.hpp"\n' >"$dir/lib/linuxish/a.cpp"
status=0
run_check "-DALLOWED=src/facts.cpp|vantrel/store/linked_components.hpp" "-DSKIP=linux/" \
  >/dev/null || status=$?
expect "a folder whose name only starts like a skipped one is checked" 1 "$status"

if [ $# -ge 2 ]; then
  status=0
  cmake -DROOT="$1" "-DFORBIDDEN=$2" "-DALLOWED=${3:-}" "-DSKIP=${4:-}" -P "$check" || status=$?
  expect "$1 includes none of $2 but the allowed" 0 "$status"
fi

[ "$failures" -eq 0 ]
