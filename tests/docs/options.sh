#!/usr/bin/env bash
# Every option a program's --help lists is described in the README or a page
# under docs/, so neither falls behind the other unnoticed.
# Usage: options.sh SOURCE_DIR PROGRAM...
set -uo pipefail
source_dir=$1
shift
failures=0
for program in "$@"; do
  name=$(basename "$program")
  help=$("$program" --help </dev/null 2>&1)
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAIL: $name --help ended with status $status"
    failures=$((failures + 1))
    continue
  fi
  missing=
  for option in $(printf '%s\n' "$help" | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    # Named as code in the text, not only in a synopsis.
    grep -q -- "\`$option\b" "$source_dir/README.md" "$source_dir"/docs/*.md || missing+=" $option"
  done
  if [ -n "$missing" ]; then
    echo "FAIL: $name's --help lists options the documentation does not describe:$missing"
    failures=$((failures + 1))
  else
    echo "PASS: $name"
  fi
done
[ "$failures" -eq 0 ]
