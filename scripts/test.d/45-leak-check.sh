#!/usr/bin/env bash
# Valgrind over one kqTest run against kqSim: no definite leak and no memory
# error. The connection itself lives until the process ends by design, so it
# may show as still reachable or possibly lost, never as definitely lost.
set -euo pipefail

if ! command -v valgrind >/dev/null 2>&1; then
  echo "leak check failed: valgrind is not installed (scripts/setup.sh test installs it)" >&2
  exit 1
fi

dir=build-leak
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DKQ_BUILD_TESTS=OFF -DKQ_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target kqTest kqApi kqSim

. "$(dirname "$0")/../lib/sim.sh"

work=$(mktemp -d)
trap 'sim_stop; rm -rf "$work"' EXIT

KQ_PASSWORD=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
export KQ_PASSWORD

if ! sim_start "$dir/bin/kqSim" "$work/sim.log" "$work/sim.log" --once; then
  echo "leak check failed: kqSim did not start" >&2
  cat "$work/sim.log" >&2
  exit 1
fi
port=$SIM_PORT

# Valgrind slows the handshake down a lot; the library allows 10 s per reply.
status=0
timeout --kill-after=10 240 valgrind --quiet --leak-check=full \
  --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite \
  --error-exitcode=99 --log-file="$work/valgrind.log" \
  "$dir/bin/kqTest" --port "$port" </dev/null >"$work/kqTest.log" 2>&1 || status=$?

# --once: kqSim ends once its client has gone.
sim_wait_exit 15 || true

cat "$work/kqTest.log"
if [ "$status" -ne 0 ]; then
  echo "leak check failed: kqTest under valgrind exited with status $status" >&2
  [ "$status" -eq 99 ] && echo "(99: valgrind found a definite leak or a memory error)" >&2
  cat "$work/valgrind.log" >&2
  echo "--- kqSim:" >&2
  cat "$work/sim.log" >&2
  exit 1
fi
if ! grep -q 'sendmessage' "$work/sim.log"; then
  echo "leak check failed: the gateway never received the test SMS" >&2
  cat "$work/sim.log" >&2
  exit 1
fi
echo "leak check passed: no definite leak and no memory error in a kqTest run"
