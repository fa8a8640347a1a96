#!/usr/bin/env bash
# The Windows files, cross-built with MinGW-w64 and run under wine against the
# main build's kqSim.
set -euo pipefail
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
cmake --build build-windows -j"$(nproc)"
tests/windows/run_wine.sh build build-windows
