#!/usr/bin/env bash
# The whole suite under ThreadSanitizer.
set -euo pipefail
# The library ends the process from its I/O worker on a lost connection, with
# threads still running by design: those are not leaks.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0}
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DKQ_SANITIZE=thread -DKQ_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$(nproc)"
ctest --test-dir build-tsan --output-on-failure -j"$(nproc)"
