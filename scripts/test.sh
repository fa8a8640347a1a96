#!/usr/bin/env bash
# Runs the whole test suite: the main build's tests, then the sanitizer
# builds, the bounded fuzz run and the Windows build under wine. Stops at the
# first stage that fails and says which it was.
# Usage: scripts/test.sh [--quick]   (--quick: the main build's tests only)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

quick=0
[ "${1:-}" = "--quick" ] && quick=1

if [ $quick -eq 1 ]; then scripts/setup.sh base; else scripts/setup.sh all; fi

stages=("main build")
if [ $quick -eq 0 ]; then
  for extra in scripts/test.d/*.sh; do
    [ -e "$extra" ] && stages+=("$(basename "$extra" .sh)")
  done
fi
run=0
passed=0
summary() {  # [FAILED STAGE]
  local line="stages: ${#stages[@]} planned, $run run, $passed passed, $((run - passed)) failed"
  [ $# -gt 0 ] && line+=" ($1)"
  echo "$line"
}

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null &&
    cmake --build "$dir" -j"$jobs" &&
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

run_stage() {  # NAME COMMAND...
  local name=$1; shift
  printf '\n==== %s\n' "$name"
  run=$((run + 1))
  if "$@"; then
    passed=$((passed + 1))
  else
    printf '\n==== stage failed: %s\n' "$name"
    summary "$name"
    exit 1
  fi
}

run_stage "main build" build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo
for name in "${stages[@]:1}"; do
  run_stage "$name" bash "scripts/test.d/$name.sh"
done
summary
