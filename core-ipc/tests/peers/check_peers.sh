#!/usr/bin/env bash
# Our written JSON texts read by node's JSON.parse and by Python's json module, values and member
# order compared. Without node or python3 the check skips (exit 77), and fails under CI=true.
set -euo pipefail
tool=$1 node=${2:-} python=${3:-} dir=$4
for program in "$node" "$python"; do
  if [[ -z "$program" || ! -x "$program" ]]; then
    echo "node or python3 not found (install them with scripts/install-deps)" >&2
    [[ "${CI:-}" == "true" ]] && exit 1
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" emit > "$work/ours"
"$node" "$dir/reparse.mjs" < "$work/ours" > "$work/node"
"$python" "$dir/reparse.py" < "$work/ours" > "$work/python"
"$tool" check "$work/ours" "$work/node"
"$tool" check "$work/ours" "$work/python"
