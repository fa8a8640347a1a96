#!/usr/bin/env bash
# The libFuzzer targets over the inbound path, each for about a minute, when
# clang is installed: the protocol's (splitting, field map, acknowledgement
# decision, bounded reassembly) and kqClient's decoder (fields, percent-
# decoding, event fields). A crash, a sanitizer report or a hang fails the
# stage.
set -euo pipefail
seconds=${KQ_FUZZ_SECONDS:-60}

if ! command -v clang >/dev/null 2>&1 || ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz run skipped: clang is not installed"
  exit 0
fi

dir=build-fuzz
# A folder configured with another compiler cannot switch to clang in place.
if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:FILEPATH=.*clang++' "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKQ_FUZZ=ON -DKQ_BUILD_BENCH=OFF -DKQ_BUILD_TESTS=ON -DKQ_BUILD_SIMULATOR=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" --target fuzz_split fuzz_client_inbound

# Each run adds inputs to its corpus: give it a copy, so the seeds stay as
# they are in the repository.
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
artifacts="$dir/fuzz-artifacts"
mkdir -p "$artifacts"

for target in fuzz_split fuzz_client_inbound; do
  rm -rf "${corpus:?}"/*
  cp tests/protocol/corpus/* "$corpus"/
  status=0
  timeout --kill-after=10 $((seconds + 120)) "$dir/bin/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" "$corpus" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "fuzz run of $target failed with status $status; inputs that failed, if any:" >&2
    ls -l "$artifacts" >&2 || true
    exit 1
  fi
  echo "fuzz run of $target passed: $seconds s without a crash"
done
