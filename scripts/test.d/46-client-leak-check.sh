#!/usr/bin/env bash
# Valgrind over the kqClient example against kqSim: one SMS sent, delivered,
# the client closed and freed. Unlike kqApi's connection, a client frees
# everything it made, so any leak or memory error fails the stage.
set -euo pipefail

if ! command -v valgrind >/dev/null 2>&1; then
  echo "client leak check failed: valgrind is not installed (scripts/setup.sh test installs it)" >&2
  exit 1
fi

dir=build-leak
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DKQ_BUILD_TESTS=OFF -DKQ_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target send_and_wait kqClient kqSim

. "$(dirname "$0")/../lib/sim.sh"

work=$(mktemp -d)
trap 'sim_stop; rm -rf "$work"' EXIT

KQ_PASSWORD=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
export KQ_PASSWORD

if ! sim_start "$dir/bin/kqSim" "$work/sim.log" "$work/sim.log" --once; then
  echo "client leak check failed: kqSim did not start" >&2
  cat "$work/sim.log" >&2
  exit 1
fi

status=0
timeout --kill-after=10 240 valgrind --quiet --leak-check=full \
  --show-leak-kinds=all --errors-for-leak-kinds=definite,indirect,possible \
  --error-exitcode=99 --log-file="$work/valgrind.log" \
  "$dir/bin/send_and_wait" "$SIM_PORT" 0011111 "under valgrind" </dev/null >"$work/example.log" 2>&1 || status=$?
sim_wait_exit 15 || true

cat "$work/example.log"
if [ "$status" -ne 0 ]; then
  echo "client leak check failed: send_and_wait under valgrind exited with status $status" >&2
  [ "$status" -eq 99 ] && echo "(99: valgrind found a leak or a memory error)" >&2
  cat "$work/valgrind.log" >&2
  echo "--- kqSim:" >&2
  cat "$work/sim.log" >&2
  exit 1
fi
grep -q ' DELIVERED ' "$work/example.log" || { echo "client leak check failed: no delivery" >&2; exit 1; }
echo "client leak check passed: no leak and no memory error in a kqClient run"
