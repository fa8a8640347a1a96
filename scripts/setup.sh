#!/usr/bin/env bash
# Installs the Debian packages kq needs that this machine lacks.
# Usage: scripts/setup.sh [base|test|windows|all]   (default: base)
set -euo pipefail

base=(cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev)
test_extra=(clang libclang-rt-dev valgrind)
windows=(g++-mingw-w64-x86-64 wine wine64)

case "${1:-base}" in
  base) wanted=("${base[@]}") ;;
  test) wanted=("${base[@]}" "${test_extra[@]}") ;;
  windows) wanted=("${windows[@]}") ;;
  all) wanted=("${base[@]}" "${test_extra[@]}" "${windows[@]}") ;;
  *) echo "usage: $0 [base|test|windows|all]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
