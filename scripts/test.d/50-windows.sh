#!/usr/bin/env bash
# The Windows files, cross-built with MinGW-w64 against the SQLite and OpenSSL
# that scripts/windows-deps.sh makes from Debian's source packages (nothing
# to do once they are built), and run under wine against the main build's
# kqSim.
set -euo pipefail
scripts/windows-deps.sh
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
cmake --build build-windows -j"$(nproc)"
tests/windows/run_wine.sh build build-windows
