#!/usr/bin/env bash
# Each program's --version prints its own name and the project's version,
# the one the libraries and the packages carry.
# Usage: versions.sh VERSION PROGRAM...
set -uo pipefail
want=$1
shift
failures=0
for program in "$@"; do
  name=$(basename "$program" .exe)
  got=$("$program" --version </dev/null 2>&1)
  status=$?
  if [ "$status" -ne 0 ] || [ "$got" != "$name $want" ]; then
    echo "FAIL: $name --version printed [$got] with status $status, expected [$name $want]"
    failures=$((failures + 1))
  else
    echo "PASS: $got"
  fi
done
[ "$failures" -eq 0 ]
