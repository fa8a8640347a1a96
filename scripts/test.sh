#!/usr/bin/env bash
# Runs the whole test suite: the main build's tests, then the sanitizer
# builds, the bounded fuzz run and the Windows build under wine.
# Usage: scripts/test.sh [--quick]   (--quick: the main build's tests only)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

quick=0
[ "${1:-}" = "--quick" ] && quick=1

if [ $quick -eq 1 ]; then scripts/setup.sh base; else scripts/setup.sh all; fi

stage() { printf '\n==== %s\n' "$*"; }

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

stage "main build"
build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo
stages=1
[ $quick -eq 1 ] && { echo "stages: $stages passed, 0 failed"; exit 0; }

# Each stage exits non-zero on a failure, which ends the run here.
for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  stage "$(basename "$extra" .sh)"
  bash "$extra"
  stages=$((stages + 1))
done
echo "stages: $stages passed, 0 failed"
